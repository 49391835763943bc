// ReleaseSignature: what an updater built with a public key asks of a release before it reads or
// installs anything of it: a minisign signature beside the version file and the file list, and
// each listed file's SHA-256 in its list record.
#pragma once

#include <QByteArray>
#include <QString>
#include <string>

class FileList;

class ReleaseSignature {
public:
    // The largest .minisig taken: four short lines, the trusted comment included.
    static constexpr qint64 kMaxSignatureBytes = 64 * 1024;

    // `publicKey`: the base64 line of a minisign.pub; empty (or blank) asks for no signatures.
    explicit ReleaseSignature(const QByteArray& publicKey = {});

    bool required() const { return !m_publicKey.isEmpty(); }

    // Where a file's signature lies: the file's path (local or on the server) + ".minisig".
    static QString signaturePath(const QString& path);

    // The bytes of the file at `localPath`, once its signature at signaturePath(localPath) has
    // verified against the key: both of minisign's forms, the key id and the trusted comment
    // included. The caller reads the file from these bytes, never from the file again. Throws
    // Exception (minisign::Error for a signature that does not check) when the file or its
    // signature cannot be read, is malformed, is too large or does not verify, or when the
    // built-in key itself is malformed.
    QByteArray readVerified(const QString& localPath) const;

    // Whether the current record of `list` publishes `sha256` (hex) as its file's SHA-256. A list
    // without the field, a NULL or a value that is not 64 hex digits never matches.
    static bool publishedHashMatches(const FileList& list, const std::string& sha256);

private:
    QByteArray m_publicKey;
};
