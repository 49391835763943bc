// updtool verify: checks a signed release folder as an updater built with the key would.
#include "command.h"
#include "signing.h"

#include "io/file_list.h"
#include "io/profile_file.h"
#include "release/file_names.h"
#include "release/release_signature.h"
#include "sign/sha256.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>

namespace {

// A release passes in stages: runVerify loads the public key, has verifySigned check the version
// file and the list against it, lets checkFiles hash what the list names, and ends with
// checkBinding, which ties the version file to that list and folder. verifySigned returns the
// bytes it checked and the later stages parse those, so neither text is read from disk again after
// its signature verified. Problems travel as SigningFailure to the one catch in runVerify, which
// gives exit status 1, while bad usage returns 2 before any file is opened.
int runVerify(const QStringList& args);

// The constructor puts this object's address into the command registry during static
// initialization, which is how main finds the command. runVerify in turn passes the object to
// usageError.
const UpdtoolCommand kVerifyCommand("verify", "check the signatures and files of a release folder",
    "usage: updtool verify RELEASE_DIR --key PUBLIC [--ver-name Ver] [--list-name UPDATE]\n"
    "                     [--database main.dat]\n"
    "\n"
    "Checks RELEASE_DIR (an OUT_DIR/UPDATE/P that 'updtool publish --sign' wrote, or one signed\n"
    "with minisign) as an updater built with the public key file PUBLIC checks what it fetches:\n"
    "  Ver.INI.minisig and UPDATE.XML.minisig are minisign signatures of Ver.INI and\n"
    "  UPDATE.XML by that key (the prehashed or the legacy form; the trusted comment verifies);\n"
    "  every record of UPDATE.XML names a file of RELEASE_DIR whose size is its filesize and\n"
    "  whose SHA-256 is its sha256 field, by a name the updater accepts (the rule of\n"
    "  'updtool publish': nothing outside the folder, no device, not the table's file);\n"
    "  Ver.INI names UPDATE.XML (ListSHA256, ListSize) and the folder (ReleaseFolder) that\n"
    "  RELEASE_DIR ends with.\n"
    "--ver-name and --list-name are the names (without .INI/.XML) in [UPDATE] Filever and\n"
    "FileXML, --database the [COMMON] Database of the program folders (default main.dat).\n"
    "\n"
    "Exit status: 0 when everything checks, 1 naming the first problem, 2 on bad usage.\n",
    runVerify);

// The file's bytes, once their signature has checked.
QByteArray verifySigned(const QString& dir, const QString& name, const minisign::PublicKey& key)
{
    const QString path = QDir(dir).filePath(name);
    // Read before the signature is looked for, so a missing data file is reported as unreadable
    // and not as unsigned.
    QByteArray data = readWholeFile(path);
    const QString sigPath = path + QStringLiteral(".minisig");
    // Tested ahead of the read to give an unsigned folder its own message instead of a general
    // "cannot read".
    if (!QFileInfo::exists(sigPath))
        throw SigningFailure {
            QStringLiteral("%1 is missing: %2 is not signed").arg(sigPath, name)
        };
    const QByteArray sigText = readWholeFile(sigPath, 64 * 1024);
    // No result of verify is looked at: a signature that does not match has to arrive as
    // minisign::Error, like one that does not parse.
    try {
        const minisign::Signature sig = minisign::Signature::parse(sigText.toStdString());
        minisign::verify(key, sig,
            { reinterpret_cast<const unsigned char*>(data.constData()), std::size_t(data.size()) });
    } catch (const minisign::Error& e) {
        throw SigningFailure { QStringLiteral("%1: %2").arg(sigPath, QString::fromUtf8(e.what())) };
    }
    return data;
}

// The version file names its release: the folder RELEASE_DIR ends with and the list beside it.
void checkBinding(const QString& dir, const QString& verName, const QByteArray& verData,
    const QString& listName, const QByteArray& listData)
{
    const ProfileFile versionFile = ProfileFile::fromData(verData);
    // RELEASE_DIR is an OUT_DIR/UPDATE/P: its last parts are the folder the updater asks for.
    const QStringList dirParts = QDir::cleanPath(QFileInfo(dir).absoluteFilePath())
                                     .split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // A missing key becomes an empty string here, so plainFolder judges absent and blank values
    // alike.
    const QString named = ReleaseSignature::plainFolder(
        versionFile.value(QStringLiteral("COMM"), QLatin1String(ReleaseSignature::kFolderKey))
            .value_or(QString())
            .trimmed());
    // The folder is compared over as many parts as the version file names. For "rel/v2" one slash
    // gives 2 parts, and /srv/out/rel/v2 splits into 4, so mid(2) yields "rel/v2". An empty name
    // gives 0 parts and an empty folder; the max keeps the start at 0 when the path has fewer
    // parts than the name.
    const qsizetype parts = named.isEmpty() ? 0 : named.count(QLatin1Char('/')) + 1;
    const QString asked
        = dirParts.mid(std::max<qsizetype>(0, dirParts.size() - parts)).join(QLatin1Char('/'));
    try {
        ReleaseSignature::checkList(ReleaseSignature::bindingOf(versionFile, asked), listData);
    } catch (const Exception& e) {
        throw SigningFailure {
            QStringLiteral("%1 and %2: %3").arg(verName, listName, QString::fromUtf8(e.what()))
        };
    }
}

// The list is read from the very bytes whose signature was checked.
int checkFiles(const QString& dir, const QString& listName, const QByteArray& listData,
    const QString& database)
{
    FileList list;
    int count = 0;
    // SigningFailure has no base class, so those thrown inside pass the FileListError handler
    // unchanged, with their record still named.
    try {
        list.loadFromData(listData, listName);
        // Asked once before the walk, so a list without the field is refused even when it has no
        // records.
        if (!list.fieldNames().contains(QStringLiteral("sha256"), Qt::CaseInsensitive))
            throw SigningFailure { listName
                + QStringLiteral(" has no sha256 field: publish the release with --sign") };
        for (list.First(); !list.Eof(); list.Next()) {
            const QString name = list.FieldByName(QStringLiteral("filename")).AsString();
            const QString what = QStringLiteral("%1 record %2 (%3)")
                                     .arg(listName)
                                     .arg(list.recordIndex() + 1)
                                     .arg(name);
            // This has to come before the name is joined to the folder: QDir::filePath would let
            // "../x" or an absolute path lead to a file outside the release.
            if (const NameRefusal refusal = fileNameRefusal(name, database);
                refusal != NameRefusal::None)
                throw SigningFailure { what + QStringLiteral(": the updater refuses the name: ")
                    + nameRefusalText(refusal) };
            const auto hashField = list.FieldByName(QStringLiteral("sha256"));
            const QString expected = hashField.isNull() ? QString() : hashField.AsString();
            if (!Sha256::isHex(expected.toStdString()))
                throw SigningFailure { what
                    + QStringLiteral(": no sha256 (64 hex digits) for the file") };
            // The 32-bit figure is widened for the comparison with the 64-bit count from
            // digestFile, so a negative size or a file of 2 GiB or more cannot match.
            const qint32 size = list.FieldByName(QStringLiteral("filesize")).AsInteger();
            const QString path = QDir(dir).filePath(name);
            // A folder that bears the listed name counts as missing too.
            if (!QFileInfo(path).isFile())
                throw SigningFailure { what + QStringLiteral(": the file is missing") };
            const FileDigest digest = digestFile(path);
            // The size is compared first, so a truncated file is reported by its byte counts
            // rather than by two unlike hashes.
            if (digest.size != size)
                throw SigningFailure { what
                    + QStringLiteral(": the file has %1 bytes, the list says %2")
                          .arg(digest.size)
                          .arg(size) };
            if (!Sha256::sameHex(digest.sha256.toStdString(), expected.toStdString()))
                throw SigningFailure { what
                    + QStringLiteral(": the file's SHA-256 is %1, the list says %2")
                          .arg(digest.sha256, expected) };
            ++count;
        }
    } catch (const FileListError& e) {
        throw SigningFailure { QStringLiteral("%1: %2").arg(
            listName, QString::fromUtf8(e.what())) };
    }
    return count;
}

int runVerify(const QStringList& args)
{
    QStringList positional;
    QString keyPath, verName = QStringLiteral("Ver"), listName = QStringLiteral("UPDATE"),
                     database = QStringLiteral("main.dat");
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args.at(i);
        QString* target = nullptr;
        QString name = a.section(QLatin1Char('='), 0, 0);
        if (name == QLatin1String("--key"))
            target = &keyPath;
        else if (name == QLatin1String("--ver-name"))
            target = &verName;
        else if (name == QLatin1String("--list-name"))
            target = &listName;
        else if (name == QLatin1String("--database"))
            target = &database;
        else if (a.startsWith(QLatin1String("--")))
            return usageError(kVerifyCommand, QStringLiteral("unknown option %1").arg(a));
        // Only an unknown argument with two dashes was refused above; one such as "-x" lands here
        // and counts as the folder.
        if (!target) {
            positional << a;
            continue;
        }
        // The value is everything after the first "=", so "--key=a=b" gives the path "a=b". A
        // repeated option overwrites its earlier value.
        if (a.contains(QLatin1Char('='))) {
            *target = a.section(QLatin1Char('='), 1);
        } else {
            // The next argument is taken whatever it looks like: "--key --database" makes
            // "--database" the key path.
            if (i + 1 >= args.size())
                return usageError(kVerifyCommand, QStringLiteral("%1 needs a value").arg(name));
            *target = args.at(++i);
        }
    }
    if (positional.size() != 1)
        return usageError(kVerifyCommand, QStringLiteral("expects one RELEASE_DIR"));
    // "--key=" with nothing after it ends here as well.
    if (keyPath.isEmpty())
        return usageError(kVerifyCommand, QStringLiteral("--key PUBLIC is required"));
    const QString dir = positional.at(0);
    const QString verFile = verName + QStringLiteral(".INI");
    const QString listFile = listName + QStringLiteral(".XML");
    try {
        if (!QFileInfo(dir).isDir())
            throw SigningFailure { QStringLiteral("%1 is not a folder").arg(dir) };
        const minisign::PublicKey key = loadPublicKey(keyPath);
        const QByteArray verData = verifySigned(dir, verFile, key);
        const QByteArray listData = verifySigned(dir, listFile, key);
        // The order decides which problem is named first: a damaged file is reported before a
        // version file that names another list or folder.
        const int files = checkFiles(dir, listFile, listData, database);
        checkBinding(dir, verFile, verData, listFile, listData);
        out() << verFile << " and " << listFile << " are signed by key "
              << QString::fromStdString(minisign::keyIdText(key.keyId)) << "; " << files
              << " listed files match their size and SHA-256\n";
        return 0;
    } catch (const SigningFailure& f) {
        err() << "updtool verify: " << f.message << "\n";
        return 1;
    }
}

} // namespace
