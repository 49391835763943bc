// ReleaseSignature: minisign signatures of the version file and the file list, and the SHA-256
// of each listed file, checked through sign/ (libsodium).
#include "update/release_signature.h"

#include "io/exception.h"
#include "io/file_list.h"
#include "sign/minisign.h"
#include "sign/sha256.h"

#include <QFile>

namespace {

// The whole file, refused past `limit` bytes so that a huge local file is not read into memory.
QByteArray readLocal(const QString& path, qint64 limit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Exception(
            "cannot read " + path.toStdString() + ": " + file.errorString().toStdString());
    QByteArray bytes = limit < 0 ? file.readAll() : file.read(limit + 1);
    if (file.error() != QFileDevice::NoError)
        throw Exception(
            "cannot read " + path.toStdString() + ": " + file.errorString().toStdString());
    if (limit >= 0 && bytes.size() > limit)
        throw Exception(path.toStdString() + " is larger than a signature can be");
    return bytes;
}

} // namespace

ReleaseSignature::ReleaseSignature(const QByteArray& publicKey)
    : m_publicKey(publicKey.trimmed())
{
}

QString ReleaseSignature::signaturePath(const QString& path)
{
    return path + QStringLiteral(".minisig");
}

QByteArray ReleaseSignature::readVerified(const QString& localPath) const
{
    // Parsed at every use: a malformed key fails the step that needed it, never turns the check
    // off.
    const minisign::PublicKey key = minisign::PublicKey::fromBase64(m_publicKey.toStdString());
    const QByteArray signatureText = readLocal(signaturePath(localPath), kMaxSignatureBytes);
    const minisign::Signature signature = minisign::Signature::parse(signatureText.toStdString());
    // The download of the file itself is capped by the pass.
    QByteArray bytes = readLocal(localPath, -1);
    minisign::verify(key, signature,
        { reinterpret_cast<const unsigned char*>(bytes.constData()), std::size_t(bytes.size()) });
    return bytes;
}

bool ReleaseSignature::publishedHashMatches(const FileList& list, const std::string& sha256)
{
    if (!list.fieldNames().contains(QStringLiteral("sha256"), Qt::CaseInsensitive))
        return false;
    const FileListField field = list.FieldByName(QStringLiteral("sha256"));
    return !field.isNull() && Sha256::sameHex(field.AsString().toStdString(), sha256);
}
