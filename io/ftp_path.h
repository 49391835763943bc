// Server paths as the FTP clients send them: UTF-8 to a server that announces UTF8, GBK to the
// older ones; never a byte that could end the command line.
#pragma once

#include <QByteArray>
#include <QString>

// The bytes of `serverPath` in UTF-8 (`utf8`) or GBK. Throws FtpError when the path has no GBK
// form or holds a line break or a NUL byte.
QByteArray ftpPathBytes(const QString& serverPath, bool utf8);

// Whether the path is plain ASCII, the same in either encoding.
bool ftpPathIsAscii(const QString& serverPath);
