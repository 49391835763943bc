// updtool publish: lays out a release folder (version file, file list, files) for any FTP server.
#include "command.h"
#include "signing.h"

#include "io/ado_writer.h"
#include "platform/platform.h"
#include "release/file_names.h"
#include "release/release_signature.h"
#include "release/version_compare.h"
#include "sign/sha256.h"

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <QTemporaryDir>
#include <limits>
#include <optional>

namespace {

// Declared early because kPublishCommand needs its address and the body needs kPublishCommand for
// usage errors.
int runPublish(const QStringList& args);

const UpdtoolCommand kPublishCommand("publish", "lay out a release folder for the FTP server",
    "usage: updtool publish SRC_DIR OUT_DIR --version V [--date YYYY-MM-DD] [--path P]\n"
    "                       [--ver-name Ver] [--list-name UPDATE] [--database main.dat]\n"
    "                       [--sign SECRET [--password-file FILE]]\n"
    "\n"
    "Publishes the files of SRC_DIR as version V, in the layout the updater fetches:\n"
    "  OUT_DIR/UPDATE/P/Ver.INI      [COMM] VER=V, LastUpdate=the date (default: today)\n"
    "  OUT_DIR/UPDATE/P/UPDATE.XML   the file list: one record per file with its name,\n"
    "                                ver=V, its size and its modification time\n"
    "  OUT_DIR/UPDATE/P/<file>...    the files themselves\n"
    "P defaults to V; it is the [UPDATE] PATH of upconfig.ini. --ver-name and --list-name\n"
    "are the names (without .INI/.XML) in [UPDATE] Filever and FileXML, --database the\n"
    "[COMMON] Database of the program folders (default main.dat). Serve OUT_DIR as the\n"
    "folder the FTP login lands in.\n"
    "\n"
    "--sign SECRET signs the release with a minisign secret key (from 'updtool keygen' or\n"
    "'minisign -G'; its password is asked on the terminal, or read from the first line of\n"
    "FILE): the list gets a fifth field, sha256, the SHA-256 of each file; Ver.INI gets\n"
    "  ListSHA256, ListSize      the SHA-256 (hex) and byte length of UPDATE.XML\n"
    "  ReleaseFolder=UPDATE/P    the folder of the release\n"
    "under [COMM], which the old program does not read; and\n"
    "  OUT_DIR/UPDATE/P/Ver.INI.minisig     the signature of Ver.INI\n"
    "  OUT_DIR/UPDATE/P/UPDATE.XML.minisig  the signature of UPDATE.XML\n"
    "are written beside them, in minisign's prehashed form (minisign -V checks them).\n"
    "Updaters built with the public key (-DUpdatePublicKey) require both, and a Ver.INI that\n"
    "names the folder they fetched it from and the list they fetched; updaters without one\n"
    "ignore them. 'updtool verify' checks the result.\n"
    "\n"
    "SRC_DIR must be flat: the updater creates no folders, so a file in a subfolder could only\n"
    "be installed where that folder already exists, and publish refuses subfolders. Names the\n"
    "updater would refuse are refused, by the updater's own rule: a leading / or \\, a colon, a\n"
    ".. component, a Windows device name (NUL, CON, COM1, ...), a name too long for a file\n"
    "system, and the local table's file (--database), its companion <database>.sqlite and\n"
    "their -wal, -shm and -journal files. So are names Windows cannot hold, two names that\n"
    "differ only in letter case, names of the version file or the file list or their\n"
    "signatures, and files of 2 GiB or more (the list holds 32-bit sizes).\n"
    "OUT_DIR/UPDATE/P must not exist yet: the release is built beside it and moved into place\n"
    "whole, so a failed run leaves nothing half-written.\n"
    "\n"
    "Exit status: 0 on success, 1 on a refused or failed release, 2 on bad usage.\n",
    runPublish);

// The command line as parse() leaves it; validate() then fills in the date. An empty secretKey
// means an unsigned release, and the three preset names match the defaults in the usage text.
struct Options {
    QString src, out, version, date, path,
        verName = QStringLiteral("Ver"), listName = QStringLiteral("UPDATE"),
        database = QStringLiteral("main.dat"), secretKey, passwordFile;
};

// A refused or failed release, thrown through refuse() and turned into exit status 1 by
// runPublish. Mistakes on the command line travel as std::invalid_argument instead and end as a
// usage error.
struct Failure {
    QString message;
};

// Marked noreturn so that callers can use it as the end of a branch: code after a refuse() may
// rely on the condition it guarded.
[[noreturn]] void refuse(const QString& message)
{
    throw Failure { message };
}

// A name the updater joins to its folders and that Windows can hold as one file; `database` is
// the table's file of the program folders.
QString problemWithName(const QString& name, const QString& database = QString())
{
    // The updater's own rule comes first, so its reason is the one reported when a name breaks
    // several rules. An empty result at the end means that the name can be used.
    const NameRefusal refusal = fileNameRefusal(name, database);
    if (refusal != NameRefusal::None)
        return QStringLiteral("the updater refuses it: ") + nameRefusalText(refusal);
    if (name.contains(QLatin1Char('\\')))
        return QStringLiteral("a backslash is a folder separator on Windows");
    for (QChar c : name) {
        // The slash is not in this set; callers that must not have one test for it themselves. A
        // control character is shown as its hex code, since printing it raw could garble the
        // message.
        if (c.unicode() < 0x20 || QStringView(u"<>:\"|?*").contains(c))
            return QStringLiteral("Windows does not allow the character '%1' in file names")
                .arg(c.unicode() < 0x20
                        ? QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'))
                        : QString(c));
    }
    if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        return QStringLiteral("Windows drops a trailing dot or blank from file names");
    return QString();
}

// Reads options as "--name value" or "--name=value", in any order among the two folders; a
// repeated option keeps its last value. It checks the form only and throws std::invalid_argument,
// leaving the meaning of the values to validate().
Options parse(const QStringList& args)
{
    Options o;
    QStringList positional;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args.at(i);
        // A bare "--" counts as a positional argument, and so does a word with a single dash.
        if (!a.startsWith(QLatin1String("--")) || a == QLatin1String("--")) {
            positional << a;
            continue;
        }
        QString name = a;
        QString value;
        const qsizetype eq = a.indexOf(QLatin1Char('='));
        // The split is at the first '=', so "--path=a=b" gives the name "--path" and the value
        // "a=b".
        if (eq > 0)
            name = a.left(eq);
        static const QStringList known { "--version", "--date", "--path", "--ver-name",
            "--list-name", "--database", "--sign", "--password-file" };
        // The name is looked up before a value is taken, so an unknown option at the end of the
        // line is reported as unknown and not as lacking a value. A new option must be added both
        // to this list and to the chain of comparisons.
        if (!known.contains(name))
            throw std::invalid_argument(qPrintable(QStringLiteral("unknown option ") + name));
        if (eq > 0) {
            value = a.mid(eq + 1);
        } else {
            if (i + 1 >= args.size())
                throw std::invalid_argument(qPrintable(name + QStringLiteral(" needs a value")));
            // The next word is taken as it stands, even when it begins with two dashes.
            value = args.at(++i);
        }
        if (name == QLatin1String("--version"))
            o.version = value;
        else if (name == QLatin1String("--date"))
            o.date = value;
        else if (name == QLatin1String("--path"))
            o.path = value;
        else if (name == QLatin1String("--ver-name"))
            o.verName = value;
        else if (name == QLatin1String("--list-name"))
            o.listName = value;
        else if (name == QLatin1String("--database"))
            o.database = value;
        else if (name == QLatin1String("--sign"))
            o.secretKey = value;
        else if (name == QLatin1String("--password-file"))
            o.passwordFile = value;
        else
            throw std::invalid_argument(qPrintable(QStringLiteral("unknown option ") + name));
    }
    if (positional.size() != 2)
        throw std::invalid_argument("expects SRC_DIR and OUT_DIR");
    // "--version=" with nothing after it ends here too, as an empty value is the same as none.
    if (o.version.isEmpty())
        throw std::invalid_argument("--version is required");
    if (!o.passwordFile.isEmpty() && o.secretKey.isEmpty())
        throw std::invalid_argument("--password-file goes with --sign");
    o.src = positional.at(0);
    o.out = positional.at(1);
    // The default is set here so that validate() checks the path in either case: version 1.2
    // without --path is published under UPDATE/1.2.
    if (o.path.isEmpty())
        o.path = o.version;
    return o;
}

// Checks the meaning of the options before a file is read or a folder made, and calls refuse() at
// the first problem. It takes the options by reference because it sets the date when none was
// given.
void validate(Options& o)
{
    // The updater compares versions by its one rule; a version it cannot read fails every run.
    for (QChar c : o.version) {
        // The version is written into a line of its own in the version file, where a line break
        // would start another line.
        if (c.unicode() < 0x20)
            refuse(QStringLiteral("the version holds a control character"));
    }
    try {
        // The version is compared with itself for the exception alone; the result is not used. By
        // the rule in the message, "1.2.3" is judged as the number 123, while "1.2b" cannot be
        // compared.
        IsNewVersion(o.version, o.version);
    } catch (const VersionError&) {
        refuse(QStringLiteral("the updater cannot compare the version '%1': without its dots it "
                              "must be a 32-bit decimal number")
                   .arg(o.version));
    }
    if (o.date.isEmpty())
        o.date = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
    else if (!QDate::fromString(o.date, QStringLiteral("yyyy-MM-dd")).isValid()
        || o.date.size() != 10)
        refuse(QStringLiteral("the date '%1' is not a date YYYY-MM-DD").arg(o.date));
    // P may have folder parts, separated by '/', as the server path is "UPDATE/" + P.
    for (const QString& part : o.path.split(QLatin1Char('/'))) {
        // The split turns a leading, trailing or doubled slash into an empty part: "a//b" gives
        // "a", "" and "b", and the middle one is refused. Checking part by part also catches a bad
        // name deep in the path.
        const QString problem
            = part.isEmpty() ? QStringLiteral("an empty folder name") : problemWithName(part);
        if (!problem.isEmpty())
            refuse(QStringLiteral("the path '%1' cannot be used: %2").arg(o.path, problem));
    }
    for (const QString* name : { &o.verName, &o.listName }) {
        const QString problem = problemWithName(*name);
        // These names become single files inside the release folder, so a slash is refused here
        // although the path may have one.
        if (!problem.isEmpty() || name->contains(QLatin1Char('/')))
            refuse(QStringLiteral("the name '%1' cannot be used: %2")
                       .arg(*name, problem.isEmpty() ? QStringLiteral("a folder part") : problem));
    }
    // The table's file may sit in a subfolder of the program folder, as upconfig.ini allows.
    if (const NameRefusal refusal = fileNameRefusal(o.database, QString());
        refusal != NameRefusal::None)
        refuse(QStringLiteral("the table's file '%1' cannot be used: %2")
                   .arg(o.database, nameRefusalText(refusal)));
    if (!QFileInfo(o.src).isDir())
        refuse(QStringLiteral("%1 is not a folder").arg(o.src));
}

// One file of the source folder as it was when listed. The name goes into the release and the
// list, the absolute path is for reading, and the size serves the progress total; the list's size
// comes from the copy.
struct SourceFile {
    QString name;
    QString path;
    qint64 size = 0;
    QDateTime modified;
};

// Lists the source folder and refuses the release at the first entry that cannot be published, so
// that nothing is left out silently. An empty folder gives an empty vector, which is not an error.
std::vector<SourceFile> collect(const Options& o, const QString& verFile, const QString& listFile)
{
    // Hidden and system entries are asked for because they would otherwise be skipped without a
    // word. Sorting by name fixes the order of the records, whatever order the file system
    // returns.
    const QFileInfoList entries = QDir(o.src).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    std::vector<SourceFile> files;
    QHash<QString, QString> folded; // lower-case name -> name
    for (const QFileInfo& info : entries) {
        const QString name = info.fileName();
        if (info.isDir())
            refuse(QStringLiteral("%1 holds the folder '%2': the updater creates no folders, so "
                                  "files in subfolders cannot be installed; publish a flat folder")
                       .arg(o.src, name));
        // QFileInfo looks through links, so a link to a regular file is accepted, while a link
        // with no target or a named pipe is refused here.
        if (!info.isFile())
            refuse(QStringLiteral("'%1' is not a regular file").arg(name));
        const QString problem = problemWithName(name, o.database);
        if (!problem.isEmpty())
            refuse(QStringLiteral("the file name '%1' cannot be published: %2").arg(name, problem));
        // "Readme.txt" and "README.TXT" both fold to "readme.txt"; the second one met is refused,
        // and the message names both.
        const QString key = name.toLower();
        if (folded.contains(key))
            refuse(QStringLiteral("'%1' and '%2' differ only in letter case; Windows holds one "
                                  "file for both")
                       .arg(folded.value(key), name));
        folded.insert(key, name);
        const QString signature = QStringLiteral(".minisig");
        // With the default names this reserves ver.ini, update.xml and the same two with .minisig.
        // The signature names are reserved for unsigned releases as well.
        if (key == verFile.toLower() || key == listFile.toLower()
            || key == (verFile + signature).toLower() || key == (listFile + signature).toLower())
            refuse(QStringLiteral("'%1' has the name of the version file or the file list or of "
                                  "their signatures")
                       .arg(name));
        // The largest size let through is 2147483647 bytes; 2147483648, exactly 2 GiB, is refused.
        if (info.size() > std::numeric_limits<qint32>::max())
            refuse(QStringLiteral("'%1' has %2 bytes; the file list holds sizes below 2 GiB")
                       .arg(name)
                       .arg(info.size()));
        files.push_back({ name, info.absoluteFilePath(), info.size(), info.lastModified() });
    }
    return files;
}

// Draws the progress line on standard error, if that is a terminal, and ends it with a line break
// when destroyed. It must be gone before other text goes to the terminal, or that text would
// continue the drawn line.
class Progress {
public:
    Progress(qsizetype files, qint64 bytes)
        : m_files(files)
        , m_bytes(bytes)
        , m_enabled(platform::stderrIsTerminal())
    {
        m_clock.start();
    }
    void update(qsizetype filesDone, qint64 bytesDone)
    {
        // A line redrawn at most ten times a second, for trees large enough to wait for.
        if (!m_enabled || (m_clock.elapsed() < 100 && filesDone < m_files))
            return;
        m_clock.restart();
        // The carriage return goes back to the start of the line, so the new text overwrites the
        // old. Sizes are cut to whole MiB: 1572864 bytes show as 1.
        err() << QStringLiteral("\rpublish: %1/%2 files, %3/%4 MiB")
                     .arg(filesDone)
                     .arg(m_files)
                     .arg(bytesDone / (1024 * 1024))
                     .arg(m_bytes / (1024 * 1024));
        err().flush();
        m_drawn = true;
    }
    ~Progress()
    {
        if (m_drawn) {
            err() << "\n";
            err().flush();
        }
    }

private:
    qsizetype m_files;
    qint64 m_bytes;
    bool m_enabled;
    // Set once something was drawn, so that a run without a progress line gets no stray line break
    // from the destructor.
    bool m_drawn = false;
    QElapsedTimer m_clock;
};

// What copyFile really read and wrote, which may differ from the listed size if the source changed
// in between.
struct Copied {
    qint64 size = 0;
    QString sha256;
};

// Copies, counting and hashing the bytes actually copied: the list records what was published.
Copied copyFile(const SourceFile& f, const QString& target, const std::function<void(qint64)>& tick)
{
    QFile in(f.path);
    if (!in.open(QIODevice::ReadOnly))
        refuse(QStringLiteral("cannot read %1: %2").arg(f.path, in.errorString()));
    QFile out(target);
    // NewOnly makes the open fail if the target exists, so two sources that end up at one name
    // cannot overwrite each other.
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        refuse(QStringLiteral("cannot create %1: %2").arg(target, out.errorString()));
    // The file goes through in blocks of up to 1048576 bytes, so memory use does not grow with its
    // size. The buffer is left uninitialized because just the n bytes that were read are used.
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    qint64 total = 0;
    Sha256 hash;
    for (;;) {
        const qint64 n = in.read(buffer.data(), buffer.size());
        if (n < 0)
            refuse(QStringLiteral("cannot read %1: %2").arg(f.path, in.errorString()));
        if (n == 0)
            break;
        if (out.write(buffer.constData(), n) != n)
            refuse(QStringLiteral("cannot write %1: %2").arg(target, out.errorString()));
        // The hash is fed from the same buffer as the write, so hash, count and copy describe the
        // same bytes even if the source is being changed.
        hash.update(buffer.constData(), std::size_t(n));
        total += n;
        tick(n);
    }
    // Buffered data may fail to reach the disk here, and close() returns no result that could be
    // tested.
    if (!out.flush())
        refuse(QStringLiteral("cannot write %1: %2").arg(target, out.errorString()));
    out.close();
    // The copy keeps the source's time, so that a server listing shows the dates in the list.
    QFile stamp(target);
    if (stamp.open(QIODevice::ReadWrite))
        stamp.setFileTime(f.modified, QFileDevice::FileModificationTime);
    // The size is tested again because the source may have grown since collect() looked at it;
    // runPublish narrows this total to 32 bits.
    if (total > std::numeric_limits<qint32>::max())
        refuse(QStringLiteral("'%1' grew beyond 2 GiB while it was copied").arg(f.name));
    return { total, QString::fromStdString(hash.hexFinal()) };
}

// QSaveFile writes to a temporary file and renames it in commit(), so the target name does not
// appear with half its content. The chain stops at the first step that fails, and the error text
// is that step's.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
        refuse(QStringLiteral("cannot write %1: %2").arg(path, f.errorString()));
}

// Signs the file at `path` (its bytes as written) into path + ".minisig".
void writeSignature(const minisign::SecretKey& key, const QString& path, const QString& name,
    const QByteArray& bytes)
{
    const minisign::Signature sig = key.sign(
        { reinterpret_cast<const unsigned char*>(bytes.constData()), std::size_t(bytes.size()) },
        defaultTrustedComment(name));
    writeFile(path + QStringLiteral(".minisig"), QByteArray::fromStdString(sig.text()));
}

// Checks come first, then the key, then the copying into a staging folder, and last the rename
// that makes the release visible. A refusal before the rename lets the staging folder's destructor
// remove what was built.
int runPublish(const QStringList& args)
{
    Options o;
    try {
        o = parse(args);
    } catch (const std::invalid_argument& e) {
        return usageError(kPublishCommand, QString::fromUtf8(e.what()));
    }
    try {
        validate(o);
        const QString verFile = o.verName + QStringLiteral(".INI");
        const QString listFile = o.listName + QStringLiteral(".XML");
        const std::vector<SourceFile> files = collect(o, verFile, listFile);
        // The key is read (and its password asked) before any work, so a wrong password costs
        // nothing and leaves nothing behind.
        std::optional<minisign::SecretKey> signingKey;
        if (!o.secretKey.isEmpty()) {
            try {
                // SigningFailure is turned into a Failure, since the handlers at the end of this
                // function take Failure and minisign::Error.
                signingKey.emplace(loadSecretKey(o.secretKey, o.passwordFile));
            } catch (const SigningFailure& f) {
                refuse(f.message);
            }
        }

        // For OUT_DIR "out" and version 1.2 this is out/UPDATE/1.2. The same "UPDATE/" and path go
        // into the signed version file further down, so the two must change together.
        const QString releaseDir = QDir(o.out).filePath(QStringLiteral("UPDATE/") + o.path);
        // A link whose target is gone does not count as existing, so it is tested for separately.
        if (QFileInfo::exists(releaseDir) || QFileInfo(releaseDir).isSymLink())
            refuse(QStringLiteral("%1 exists already; publish into a folder that does not")
                       .arg(QDir::toNativeSeparators(releaseDir)));
        const QString parent = QFileInfo(releaseDir).absolutePath();
        // mkpath() also succeeds when the folder is already there, as it is from the second
        // release on. With a path such as "a/b" it makes UPDATE/a.
        if (!QDir().mkpath(parent))
            refuse(QStringLiteral("cannot create %1").arg(parent));
        // Built beside its place and moved there whole.
        QTemporaryDir staging(QDir(parent).filePath(QStringLiteral(".publish-XXXXXX")));
        if (!staging.isValid())
            refuse(QStringLiteral("cannot create a folder in %1").arg(parent));

        qint64 totalBytes = 0;
        for (const SourceFile& f : files)
            totalBytes += f.size;
        std::vector<FileListEntry> entries;
        entries.reserve(files.size());
        {
            // The inner block ends the progress line before anything else is printed. When a copy
            // is refused, unwinding destroys it before the handler prints its message.
            Progress progress(qsizetype(files.size()), totalBytes);
            qint64 bytesDone = 0;
            qsizetype filesDone = 0;
            for (const SourceFile& f : files) {
                // The callback runs after each block, so the byte count moves on during a large
                // file while the file count waits for its end.
                const Copied copied = copyFile(f, staging.filePath(f.name), [&](qint64 n) {
                    bytesDone += n;
                    progress.update(filesDone, bytesDone);
                });
                entries.push_back(
                    { f.name, o.version, qint32(copied.size), f.modified, copied.sha256 });
                progress.update(++filesDone, bytesDone);
            }
        }
        // The list is complete before it is hashed, and its hash goes into the version file before
        // that is signed. Changing the list's bytes after this point would break the binding.
        const QByteArray listXml = adoFileListXml(entries, signingKey.has_value());
        QByteArray verIni = QStringLiteral("[COMM]\r\nVER=%1\r\nLastUpdate=%2\r\n")
                                .arg(o.version, o.date)
                                .toUtf8();
        // A signed version file names its folder and its list, so that it verifies only with
        // the list of its own release, fetched from its own folder.
        if (signingKey) {
            Sha256 listHash;
            listHash.update(listXml.constData(), std::size_t(listXml.size()));
            verIni += ReleaseSignature::bindingLines({ QStringLiteral("UPDATE/") + o.path,
                QString::fromStdString(listHash.hexFinal()), listXml.size() });
        }
        // The very arrays that were hashed, and are signed next, are written out; building them a
        // second time could give other bytes.
        writeFile(staging.filePath(listFile), listXml);
        writeFile(staging.filePath(verFile), verIni);
        if (signingKey) {
            writeSignature(*signingKey, staging.filePath(listFile), listFile, listXml);
            writeSignature(*signingKey, staging.filePath(verFile), verFile, verIni);
        }
        // QTemporaryDir makes its folder accessible to its owner alone. The mode is widened to
        // rwxr-xr-x before the rename, so that a server running under another account can read the
        // release from the moment it appears.
        QFile::setPermissions(staging.path(),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
        // A rename never replaces an existing folder here: it fails if one appeared meanwhile.
        if (!QFile::rename(staging.path(), releaseDir))
            refuse(QStringLiteral("cannot move the release into %1 (does it exist now?)")
                       .arg(QDir::toNativeSeparators(releaseDir)));
        // The staging path has become the release, so its destructor has nothing left to remove.
        // Until the rename succeeds, removal stays on.
        staging.setAutoRemove(false);
        out() << "published " << files.size() << " files as version " << o.version << " in "
              << QDir::toNativeSeparators(releaseDir);
        if (signingKey)
            out() << ", signed by key "
                  << QString::fromStdString(minisign::keyIdText(signingKey->keyId()));
        out() << "\n";
        return 0;
    } catch (const Failure& f) {
        err() << "updtool publish: " << f.message << "\n";
        return 1;
    } catch (const minisign::Error& e) {
        err() << "updtool publish: cannot sign the release: " << e.what() << "\n";
        return 1;
    }
}

} // namespace
