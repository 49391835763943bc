/*
 * Encodes a server path in UTF-8 or GBK, then checks the encoded bytes, so both encodings pass the
 * same test.
 */
#include "io/ftp_path.h"

#include "io/ftp_client.h"
#include "io/text_codec.h"

#include <optional>

QByteArray ftpPathBytes(const QString& serverPath, bool utf8)
{
    QByteArray bytes;
    if (utf8) {
        bytes = serverPath.toUtf8();
    } else {
        // The same converter as the profile files (Qt's, or Windows' code page 936).
        text::Codec gbk(text::Encoding::Gbk);
        const std::optional<QByteArray> encoded = gbk.encode(serverPath);
        if (!encoded)
            throw FtpError("FTP: the path cannot be written in GBK: " + serverPath.toStdString());
        bytes = *encoded;
    }
    // CR or LF would end the FTP command early, and NUL would cut a C string short.
    for (char c : bytes) {
        if (c == '\r' || c == '\n' || c == '\0')
            throw FtpError("FTP: a path may not hold line breaks or NUL bytes");
    }
    return bytes;
}

bool ftpPathIsAscii(const QString& serverPath)
{
    for (QChar c : serverPath) {
        // Surrogate halves are also above 0x7F, so pairs need no decoding.
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}
