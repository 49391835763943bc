// What the signing commands of updtool share: reading key files and passwords, hashing files.
#pragma once

#include "sign/minisign_sign.h"

#include <QByteArray>
#include <QString>

// A failure that the command reports as "updtool CMD: message" with exit status 1.
struct SigningFailure {
    QString message;
};

// The whole file; a missing or unreadable one (or one over `maxBytes`) throws SigningFailure.
QByteArray readWholeFile(const QString& path, qint64 maxBytes = qint64(1) << 30);

// A password: the first line of `passwordFile` when one is given, else asked on the terminal
// (twice when `confirm`, which must then match). Throws SigningFailure.
std::string readPassword(const QString& passwordFile, bool confirm);

minisign::PublicKey loadPublicKey(const QString& path);
// Asks for the password only when the key is encrypted.
minisign::SecretKey loadSecretKey(const QString& path, const QString& passwordFile);

// SHA-256 (64 lower-case hex digits) and size of a file, read in pieces.
struct FileDigest {
    QString sha256;
    qint64 size = 0;
};
FileDigest digestFile(const QString& path);

// minisign's default trusted comment for a file: its time of signing and its name.
std::string defaultTrustedComment(const QString& fileName);
