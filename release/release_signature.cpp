// ReleaseSignature: minisign signatures of the version file and the file list, the version
// file's binding to its folder and list, and the SHA-256 of each listed file, checked through
// sign/ (libsodium).
#include "release/release_signature.h"

#include "io/file_list.h"
#include "io/profile_file.h"
#include "platform/exception.h"
#include "sign/minisign_verify.h"
#include "sign/sha256.h"

#include <QFile>
#include <QStringList>
#include <algorithm>
#include <optional>

namespace {

// The whole file, refused past `limit` bytes so that a huge local file is not read into memory.
QByteArray readLocal(const QString& path, qint64 limit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Exception(
            "cannot read " + path.toStdString() + ": " + file.errorString().toStdString());
    // Asking for one byte more than allowed tells a full file from an oversized one: with a limit
    // of 100, a result of 101 bytes is refused below. A negative limit means no cap.
    QByteArray bytes = limit < 0 ? file.readAll() : file.read(limit + 1);
    // A failed read can return fewer bytes, which would otherwise pass for the whole file.
    if (file.error() != QFileDevice::NoError)
        throw Exception(
            "cannot read " + path.toStdString() + ": " + file.errorString().toStdString());
    if (limit >= 0 && bytes.size() > limit)
        throw Exception(path.toStdString() + " is larger than a signature can be");
    return bytes;
}

} // namespace

// Trimmed so that a line end around the key does not count as part of it. The key is not parsed
// here, so a malformed one does not fail construction.
ReleaseSignature::ReleaseSignature(const QByteArray& publicKey)
    : m_publicKey(publicKey.trimmed())
{
}

QString ReleaseSignature::signaturePath(const QString& path)
{
    return path + QStringLiteral(".minisig");
}

// Returns the very bytes that were checked. Callers should use these and not read the file again,
// as it could have changed in between.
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

// A list without the column, or a row without a value, counts as a mismatch, so a missing hash
// never passes as a matching one.
bool ReleaseSignature::publishedHashMatches(const FileList& list, const std::string& sha256)
{
    if (!list.fieldNames().contains(QStringLiteral("sha256"), Qt::CaseInsensitive))
        return false;
    const FileListField field = list.FieldByName(QStringLiteral("sha256"));
    return !field.isNull() && Sha256::sameHex(field.AsString().toStdString(), sha256);
}

// Writes the three values that bindingOf reads back, without the section heading. All values go
// into one arg call, so a folder name containing something like %1 is not itself substituted.
QByteArray ReleaseSignature::bindingLines(const Binding& binding)
{
    return QStringLiteral("%1=%2\r\n%3=%4\r\n%5=%6\r\n")
        .arg(QLatin1String(kListSha256Key), binding.listSha256, QLatin1String(kListSizeKey),
            QString::number(binding.listSize), QLatin1String(kFolderKey),
            plainFolder(binding.folder))
        .toUtf8();
}

// Drops leading, trailing and doubled slashes, so "/a//b/" and "a/b" compare equal. Case,
// backslashes and dot components are left as they are.
QString ReleaseSignature::plainFolder(const QString& folder)
{
    return folder.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
}

// Checks no signature itself: versionFile must have been parsed from bytes that readVerified
// returned, or the binding proves nothing.
ReleaseSignature::Binding ReleaseSignature::bindingOf(
    const ProfileFile& versionFile, const QString& askedFolder)
{
    const QString section = QStringLiteral("COMM");
    // A missing key and a blank value are refused alike, so each field of the returned binding was
    // really stated.
    const auto valueOf = [&](const char* key) {
        const std::optional<QString> value = versionFile.value(section, QLatin1String(key));
        if (!value || value->trimmed().isEmpty())
            throw Exception(std::string("the signed version file names no ") + key
                + ": it does not say which release it belongs to");
        return value->trimmed();
    };
    Binding binding;
    binding.folder = valueOf(kFolderKey);
    // A valid signature shows who signed, not for which folder; without this comparison a
    // correctly signed version file of another release would be accepted here.
    if (plainFolder(binding.folder) != plainFolder(askedFolder))
        throw Exception("the signed version file belongs to the release in "
            + binding.folder.toStdString() + ", not to " + askedFolder.toStdString());
    binding.listSha256 = valueOf(kListSha256Key);
    if (!Sha256::isHex(binding.listSha256.toStdString()))
        throw Exception(
            std::string("the signed version file's ") + kListSha256Key + " is not 64 hex digits");
    bool ok = false;
    const QString size = valueOf(kListSizeKey);
    binding.listSize = size.toLongLong(&ok);
    // toLongLong also accepts a sign, so "+120" would convert to 120; the digit test refuses it. A
    // number too large for 64 bits clears ok.
    if (!ok || binding.listSize < 0 || !std::all_of(size.begin(), size.end(), [](QChar c) {
            return c >= QLatin1Char('0') && c <= QLatin1Char('9');
        }))
        throw Exception(
            std::string("the signed version file's ") + kListSizeKey + " is not a byte count");
    return binding;
}

// The size is compared first because it costs nothing; the hash is computed only for a list of the
// right length.
void ReleaseSignature::checkList(const Binding& binding, const QByteArray& list)
{
    if (list.size() != binding.listSize)
        throw Exception("the list has " + std::to_string(list.size())
            + " bytes; the signed version file names a list of "
            + std::to_string(binding.listSize));
    Sha256 hash;
    hash.update(list.constData(), std::size_t(list.size()));
    if (!Sha256::sameHex(hash.hexFinal(), binding.listSha256.toStdString()))
        throw Exception("the list is not the one the signed version file names");
}

// Both checks are needed: the signature shows that the list is genuine, the binding that it
// belongs to this version file. A correctly signed list from an earlier release passes the first
// and fails the second.
QByteArray ReleaseSignature::readVerifiedList(
    const QString& localPath, const Binding& binding) const
{
    QByteArray bytes = readVerified(localPath);
    checkList(binding, bytes);
    return bytes;
}
