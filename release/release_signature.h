// ReleaseSignature: what an updater built with a public key asks of a release before it reads or
// installs anything of it: a minisign signature beside the version file and the file list, a
// version file that names its folder and its list, and each listed file's SHA-256 in its list
// record.
#pragma once

#include <QByteArray>
#include <QString>
#include <string>

class FileList;
class ProfileFile;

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

    // What a signed version file says of the rest of its release, so that it cannot be served
    // with the list of another release, nor from another release's folder: the folder it was
    // published in ("UPDATE/1.2") and the SHA-256 and byte length of its list. `updtool publish
    // --sign` writes them under [COMM]; programs that do not check signatures never read them.
    struct Binding {
        QString folder;
        QString listSha256;
        qint64 listSize = -1;
    };
    static constexpr const char* kFolderKey = "ReleaseFolder";
    static constexpr const char* kListSha256Key = "ListSHA256";
    static constexpr const char* kListSizeKey = "ListSize";

    // The [COMM] lines that state `binding`, CRLF-ended, as publish appends them.
    static QByteArray bindingLines(const Binding& binding);
    // The binding a (verified) version file states, once its folder has been found to be
    // `askedFolder`, the folder its copy was fetched from. Throws Exception when a key is missing
    // or malformed (a version file signed before releases named their list), or when the version
    // file names another folder: it belongs to another release.
    static Binding bindingOf(const ProfileFile& versionFile, const QString& askedFolder);
    // Throws Exception when `list` is not the list that `binding` names.
    static void checkList(const Binding& binding, const QByteArray& list);
    // readVerified() of a list, which must also be the list `binding` names.
    QByteArray readVerifiedList(const QString& localPath, const Binding& binding) const;
    // A server folder written one way: its parts, joined by single slashes.
    static QString plainFolder(const QString& folder);

    // Whether the current record of `list` publishes `sha256` (hex) as its file's SHA-256. A list
    // without the field, a NULL or a value that is not 64 hex digits never matches.
    static bool publishedHashMatches(const FileList& list, const std::string& sha256);

private:
    QByteArray m_publicKey;
};
