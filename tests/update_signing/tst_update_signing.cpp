// Tests of signed releases: the check of a downloaded file against its minisign signature and of
// a list record's SHA-256; and, against a real FTP server, an updater built with a public key
// installing a release signed by its secret key and refusing (nothing installed, nothing
// recorded) a changed file, list or version file, a missing signature, another key's signature,
// a list without hashes and a version file served with another release's list or from another
// release's folder, while an updater built without a key takes any release as before.
#include "compat/qt_compat.h"
#include "fixtures/session_run.h"
#include "io/ado_writer.h"
#include "io/file_list.h"
#include "release/release_signature.h"
#include "sign/minisign_sign.h"
#include "sign/sha256.h"

#include <QTemporaryDir>
#include <QTest>
#include <optional>

namespace {

// The installed program before an update. It differs from kApp, so a look at app.exe's content
// tells whether the new file replaced it.
const QByteArray kAppOld = "old program\n";
const QByteArray kApp = "MZ the new program, version 1.1\n";
// Unlike app.exe, this file is left undamaged in all rows, so it shows what happens to the rest of
// a release when one file is refused.
const QByteArray kData(70000, 'd');
// Ends with a line break because boundVersionFile() appends the binding lines straight after it;
// without the break they would run into the LastUpdate value.
const QByteArray kVer = "[COMM]\r\nVER=1.1\r\nLastUpdate=2024-05-01\r\n";

QString sha256Of(const QByteArray& data)
{
    Sha256 hash;
    hash.update(data.constData(), std::size_t(data.size()));
    return QString::fromStdString(hash.hexFinal());
}

// The version file of a signed release that `list` belongs to, published in `folder`.
QByteArray boundVersionFile(
    const QByteArray& list, const QString& folder = "UPDATE/1.1", const QByteArray& head = kVer)
{
    // The hash and size are taken from the list passed in, which need not be the list that gets
    // published. Passing a different list gives a correctly formed version file that belongs to
    // another release.
    return head + ReleaseSignature::bindingLines({ folder, sha256Of(list), qint64(list.size()) });
}

// The cast is needed because QByteArray hands out char while the signing code takes unsigned char.
minisign::Bytes bytesOf(const QByteArray& data)
{
    return { reinterpret_cast<const unsigned char*>(data.constData()), std::size_t(data.size()) };
}

// Signs with a fixed trusted comment that names UPDATE.XML, even when the data is a version file.
// The rows expected to install publish such a signature beside Ver.INI, so the name in the comment
// is not expected to match the file. The damage cases search for the text "file:UPDATE.XML", so a
// change here has to be made there too.
QByteArray signatureOf(const minisign::SecretKey& key, const QByteArray& data,
    minisign::Algorithm algorithm = minisign::Algorithm::Prehashed)
{
    return QByteArray::fromStdString(
        key.sign(bytesOf(data), "timestamp:1714558830\tfile:UPDATE.XML", algorithm).text());
}

} // namespace

// Qt Test runs the private slots as tests and pairs each one with the slot of the same name ending
// in _data. In readVerified and release a row carries a damage tag, and the test compares it with
// string literals to decide what to spoil. A tag that matches no literal spoils nothing, so a
// misspelt one behaves like an undamaged release.
class TestUpdateSigning : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void readVerified_data();
    void readVerified();
    void publishedHash_data();
    void publishedHash();
    void release_data();
    void release();

private:
    // Both stay empty until initTestCase() fills them; the tests dereference them without asking.
    std::optional<minisign::SecretKey> m_key;
    std::optional<minisign::SecretKey> m_otherKey;
};

// Qt Test calls this once before the first test. The keys are new in each run, so no expected
// signature can be written down as a constant; the tests have to sign their data themselves.
void TestUpdateSigning::initTestCase()
{
    m_key.emplace(minisign::SecretKey::generate());
    m_otherKey.emplace(minisign::SecretKey::generate());
}

void TestUpdateSigning::readVerified_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<bool>("verifies");

    QTest::newRow("prehashed") << "" << true;
    QTest::newRow("legacy") << "legacy" << true;
    // Zero bytes are still a file that can be signed: the file is written empty and its signature
    // has to verify.
    QTest::newRow("an empty file") << "empty" << true;
    QTest::newRow("one byte changed") << "file" << false;
    QTest::newRow("one byte more") << "appended" << false;
    QTest::newRow("the trusted comment changed") << "trusted-comment" << false;
    QTest::newRow("the signature of another file") << "other-file" << false;
    QTest::newRow("another key") << "other-key" << false;
    QTest::newRow("no signature") << "no-signature" << false;
    QTest::newRow("an empty signature") << "empty-signature" << false;
    QTest::newRow("a signature past its size limit") << "huge-signature" << false;
    QTest::newRow("a built-in key that is not a key") << "bad-key" << false;
}

// Signs first and spoils afterwards: `data` is what the signature covers, `served` is what lands
// on the disk. A row that verifies must return exactly the bytes served; a refusal must come as an
// Exception, not as an empty result.
void TestUpdateSigning::readVerified()
{
    QFETCH(QString, damage);
    QFETCH(bool, verifies);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("UPDATE.XML"));
    const QByteArray data = damage == "empty" ? QByteArray() : adoFileListXml({}, true);
    const auto algorithm
        = damage == "legacy" ? minisign::Algorithm::Legacy : minisign::Algorithm::Prehashed;
    // For "other-file" the signature is genuine and made with the right key, but it covers kVer
    // instead of the list.
    QByteArray signature = signatureOf(damage == "other-key" ? *m_otherKey : *m_key,
        damage == "other-file" ? kVer : data, algorithm);
    // The trusted comment is itself covered by a minisign signature, so one changed letter in it
    // must be refused although the file is intact.
    if (damage == "trusted-comment")
        signature.replace("file:UPDATE.XML", "file:UPDATE.XMM");
    if (damage == "empty-signature")
        signature.clear();
    // The real signature stays intact at the front; the padding alone brings the text to the limit
    // plus the signature's own length, so it is over the limit whatever that length is.
    if (damage == "huge-signature")
        signature.append(QByteArray(ReleaseSignature::kMaxSignatureBytes, '\n'));
    QByteArray served = data;
    // Flips the lowest bit of one byte, so the size stays the same. `served` is a separate value,
    // and `data` keeps the signed content.
    if (damage == "file")
        served[10] = served[10] ^ 1;
    if (damage == "appended")
        served.append('\n');
    writeFile(path, served);
    if (damage != "no-signature")
        writeFile(ReleaseSignature::signaturePath(path), signature);

    QByteArray publicKey = QByteArray::fromStdString(m_key->publicKey().base64());
    // An asterisk is not a base64 character, so the key cannot be decoded although its length is
    // right.
    if (damage == "bad-key")
        publicKey[5] = '*';
    // Blanks around the key, as a cache variable may carry them, do not matter.
    const ReleaseSignature check(" " + publicKey + "\n");
    // This has to hold for the malformed key as well: a key that cannot be read must lead to
    // refusal and not count as a build without a key, which would take releases unchecked.
    QVERIFY(check.required());
    if (verifies) {
        QCOMPARE(check.readVerified(path), served);
    } else {
        QVERIFY_THROWS_EXCEPTION(Exception, check.readVerified(path));
    }
}

void TestUpdateSigning::publishedHash_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<bool>("matches");

    const QDateTime when(QDate(2024, 5, 1), QTime(10, 20, 30));
    const QString hash = sha256Of(kApp);
    // Builds a list with the single record app.exe. With withColumn false the list lacks the hash
    // field altogether, which is a different case from a record whose hash is empty.
    const auto listWith = [&](const QString& published, bool withColumn = true) {
        return adoFileListXml(
            { { "app.exe", "1.1", qint32(kApp.size()), when, published } }, withColumn);
    };
    QTest::newRow("the file's hash") << listWith(hash) << true;
    QTest::newRow("in upper case") << listWith(hash.toUpper()) << true;
    QTest::newRow("another file's hash") << listWith(sha256Of(kData)) << false;
    QTest::newRow("one digit short") << listWith(hash.left(63)) << false;
    // Has the right length of 64 characters, so a length check alone would let it through.
    QTest::newRow("not hex") << listWith(QString(64, QLatin1Char('z'))) << false;
    QTest::newRow("a record without one") << listWith(QString()) << false;
    QTest::newRow("a list without the field") << listWith(hash, false) << false;
}

// The hash compared is that of kApp in each row; what varies is the hash published in the list.
// First() puts the list on its one record, as the match is given the list without saying which
// record is meant.
void TestUpdateSigning::publishedHash()
{
    QFETCH(QByteArray, list);
    QFETCH(bool, matches);

    FileList fileList;
    fileList.loadFromData(list);
    fileList.First();
    QCOMPARE(
        ReleaseSignature::publishedHashMatches(fileList, sha256Of(kApp).toStdString()), matches);
}

void TestUpdateSigning::release_data()
{
    QTest::addColumn<bool>("keyBuiltIn");
    QTest::addColumn<QString>("damage");
    // What the run ends with: "installed"; "damaged" (app.exe's failure lines, app.exe neither
    // installed nor recorded, data.bin as its record allows); or "box": the failure box after the
    // step lines given (a newer version found marks its line once more), nothing of the list
    // fetched.
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QList<int>>("steps");

    // Step 3 is reached once the list has been accepted. A refused list therefore gives 0, 1, 2,
    // 2, while a refused version file stops the run at 0, 1, before the list matters.
    const QList<int> all { 0, 1, 2, 3, 2 };
    QTest::newRow("signed release installs") << true << ""
                                             << "installed" << all;
    QTest::newRow("legacy signatures install") << true << "legacy"
                                               << "installed" << all;
    QTest::newRow("no key built in: a signed release installs") << false << ""
                                                                << "installed" << all;
    QTest::newRow("no key built in: nothing is asked for") << false << "no-signatures"
                                                           << "installed" << all;
    QTest::newRow("a file changed, same size") << true << "file"
                                               << "damaged" << all;
    QTest::newRow("a list without sha256") << true << "no-sha256"
                                           << "damaged" << all;
    QTest::newRow("a record without sha256") << true << "record-without-sha256"
                                             << "damaged" << all;
    QTest::newRow("a list whose sha256 is not a hash") << true << "bad-sha256"
                                                       << "damaged" << all;
    QTest::newRow("the list changed") << true << "list"
                                      << "box" << QList<int> { 0, 1, 2, 2 };
    QTest::newRow("the list's signature missing") << true << "list-signature-missing"
                                                  << "box" << QList<int> { 0, 1, 2, 2 };
    QTest::newRow("the list's trusted comment changed") << true << "list-trusted-comment"
                                                        << "box" << QList<int> { 0, 1, 2, 2 };
    QTest::newRow("the version file changed") << true << "ver"
                                              << "box" << QList<int> { 0, 1 };
    QTest::newRow("the version file's signature missing") << true << "ver-signature-missing"
                                                          << "box" << QList<int> { 0, 1 };
    QTest::newRow("the version file signed as the list") << true << "ver-swapped"
                                                         << "box" << QList<int> { 0, 1 };
    QTest::newRow("signed by another key") << true << "other-key"
                                           << "box" << QList<int> { 0, 1 };
    QTest::newRow("nothing signed") << true << "no-signatures"
                                    << "box" << QList<int> { 0, 1 };
    // Every file below verifies; what is wrong is which release they come from.
    QTest::newRow("the version file of 1.2 with the list and files of 1.1")
        << true << "mixed"
        << "box" << QList<int> { 0, 1, 2, 2 };
    QTest::newRow("a list one byte longer than the version file says")
        << true << "list-size"
        << "box" << QList<int> { 0, 1, 2, 2 };
    QTest::newRow("a list of the right size with another hash")
        << true << "list-hash"
        << "box" << QList<int> { 0, 1, 2, 2 };
    QTest::newRow("a version file that names no list (an older publish)")
        << true << "unbound"
        << "box" << QList<int> { 0, 1 };
    QTest::newRow("a version file that names no folder") << true << "no-folder"
                                                         << "box" << QList<int> { 0, 1 };
    QTest::newRow("the version file of another folder") << true << "other-folder"
                                                        << "box" << QList<int> { 0, 1 };
    QTest::newRow("the folder written with extra slashes") << true << "folder-slashes"
                                                           << "installed" << all;
    QTest::newRow("no key built in: the version file of 1.2 with the list of 1.1")
        << false << "mixed"
        << "installed" << all;
    QTest::newRow("no key built in: a version file that names no list") << false << "unbound"
                                                                        << "installed" << all;
}

// Lays out one release on the server, spoiled as the row says, runs the updater once against it,
// and then checks the disk, the table, the ini file and the log. The order of spoiling matters:
// changes made before signing give files that verify but say something wrong, while changes made
// on publishing give files whose signature no longer fits.
void TestUpdateSigning::release()
{
    QFETCH(bool, keyBuiltIn);
    QFETCH(QString, damage);
    QFETCH(QString, outcome);
    QFETCH(QList<int>, steps);

    SessionRun run;
    // The installed version 1.0 is older than the 1.1 on the server, so there is an update to
    // take.
    run.writeIni("[UPDATE]\r\nVER=1.0\r\nPATH=1.1\r\n");
    run.createTable();
    writeFile(run.program("app.exe"), kAppOld);
    // Has to be set before start(). Otherwise the fixture keeps its default, which stands for a
    // build without a key.
    if (keyBuiltIn)
        run.publicKey = QByteArray::fromStdString(m_key->publicKey().base64());

    // The release 1.1 as `updtool publish --sign` lays it out.
    const QDateTime when(QDate(2024, 5, 1), QTime(10, 20, 30));
    std::vector<FileListEntry> entries {
        { "app.exe", "1.1", qint32(kApp.size()), when, sha256Of(kApp) },
        { "data.bin", "1.1", qint32(kData.size()), when, sha256Of(kData) },
    };
    // Spoils the app.exe record alone and before the list is signed. The list itself therefore
    // verifies and data.bin can still be installed.
    if (damage == "bad-sha256")
        entries[0].sha256 = QString(64, QLatin1Char('z'));
    if (damage == "record-without-sha256")
        entries[0].sha256.clear();
    const QByteArray list = adoFileListXml(entries, damage != "no-sha256");
    const minisign::SecretKey& signer = damage == "other-key" ? *m_otherKey : *m_key;
    const auto algorithm
        = damage == "legacy" ? minisign::Algorithm::Legacy : minisign::Algorithm::Prehashed;
    QByteArray listSig = signatureOf(signer, list, algorithm);
    // The version file as publish writes it: bound to its folder and its list. The release 1.2
    // (another file in its list) was published into the same folder.
    QByteArray ver = boundVersionFile(list);
    if (damage == "mixed") {
        // The list of 1.2 has a third record, so its size and hash differ from those of the list
        // published below. The folder and both signatures are right, which leaves the binding to
        // the list as the one thing that can reveal the mix.
        std::vector<FileListEntry> next = entries;
        next.push_back({ "new.dll", "1.2", 5, when, sha256Of("12345") });
        ver = boundVersionFile(adoFileListXml(next, true), "UPDATE/1.1",
            "[COMM]\r\nVER=1.2\r\nLastUpdate=2024-06-01\r\n");
    } else if (damage == "list-size") {
        // The hash is right and the size is off by one, so the size has to be compared as well as
        // the hash.
        ver = kVer
            + ReleaseSignature::bindingLines({ "UPDATE/1.1", sha256Of(list), list.size() + 1 });
    } else if (damage == "list-hash") {
        // The replaced name has the same length, so the size in the version file still fits and
        // the hash alone differs.
        ver = boundVersionFile(QByteArray(list).replace("data.bin", "data.bim"));
    } else if (damage == "unbound") {
        ver = kVer;
    } else if (damage == "no-folder") {
        // Renames the key, so the folder entry cannot be found while the list's hash and size are
        // still there.
        ver = boundVersionFile(list).replace("ReleaseFolder=", "Folder=");
    } else if (damage == "other-folder") {
        ver = boundVersionFile(list, "UPDATE/1.2");
    } else if (damage == "folder-slashes") {
        // Names the same folder once the slashes at the ends and the doubled one are disregarded,
        // so it has to be accepted.
        ver = boundVersionFile(list).replace(
            "ReleaseFolder=UPDATE/1.1", "ReleaseFolder=/UPDATE//1.1/");
    }
    // Signed after the edits above, so the altered version files carry valid signatures and must
    // be refused for what they say. For "ver-swapped" a genuine signature by the right key is
    // used, but it belongs to the list.
    const QByteArray verSig
        = damage == "ver-swapped" ? listSig : signatureOf(signer, ver, algorithm);
    // Adds one blank at the end of the trusted comment. The comment has to be checked exactly as
    // signed; trimming it first would hide the change.
    if (damage == "list-trusted-comment")
        listSig.replace("file:UPDATE.XML", "file:UPDATE.XML ");

    // The "ver" damage is applied here, after signing, to a copy. The changed file announces 1.2
    // under a signature made for 1.1.
    run.publish("UPDATE/1.1/Ver.INI",
        damage == "ver" ? QByteArray(ver).replace("VER=1.1", "VER=1.2") : ver);
    // The replacement keeps the length, so the list still has the size the version file states,
    // but neither its signature nor its hash fits.
    run.publish("UPDATE/1.1/UPDATE.XML",
        damage == "list" ? QByteArray(list).replace("data.bin", "data.bim") : list);
    if (damage != "no-signatures") {
        if (damage != "ver-signature-missing")
            run.publish("UPDATE/1.1/Ver.INI.minisig", verSig);
        if (damage != "list-signature-missing")
            run.publish("UPDATE/1.1/UPDATE.XML.minisig", listSig);
    }
    QByteArray served = kApp;
    // Turns the "t" of "the" into "X". The file keeps its 32 bytes and passes the size test, so
    // the hash is what has to catch it.
    if (damage == "file")
        served[3] = 'X';
    run.publish("UPDATE/1.1/app.exe", served);
    run.publish("UPDATE/1.1/data.bin", kData);

    run.start();
    // The results are read directly after this call, so the whole update has to run within it.
    run.session->Timer1Timer();
    QCOMPARE(run.view.steps, steps);

    if (outcome == "installed") {
        QCOMPARE(run.view.boxes, QStringList());
        QVERIFY(!run.closeAsks()); // finished
        QCOMPARE(readFile(run.program("app.exe")), kApp);
        QCOMPARE(readFile(run.program("data.bin")), kData);
        QCOMPARE(run.tableRows(QStringLiteral("filename, ver")),
            (QStringList { "app.exe|1.1", "data.bin|1.1" }));
        // A build without a key reads only VER and LastUpdate of the version file it was given.
        QCOMPARE(run.iniValue(QStringLiteral("VER")),
            damage == "mixed" ? QStringLiteral("1.2") : QStringLiteral("1.1"));
        QVERIFY(QFileInfo::exists(run.record()));
        return;
    }

    // Nothing of a refused release is installed or recorded, and the version stays.
    QCOMPARE(readFile(run.program("app.exe")), kAppOld);
    QCOMPARE(run.iniValue(QStringLiteral("VER")), QStringLiteral("1.0"));
    QVERIFY(!QFileInfo::exists(run.record()));
    QVERIFY(run.closeAsks()); // not finished
    QVERIFY(!run.view.finished);
    if (outcome == "damaged") {
        // The check follows the size test; the walk still goes on with the next file.
        QCOMPARE(run.view.boxes, QStringList());
        // Looks for the start of app.exe's block instead of a fixed position, so lines logged
        // earlier do not matter. indexOf() gives -1 when the line is missing, and the check after
        // it then prints the whole log.
        const qsizetype at = run.view.log.indexOf(logLine(LogLineId::Downloading, "app.exe"));
        QVERIFY2(at >= 0, qPrintable(run.view.log.join('\n')));
        // The five lines must follow each other in this order: the size line comes before the
        // damage line, and the block is closed even though the file was refused.
        QCOMPARE(run.view.log.mid(at, 5),
            (QStringList { logLine(LogLineId::Downloading, "app.exe"),
                logLine(LogLineId::FileSize, "1"), logLine(LogLineId::Damaged),
                logLine(LogLineId::NotInstalled), logLine(LogLineId::FileEnd) }));
        // A list without the field has no hash for any file: nothing at all is installed.
        if (damage == "no-sha256") {
            QVERIFY(!QFileInfo::exists(run.program("data.bin")));
            QCOMPARE(run.tableRows(), QStringList());
        } else {
            // The refusal of app.exe does not hold back data.bin, which is both installed and
            // recorded in the table.
            QCOMPARE(readFile(run.program("data.bin")), kData);
            QCOMPARE(
                run.tableRows(QStringLiteral("filename, ver")), QStringList { "data.bin|1.1" });
        }
        return;
    }
    // Exactly one box appears, with the same message whether the version file or the list was
    // refused; the steps compared above tell the two apart.
    QCOMPARE(run.view.boxes, QStringList { boxLine(MessageId::UpdateInfoFailed) });
    QVERIFY(!run.view.logShown);
    QCOMPARE(run.view.log, QStringList());
    // The refusal has to come before the first file is fetched, so neither a download nor a log
    // line may be left behind.
    QCOMPARE(run.fetchedFiles(), QStringList());
    QVERIFY(!QFileInfo::exists(run.program("data.bin")));
    QCOMPARE(run.tableRows(), QStringList());
}

// Starts the tests with a QCoreApplication, so they need no display. The moc include after it is
// required because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestUpdateSigning)
#include "tst_update_signing.moc"
