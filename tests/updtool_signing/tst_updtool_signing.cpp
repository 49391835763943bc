// Tests of the release tools' signing, run as the built updtool: keygen, publish --sign, verify
// and settings --public-key, checked by the updater's own list reader and by the stock minisign.
#include "fixtures/test_files.h"
#include "fixtures/updtool_run.h"
#include "io/file_list.h"
#include "sign/minisign_sign.h"
#include "sign/sha256.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Creates keys and signed releases with the built updtool and checks them from three sides: its
// own verify command, the updater's FileList and the separate minisign program. A first step makes
// two key pairs and one source folder, which the later tests share. Each damage case then
// publishes a new release, spoils one thing in it and expects verify to name exactly that problem.
// The minisign program also signs altered files again, so that checks behind the signature itself
// are reached.
QString sha256Of(const QByteArray& data)
{
    Sha256 hash;
    hash.update(data.constData(), std::size_t(data.size()));
    return QString::fromStdString(hash.hexFinal());
}

int runMinisign(const QStringList& args, QByteArray* output = nullptr)
{
    const ProcessRun run = runProcess(QStandardPaths::findExecutable(QStringLiteral("minisign")),
        args, QByteArray(), QProcess::MergedChannels);
    // A negative exit code leaves the caller's buffer as it was; the code is returned in either
    // case, so callers compare that first.
    if (output && run.exitCode >= 0)
        *output = run.out;
    return run.exitCode;
}

} // namespace

// Unlike a test with a new folder for each case, all tests here use one folder. The pair k, the
// pair other and src come from initTestCase and must stay unchanged; each test gives its own files
// other names, such as c.key, e.key and enc.
class TestUpdtoolSigning : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void keygenInTheClear();
    void keygenRefuses_data();
    void keygenRefuses();
    void encryptedKeyPublishes();
    void signedPublish();
    void verifyFinds_data();
    void verifyFinds();
    void settingsPublicKey();
    void help_data();
    void help();

private:
    QString path(const QString& relative) const { return m_dir.filePath(relative); }
    // A signed release of three files in out/UPDATE/<version>, by the key pair k.pub / k.key.
    QString publishSigned(const QString& version);

    QTemporaryDir m_dir;
    // Counted up for every damage row, so each publishes under a version of its own: 3.1, 3.2 and
    // so on. A second release of the same version would be refused, because its folder exists
    // already.
    int m_releases = 0;
};

void TestUpdtoolSigning::initTestCase()
{
    // This runs once before the tests, and Qt Test skips them all when a check in it fails. A
    // missing minisign therefore gives one clear message and not a failure in each test that needs
    // it.
    QVERIFY(m_dir.isValid());
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("minisign")).isEmpty(),
        "the minisign tool is missing (scripts/setup-deps)");
    // Keys without a password avoid both the question for one and the costly key derivation in
    // each later run.
    const UpdtoolRun r = runUpdtool({ "keygen", path("k.pub"), path("k.key"), "--unencrypted" });
    QCOMPARE(r.exitCode, 0);
    // A second, unrelated pair. Its public half must reject what k signed, and its secret half
    // makes valid signatures by the wrong key.
    const UpdtoolRun other
        = runUpdtool({ "keygen", path("other.pub"), path("other.key"), "--unencrypted" });
    QCOMPARE(other.exitCode, 0);
    // The three sizes of 10, 200000 and 0 bytes are found again in the expected lists and in the
    // damage cases below.
    writeFile(path("src/app.exe"), "MZ program");
    writeFile(path("src/data.bin"), QByteArray(200000, 'd'));
    writeFile(path("src/empty.txt"), "");
}

QString TestUpdtoolSigning::publishSigned(const QString& version)
{
    const UpdtoolRun r = runUpdtool(
        { "publish", path("src"), path("out"), "--version", version, "--sign", path("k.key") });
    // This function returns a path and so cannot use QCOMPARE. It prints the tool's error for the
    // log, and the caller fails when it looks for the release's files.
    if (r.exitCode != 0)
        qWarning("publish: %s", r.err.constData());
    return path("out/UPDATE/") + version;
}

void TestUpdtoolSigning::keygenInTheClear()
{
    const UpdtoolRun r = runUpdtool({ "keygen", path("c.pub"), path("c.key"), "--unencrypted" });
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.errText().contains("without a password"), qPrintable(r.errText()));
    // Only its owner may read the secret key.
    const QFile::Permissions mode = QFile::permissions(path("c.key"));
    QVERIFY(mode.testFlag(QFile::ReadOwner) && mode.testFlag(QFile::WriteOwner));
    // Each permission of group and others is masked out and must be zero. The flags for the
    // current user are left out of the mask, because Qt reports them in addition to the owner's.
    QCOMPARE(mode
            & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                | QFile::WriteOther | QFile::ExeOther),
        QFile::Permissions());
    const minisign::PublicKey pub
        = minisign::PublicKey::fromFile(readFile(path("c.pub")).toStdString());
    const minisign::SecretKey key
        = minisign::SecretKey::fromFile(readFile(path("c.key")).toStdString());
    // The secret key file yields its public half, so a pair written from two different keys would
    // be caught here.
    QCOMPARE(key.publicKey().base64(), pub.base64());
    // The key and its id are both printed in the form the library gives them.
    QVERIFY(r.outText().contains(QString::fromStdString(pub.base64())));
    QVERIFY(r.outText().contains(QString::fromStdString(minisign::keyIdText(pub.keyId))));
    // The stock tool signs with it.
    writeFile(path("c-file"), "x");
    // Signing writes c-file.minisig beside the file and the next call reads it, so the order
    // matters. Together they show that both key files have the format the stock tool expects.
    QCOMPARE(runMinisign({ "-S", "-s", path("c.key"), "-m", path("c-file") }), 0);
    QCOMPARE(runMinisign({ "-V", "-p", path("c.pub"), "-m", path("c-file") }), 0);
}

void TestUpdtoolSigning::keygenRefuses_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    // k.pub exists from initTestCase while new.key does not. In this row and the next one half of
    // the pair is free, and it must not be written when the other is refused.
    QTest::newRow("public key exists")
        << QStringList { "keygen", "k.pub", "new.key", "--unencrypted" } << 1 << "exists already";
    QTest::newRow("secret key exists")
        << QStringList { "keygen", "new.pub", "k.key", "--unencrypted" } << 1 << "exists already";
    QTest::newRow("no terminal, no password file")
        << QStringList { "keygen", "new.pub", "new.key" } << 1 << "--password-file";
    // The file holds one line end and nothing else. That is not part of a password, so none is
    // left.
    QTest::newRow("empty password file")
        << QStringList { "keygen", "new.pub", "new.key", "--password-file", "empty-password" } << 1
        << "holds no password";
    // Two contradicting options are a wrong command line and exit with 2; the password file named
    // here is never created.
    QTest::newRow("both ways") << QStringList { "keygen", "new.pub", "new.key", "--unencrypted",
        "--password-file", "pw" }
                               << 2 << "exclude each other";
    QTest::newRow("one file") << QStringList { "keygen", "new.pub" } << 2 << "PUBLIC and SECRET";
}

void TestUpdtoolSigning::keygenRefuses()
{
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, message);
    writeFile(path("empty-password"), "\n");
    // Turns the file names of a row into paths in the temporary folder. It knows them by a dot or
    // by the ending `password`, so the command, the options and the bare pw stay as they are.
    for (QString& a : args) {
        if (a.contains(QLatin1Char('.')) || a.endsWith(QLatin1String("password")))
            a = path(a);
    }
    // In a session of its own the tool has no terminal to ask on, also when the test runs in one.
    const UpdtoolRun r = runProcess(
        QStringLiteral("setsid"), QStringList { "-w", UPDTOOL_PATH } + args, QByteArray());
    QCOMPARE(r.exitCode, code);
    QVERIFY2(r.errText().contains(message), qPrintable(r.errText()));
    // Both files are looked for after every refusal, since half a key pair would be of no use and
    // would block the next attempt.
    QVERIFY(!QFile::exists(path("new.pub")));
    QVERIFY(!QFile::exists(path("new.key")));
}

void TestUpdtoolSigning::encryptedKeyPublishes()
{
    // The real cost of minisign's scrypt (1 GiB) is paid once here, for keygen and publish.
    writeFile(path("pw"), "correct horse\n");
    // The two passwords differ only in the case of the last letter, so the comparison must be
    // exact.
    writeFile(path("wrong-pw"), "correct horsE\n");
    UpdtoolRun r
        = runUpdtool({ "keygen", path("e.pub"), path("e.key"), "--password-file", path("pw") });
    QCOMPARE(r.exitCode, 0);
    QVERIFY(minisign::SecretKey::fileIsEncrypted(readFile(path("e.key")).toStdString()));
    // Part of the password is searched for in the key file, which must not contain it.
    QVERIFY(!readFile(path("e.key")).contains("correct"));

    r = runUpdtool({ "publish", path("src"), path("enc"), "--version", "1.1", "--sign",
        path("e.key"), "--password-file", path("wrong-pw") });
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.errText().contains("wrong password"), qPrintable(r.errText()));
    // With a wrong password no release folder may appear. The next call uses the same version and
    // would be refused if one had been left.
    QVERIFY(!QFileInfo::exists(path("enc/UPDATE/1.1")));

    r = runUpdtool({ "publish", path("src"), path("enc"), "--version", "1.1", "--sign",
        path("e.key"), "--password-file", path("pw") });
    QCOMPARE(r.exitCode, 0);
    // Verifying needs only the public key, so no password is given.
    r = runUpdtool({ "verify", path("enc/UPDATE/1.1"), "--key", path("e.pub") });
    QVERIFY2(r.exitCode == 0, qPrintable(r.errText()));
}

void TestUpdtoolSigning::signedPublish()
{
    const QString rel = publishSigned(QStringLiteral("2.0"));
    // The directory is sorted by character code, so upper-case names come first. Only the list and
    // the version file have signatures of their own; the other files are covered by their hashes
    // in the list.
    QCOMPARE(QDir(rel).entryList(QDir::Files, QDir::Name),
        (QStringList { "UPDATE.XML", "UPDATE.XML.minisig", "Ver.INI", "Ver.INI.minisig", "app.exe",
            "data.bin", "empty.txt" }));

    // The list keeps the four fields as before and adds sha256, in its schema and every row.
    const QByteArray xml = readFile(rel + "/UPDATE.XML");
    QVERIFY(xml.contains("<s:AttributeType name='sha256' rs:number='5'"));
    // A SHA-256 hash has 32 bytes, which are 64 hexadecimal digits.
    QVERIFY(xml.contains("dt:type='string' dt:maxLength='64'"));
    FileList list;
    list.LoadFromFile(rel + "/UPDATE.XML");
    QCOMPARE(
        list.fieldNames(), (QStringList { "filename", "ver", "filesize", "createdate", "sha256" }));
    QStringList rows;
    // Puts the fields of each record into one string, so a single comparison covers the values and
    // the order of the rows. createdate is left out, because the source files got no fixed time.
    for (list.First(); !list.Eof(); list.Next())
        rows << list.FieldByName("filename").AsString() + "|" + list.FieldByName("ver").AsString()
                + "|" + QString::number(list.FieldByName("filesize").AsInteger()) + "|"
                + list.FieldByName("sha256").AsString();
    // The empty file has a hash like any other, so no row may have a null in this field.
    QCOMPARE(rows,
        (QStringList { "app.exe|2.0|10|" + sha256Of("MZ program"),
            "data.bin|2.0|200000|" + sha256Of(QByteArray(200000, 'd')),
            "empty.txt|2.0|0|" + sha256Of("") }));
    // The version file names its folder and its list, after the two values the old program
    // reads.
    const QByteArray listBytes = readFile(rel + "/UPDATE.XML");
    const QByteArray ver = readFile(rel + "/Ver.INI");
    QVERIFY2(ver.startsWith("[COMM]\r\nVER=2.0\r\nLastUpdate="), ver.constData());
    // These lines link the release together: the signed version file names the list by hash and
    // size, and the list names each file by hash. ReleaseFolder ties all of it to one place. The
    // hash is taken from the list as it lies on disk, so the list has to be final before the
    // version file is written.
    QVERIFY2(ver.endsWith("\r\nListSHA256=" + sha256Of(listBytes).toLatin1() + "\r\nListSize="
                 + QByteArray::number(listBytes.size()) + "\r\nReleaseFolder=UPDATE/2.0\r\n"),
        ver.constData());
    // `updtool list` prints the four fields as ever.
    const UpdtoolRun listed = runUpdtool({ "list", rel + "/UPDATE.XML" });
    // The added field does not show in the output, so scripts that read four columns go on
    // working.
    QCOMPARE(listed.exitCode, 0);
    QVERIFY(listed.outText().startsWith("filename\tver\tfilesize\tcreatedate\napp.exe\t2.0\t10\t"));

    // The stock minisign checks both signatures, made in its default (prehashed) form.
    for (const char* name : { "/Ver.INI", "/UPDATE.XML" }) {
        QByteArray output;
        // With -H, minisign accepts only the prehashed form of signature and refuses the older
        // one.
        QCOMPARE(runMinisign({ "-V", "-H", "-p", path("k.pub"), "-m", rel + name }, &output), 0);
        // The signed comment names the file without its folder. Adding 1 to the pointer skips the
        // slash at the start of the name.
        QVERIFY2(
            output.contains(QByteArray("\tfile:") + (name + 1) + "\thashed"), output.constData());
        // The same file and signature must fail under the other key, which shows that the success
        // above depends on the key.
        QVERIFY(runMinisign({ "-V", "-p", path("other.pub"), "-m", rel + name }) != 0);
    }
    const UpdtoolRun ok = runUpdtool({ "verify", rel, "--key", path("k.pub") });
    QCOMPARE(ok.exitCode, 0);
    // The three are the rows of the list; the version file, the list and the signatures are not
    // counted.
    QVERIFY2(ok.outText().contains("3 listed files match"), qPrintable(ok.outText()));
}

// The first column names the damage and selects a branch in the test; the second is the part of
// the error by which that damage is recognised.
void TestUpdtoolSigning::verifyFinds_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("message");
    QTest::newRow("a file changed, same size") << "file-bytes"
                                               << "(data.bin): the file's SHA-256 is";
    // The size is compared as well as the hash, so a file of another length gets the plainer
    // message with the two byte counts.
    QTest::newRow("a file grown") << "file-size"
                                  << "has 200001 bytes, the list says 200000";
    QTest::newRow("a file missing") << "file-missing"
                                    << "the file is missing";
    QTest::newRow("the list changed") << "list"
                                      << "UPDATE.XML.minisig: the signature does not "
                                         "match the file";
    QTest::newRow("the version file changed")
        << "ver"
        << "Ver.INI.minisig: the signature does not match the file";
    QTest::newRow("the list's signature missing") << "list-sig-missing"
                                                  << "is not signed";
    QTest::newRow("the version file's signature missing") << "ver-sig-missing"
                                                          << "Ver.INI is not signed";
    QTest::newRow("the trusted comment changed") << "trusted-comment"
                                                 << "trusted comment does not verify";
    QTest::newRow("signed by another key") << "other-key"
                                           << "was made by the key";
    QTest::newRow("a list without sha256, signed") << "no-sha256"
                                                   << "UPDATE.XML has no sha256 field";
    QTest::newRow("signature file damaged") << "sig-garbage"
                                            << "four lines";
    QTest::newRow("the list and its signature of another release")
        << "other-list"
        << "Ver.INI and UPDATE.XML: the list is not the one the signed version file names";
    // The message ends before the number, since the version under 3 depends on how many rows ran
    // earlier.
    QTest::newRow("the release moved to another folder") << "moved"
                                                         << "belongs to the release in UPDATE/3.";
    QTest::newRow("a version file that names no list, signed") << "unbound"
                                                               << "names no ReleaseFolder";
}

void TestUpdtoolSigning::verifyFinds()
{
    QFETCH(QString, damage);
    QFETCH(QString, message);
    QString rel = publishSigned(QStringLiteral("3.%1").arg(++m_releases));
    // Makes sure the release was published and signed before it is damaged; otherwise verify could
    // fail for a reason that has nothing to do with the row.
    QVERIFY(QFile::exists(rel + "/UPDATE.XML.minisig"));

    // Replaces a file's signature with a new one made by minisign. Where the right key is used,
    // the altered file is validly signed again, so verify has to find the problem in the content
    // and not in the signature.
    auto resign = [&](const QString& file, const QString& key) {
        QFile::remove(file + ".minisig");
        QCOMPARE(runMinisign({ "-S", "-s", key, "-m", file }), 0);
    };
    if (damage == "file-bytes") {
        QByteArray data = readFile(rel + "/data.bin");
        // One d becomes an X and the length stays 200000, so only the hash can tell.
        data[1000] = 'X';
        writeFile(rel + "/data.bin", data);
    } else if (damage == "file-size") {
        writeFile(rel + "/data.bin", QByteArray(200001, 'd'));
    } else if (damage == "file-missing") {
        QFile::remove(rel + "/data.bin");
    } else if (damage == "list") {
        // The 10 belongs to app.exe. The changed list is still well-formed and as long as before,
        // so the signature is what gives it away.
        writeFile(rel + "/UPDATE.XML",
            readFile(rel + "/UPDATE.XML").replace("filesize='10'", "filesize='11'"));
    } else if (damage == "ver") {
        // Version 3.1 becomes 93.1, for example, while the old signature stays in place.
        writeFile(rel + "/Ver.INI", readFile(rel + "/Ver.INI").replace("VER=", "VER=9"));
    } else if (damage == "list-sig-missing") {
        QFile::remove(rel + "/UPDATE.XML.minisig");
    } else if (damage == "ver-sig-missing") {
        QFile::remove(rel + "/Ver.INI.minisig");
    } else if (damage == "trusted-comment") {
        // The trusted comment has a signature of its own inside the same file. The signature of
        // the list still matches here, so this second one has to be checked separately.
        writeFile(rel + "/UPDATE.XML.minisig",
            readFile(rel + "/UPDATE.XML.minisig").replace("\tfile:", "\tfile:x"));
    } else if (damage == "other-key") {
        // The signature is good in itself but made with a key other than the one passed to verify.
        resign(rel + "/UPDATE.XML", path("other.key"));
    } else if (damage == "no-sha256") {
        // An unsigned publish has no sha256; signing its list does not make up for that.
        const QString plain = path("plain");
        // Version 1.0 goes into a folder apart from the signed releases. From here on rel points
        // to this release and no longer to the one published at the start of the test.
        QCOMPARE(runUpdtool({ "publish", path("src"), plain, "--version", "1.0" }).exitCode, 0);
        rel = plain + "/UPDATE/1.0";
        resign(rel + "/UPDATE.XML", path("k.key"));
        resign(rel + "/Ver.INI", path("k.key"));
    } else if (damage == "sig-garbage") {
        // Two lines where a signature file has four, so reading it fails before any signature is
        // compared.
        writeFile(rel + "/Ver.INI.minisig", "untrusted comment: x\nnot a signature\n");
    } else if (damage == "other-list") {
        // Both releases are signed by the same key, and their lists differ only in the version.
        const QString other = publishSigned(QStringLiteral("4.%1").arg(m_releases));
        for (const char* name : { "/UPDATE.XML", "/UPDATE.XML.minisig" }) {
            // QFile::copy does not overwrite, so the old file has to go first.
            QFile::remove(rel + name);
            QVERIFY(QFile::copy(other + name, rel + name));
        }
    } else if (damage == "moved") {
        const QString moved = path("out/UPDATE/moved-%1").arg(m_releases);
        // No byte of any file changes, so every signature and hash still matches. Only the new
        // folder name disagrees with the ReleaseFolder line in the version file.
        QVERIFY(QDir().rename(rel, moved));
        rel = moved;
    } else if (damage == "unbound") {
        QByteArray ver = readFile(rel + "/Ver.INI");
        // Cuts off ListSHA256 and the two lines after it, which leaves a version file like that of
        // an unsigned release. Signing it again makes the signature valid, so the missing link
        // itself must be reported.
        ver.truncate(ver.indexOf("ListSHA256="));
        writeFile(rel + "/Ver.INI", ver);
        resign(rel + "/Ver.INI", path("k.key"));
    }

    const UpdtoolRun r = runUpdtool({ "verify", rel, "--key", path("k.pub") });
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.errText().contains(message), qPrintable(r.errText()));
    QVERIFY(r.errText().startsWith("updtool verify: "));
    // Checking stops at the first problem. A change in the order of the checks can therefore
    // change which message a damage case gets.
    QCOMPARE(r.errText().count(QLatin1Char('\n')), 1); // the first problem only
}

void TestUpdtoolSigning::settingsPublicKey()
{
    const QStringList base { "settings", "--host", "127.0.0.1:2121", "--user", "update",
        "--password", "update2024", "--key", "KarvoUpdKey" };
    // The run without a public key serves as the pattern for the other one, so the test need not
    // know the encrypted values.
    const UpdtoolRun without = runUpdtool(base);
    QCOMPARE(without.exitCode, 0);
    const UpdtoolRun with = runUpdtool(base + QStringList { "--public-key", path("k.pub") });
    QCOMPARE(with.exitCode, 0);
    const QString key = QString::fromStdString(
        minisign::PublicKey::fromFile(readFile(path("k.pub")).toStdString()).base64());
    // The same four arguments, then the fifth.
    QCOMPARE(with.outText(), without.outText().trimmed() + " -DUpdatePublicKey=" + key + "\n");

    // The key line begins like a real one but does not decode to a key. The file can be read, so
    // the refusal comes from its content, and the message has to name the file.
    writeFile(path("not-a-key"), "untrusted comment: x\nRWnot a key\n");
    const UpdtoolRun bad = runUpdtool(base + QStringList { "--public-key", path("not-a-key") });
    QCOMPARE(bad.exitCode, 1);
    // Not even the four definitions that could be made are printed, so a build cannot be set up
    // without the key that was asked for.
    QVERIFY(bad.out.isEmpty());
    QVERIFY2(bad.errText().contains("not-a-key"), qPrintable(bad.errText()));
    const UpdtoolRun missing = runUpdtool(base + QStringList { "--public-key", path("nothing") });
    QCOMPARE(missing.exitCode, 1);
}

// Each command is paired with an option that its help must explain, together with the name of the
// option's value where it takes one.
void TestUpdtoolSigning::help_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("mentions");
    QTest::newRow("keygen") << "keygen"
                            << "--unencrypted";
    QTest::newRow("publish") << "publish"
                             << "--sign SECRET";
    QTest::newRow("verify") << "verify"
                            << "--key PUBLIC";
    QTest::newRow("settings") << "settings"
                              << "--public-key PUBLIC";
}

void TestUpdtoolSigning::help()
{
    QFETCH(QString, command);
    QFETCH(QString, mentions);
    const UpdtoolRun r = runUpdtool({ command, "--help" });
    QCOMPARE(r.exitCode, 0);
    // The help goes to standard output with exit code 0, while the error texts in the tests above
    // are on standard error.
    QVERIFY2(r.outText().contains(mentions), qPrintable(r.outText()));
}

QTEST_GUILESS_MAIN(TestUpdtoolSigning)
#include "tst_updtool_signing.moc"
