// Tests of upconfig.ini as the updater reads it (defaults, derived names, the DataVer number) and
// of the write-back into upconfig.ini and the machine-wide record.
#include "compat/qt_compat.h"
#include "fixtures/test_files.h"
#include "platform/platform.h"
#include "update/system_services.h"
#include "update/update_config.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Flattens the values into one list of "name=value" strings, so a failed comparison shows which
// field differs. The order is fixed: the rows below replace entries by index, 0 for FLocalVer up
// to 6 for FDataVer.
QStringList describe(const ConfigValues& v)
{
    return { "FLocalVer=" + v.FLocalVer, "FServerPath=" + v.FServerPath, "FVerFile=" + v.FVerFile,
        "FListFile=" + v.FListFile, "FExeName=" + v.FExeName, "FDatabase=" + v.FDatabase,
        "FDataVer=" + QString::number(v.FDataVer) };
}

} // namespace

// Qt Test pairs each test with the slot of the same name plus "_data" and runs init() and
// cleanup() around every data row, so no row sees files left by another. Neither upconfig.ini nor
// the record exists until a test, or the code under test, writes it.
class TestUpdateConfig : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void readsKeysWithDefaults_data();
    void readsKeysWithDefaults();
    void dataVerNumberRule_data();
    void dataVerNumberRule();
    void missingFileGivesDefaults();
    void namesLeavingTheFolderAreUnreadable_data();
    void namesLeavingTheFolderAreUnreadable();
    void namesInSubfoldersAreRead_data();
    void namesInSubfoldersAreRead();

    void writeBackChangesOnlyVersionAndDate();
    void writeBackAddsMissingKeysAndKeepsOtherRecords();
    void refusedWriteBackSkipsFlushAndRecord();
    void writeBackNeverCreatesTheFile();
    void recordFailureAfterIniWritten();
    void recordFolderCreatedWhenMissing();
    void recordMatchesNamesWithoutCase();

private:
    // The machine record as the real services write it where there is no registry, into the
    // test's record file.
    UpdateConfig::MachineRecordWriter recordWriter() const
    {
        // The path is copied when recordWriter() is called, so a test that wants another record
        // file must change m_record before that call.
        return [record = m_record](
                   const QString& keyPath, const QString& valueName, const QString& value) {
            writeMachineRecordFile(record, keyPath, valueName, value);
        };
    }

    // Owns the folder on disk: resetting the pointer deletes it with its contents.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_ini;
    QString m_record;
};

void TestUpdateConfig::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_ini = m_dir->filePath("upconfig.ini");
    // Only the path is set. The "record" folder does not exist yet, so a test that starts from an
    // existing record creates the folder first.
    m_record = m_dir->filePath("record/registry.ini");
}

void TestUpdateConfig::cleanup()
{
    // Folders a test made read-only must be removable.
    for (const QString& sub : QDir(m_dir->path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        QFile::setPermissions(
            m_dir->filePath(sub), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Deletes the folder, so the permissions above have to be restored before this line.
    m_dir.reset();
}

void TestUpdateConfig::readsKeysWithDefaults_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("expected");

    // What read() gives when no key is present, in the order of describe(). Three entries are
    // derived: "UPDATE/" goes before PATH, ".INI" after Filever and ".XML" after FileXML.
    const QStringList defaults = { "FLocalVer=1.0", "FServerPath=UPDATE/1.0", "FVerFile=Ver.INI",
        "FListFile=UPDATE.XML", "FExeName=", "FDatabase=main.dat", "FDataVer=0" };
    // Copies the defaults and replaces one entry, so a row also checks that the other six fields
    // are unaffected by its key.
    const auto with = [&](int index, const QString& line) {
        QStringList l = defaults;
        l[index] = line;
        return l;
    };

    QTest::newRow("empty file") << QByteArray() << defaults;
    QTest::newRow("sections without keys") << QByteArray("[UPDATE]\r\n[COMMON]\r\n") << defaults;
    QTest::newRow("installed version")
        << QByteArray("[UPDATE]\r\nVER=2.3.1\r\n") << with(0, "FLocalVer=2.3.1");
    // A key that is present but empty differs from a missing one: "VER=" gives "", while no VER
    // line gives "1.0".
    QTest::newRow("empty installed version kept empty")
        << QByteArray("[UPDATE]\r\nVER=\r\n") << with(0, "FLocalVer=");
    QTest::newRow("PATH 2024") << QByteArray("[UPDATE]\r\nPATH=2024\r\n")
                               << with(1, "FServerPath=UPDATE/2024");
    QTest::newRow("PATH empty") << QByteArray("[UPDATE]\r\nPATH=\r\n")
                                << with(1, "FServerPath=UPDATE/");
    QTest::newRow("PATH with folders")
        << QByteArray("[UPDATE]\r\nPATH=a/b\r\n") << with(1, "FServerPath=UPDATE/a/b");
    QTest::newRow("Filever") << QByteArray("[UPDATE]\r\nFilever=Ver2\r\n")
                             << with(2, "FVerFile=Ver2.INI");
    // The suffix is added even to an empty value, which leaves ".INI" and not the default
    // "Ver.INI".
    QTest::newRow("Filever empty")
        << QByteArray("[UPDATE]\r\nFilever=\r\n") << with(2, "FVerFile=.INI");
    QTest::newRow("FileXML") << QByteArray("[UPDATE]\r\nFileXML=list\r\n")
                             << with(3, "FListFile=list.XML");
    QTest::newRow("FileXML empty")
        << QByteArray("[UPDATE]\r\nFileXML=\r\n") << with(3, "FListFile=.XML");
    // 进销存管理系统 in GBK
    QTest::newRow("Exename in GBK") << (QByteArray("[COMMON]\r\nExename=")
        + QByteArray("\xbd\xf8\xcf\xfa\xb4\xe6\xb9\xdc\xc0\xed\xcf\xb5\xcd\xb3") + "\r\n")
                                    << with(4, QString::fromUtf8("FExeName=进销存管理系统"));
    QTest::newRow("Database") << QByteArray("[COMMON]\r\nDatabase=local.mdb\r\n")
                              << with(5, "FDatabase=local.mdb");
    // Dots inside a name are allowed: "..x" is an ordinary file name, unlike "..", which read()
    // refuses.
    QTest::newRow("names with dots")
        << QByteArray("[UPDATE]\r\nFilever=v.1\r\nFileXML=..x\r\n"
                      "[COMMON]\r\nDatabase=.main.dat\r\n")
        << QStringList { "FLocalVer=1.0", "FServerPath=UPDATE/1.0", "FVerFile=v.1.INI",
               "FListFile=..x.XML", "FExeName=", "FDatabase=.main.dat", "FDataVer=0" };
    // Database gets no suffix, so its empty value stays wholly empty.
    QTest::newRow("Database empty")
        << QByteArray("[COMMON]\r\nDatabase=\r\n") << with(5, "FDatabase=");
    QTest::newRow("DataVer 0x10") << QByteArray("[COMMON]\r\nDataVer=0x10\r\n")
                                  << with(6, "FDataVer=16");
    QTest::newRow("DataVer abc") << QByteArray("[COMMON]\r\nDataVer=abc\r\n")
                                 << with(6, "FDataVer=0");
    QTest::newRow("DataVer 256") << QByteArray("[COMMON]\r\nDataVer=256\r\n")
                                 << with(6, "FDataVer=0");
    // The number is cut to its low byte: -1 is 0xFFFFFFFF in 32 bits, which leaves 0xFF, or 255.
    QTest::newRow("DataVer -1") << QByteArray("[COMMON]\r\nDataVer=-1\r\n")
                                << with(6, "FDataVer=255");
    // Quotes keep the blank from being trimmed by the reader, so the number rule itself sees " 12"
    // and skips the leading blank.
    QTest::newRow("DataVer quoted leading blank")
        << QByteArray("[COMMON]\r\nDataVer=\" 12\"\r\n") << with(6, "FDataVer=12");
    // The quoted blank survives here too, but after the digits it makes the text no number, hence
    // 0.
    QTest::newRow("DataVer quoted trailing blank")
        << QByteArray("[COMMON]\r\nDataVer=\"12 \"\r\n") << with(6, "FDataVer=0");
    QTest::newRow("DataVer blanks trimmed by the reader")
        << QByteArray("[COMMON]\r\nDataVer=  7  \r\n") << with(6, "FDataVer=7");
    // Section and key names match without regard to case.
    QTest::newRow("lower-case sections")
        << QByteArray("[update]\r\nver=1.1\r\npath=x\r\n[common]\r\ndataver=1\r\n")
        << QStringList { "FLocalVer=1.1", "FServerPath=UPDATE/x", "FVerFile=Ver.INI",
               "FListFile=UPDATE.XML", "FExeName=", "FDatabase=main.dat", "FDataVer=1" };
    // Each key counts only in its own section, so VER under [COMMON] and DataVer under [UPDATE]
    // leave the defaults in place.
    QTest::newRow("keys in the wrong section ignored")
        << QByteArray("[COMMON]\r\nVER=9\r\n[UPDATE]\r\nDataVer=5\r\n") << defaults;
    // Bare LF line ends work like CRLF, the quotes around 1.4 are dropped, and $FF is hexadecimal
    // for 255.
    QTest::newRow("everything set, LF and quotes")
        << QByteArray("[UPDATE]\nVER=\"1.4\"\nLastUpdate=2024-01-01\nPATH=app\nFilever=v\n"
                      "FileXML=files\n[COMMON]\nExename=My App\nDatabase=m.db\nDataVer=$FF\n")
        << QStringList { "FLocalVer=1.4", "FServerPath=UPDATE/app", "FVerFile=v.INI",
               "FListFile=files.XML", "FExeName=My App", "FDatabase=m.db", "FDataVer=255" };
}

void TestUpdateConfig::readsKeysWithDefaults()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, expected);
    writeFile(m_ini, file);
    const UpdateConfig config(m_ini);
    ConfigValues values;
    values.FLocalVer = "stale"; // every value is set by read(), none is left from before
    values.FDataVer = 99;
    config.read(values);
    QCOMPARE(describe(values), expected);
}

void TestUpdateConfig::namesLeavingTheFolderAreUnreadable_data()
{
    QTest::addColumn<QByteArray>("file");
    // Each key is tried with every value, because all three names are bound by the same rule.
    for (const char* key : { "Filever", "FileXML", "Database" }) {
        // The test puts "[UPDATE]" and a VER line before this text, so Filever and FileXML already
        // stand in their section and only Database needs a header of its own.
        const QByteArray section = qstrcmp(key, "Database") == 0 ? "[COMMON]\r\n" : "";
        // The values cover names made of dots alone, also in the middle of a path, a path ending
        // in a separator, rooted and drive paths, network paths, and Windows device names. A
        // device name counts in either case, in a subfolder and with an extension.
        for (const char* value : { "..", "...", ".. ", ".", "../main", "sub/../../main",
                 "sub\\...\\main", "sub/", "\\main", "/etc/passwd", "C:main", "C:\\x", "data\\C:x",
                 "\\\\server\\share\\x", "//server/share/x", "\\\\?\\C:\\x", "NUL", "con.txt",
                 "data\\Com1", "lpt9.dat", "aux .x", "CONOUT$" }) {
            QTest::addRow("%s=%s", key, value) << (section + key + "=" + value + "\r\n");
        }
    }
}

// The names are joined to the temp and program folders: one that leads elsewhere, or names a
// device, is an unreadable configuration, and the values read before it stay as read.
void TestUpdateConfig::namesLeavingTheFolderAreUnreadable()
{
    QFETCH(QByteArray, file);
    writeFile(m_ini, "[UPDATE]\r\nVER=3.0\r\n" + file);
    const UpdateConfig config(m_ini);
    ConfigValues values;
    QVERIFY_THROWS_EXCEPTION(ProfileError, config.read(values));
    // VER is read before the name is refused, so it already holds the file's value.
    QCOMPARE(values.FLocalVer, QStringLiteral("3.0"));
    // Joins the three names for a single comparison. The refused one keeps its default too: a bad
    // value is never stored.
    QCOMPARE(values.FVerFile + values.FListFile + values.FDatabase,
        QStringLiteral("Ver.INIUPDATE.XMLmain.dat"));
}

void TestUpdateConfig::namesInSubfoldersAreRead_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("expected"); // FVerFile, FListFile, FDatabase
    const QByteArray common = "[COMMON]\r\nDatabase=";
    QTest::newRow("table in a subfolder, Windows separator") << common
            + "data\\main.dat\r\n" << QStringList { "Ver.INI", "UPDATE.XML", "data/main.dat" };
    QTest::newRow("table in a subfolder, slash") << common
            + "data/main.dat\r\n" << QStringList { "Ver.INI", "UPDATE.XML", "data/main.dat" };
    // Both separators may be mixed in one path; each backslash becomes a slash.
    QTest::newRow("table two folders down") << common + "a\\b/t.db\r\n"
                                            << QStringList { "Ver.INI", "UPDATE.XML", "a/b/t.db" };
    // Neither part consists of dots alone, so "data.old" and "..main..dat" pass as plain names.
    QTest::newRow("a name holding dots")
        << common + "data.old\\..main..dat\r\n"
        << QStringList { "Ver.INI", "UPDATE.XML", "data.old/..main..dat" };
    QTest::newRow("version file and list in subfolders")
        << QByteArray("[UPDATE]\r\nFilever=meta\\Ver\r\nFileXML=lists/UPDATE\r\n")
        << QStringList { "meta/Ver.INI", "lists/UPDATE.XML", "main.dat" };
    // Only a whole name counts as a device: CONFIG merely begins with CON, and nul2 is not NUL.
    QTest::newRow("a device name inside a longer name")
        << QByteArray("[UPDATE]\r\nFilever=CONFIG\r\nFileXML=nul2\r\n")
        << QStringList { "CONFIG.INI", "nul2.XML", "main.dat" };
    QTest::newRow("empty values") << QByteArray("[UPDATE]\r\nFilever=\r\nFileXML=\r\n") + common
            + "\r\n" << QStringList { ".INI", ".XML", "" };
}

// A relative path names a file in a subfolder of the folder it is joined to, as in the system
// this one replaces: either separator, kept as "/" (the separator of the server's paths too).
void TestUpdateConfig::namesInSubfoldersAreRead()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, expected);
    writeFile(m_ini, file);
    const UpdateConfig config(m_ini);
    ConfigValues values;
    config.read(values);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    QCOMPARE((QStringList { values.FVerFile, values.FListFile, values.FDatabase }), expected);
}

// The rule shown by these rows: read the whole text as a 32-bit integer, keep its low byte, and
// give 0 for anything that is not such a number.
void TestUpdateConfig::dataVerNumberRule_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected");

    QTest::newRow("empty") << "" << 0;
    QTest::newRow("0") << "0" << 0;
    QTest::newRow("1") << "1" << 1;
    QTest::newRow("255") << "255" << 255;
    QTest::newRow("256 wraps") << "256" << 0;
    QTest::newRow("512 wraps") << "512" << 0;
    // 257 is 0x101, so its low byte is 1. This shows wrapping, where the 0 from 256 or 512 could
    // also come from a rejected text.
    QTest::newRow("257") << "257" << 1;
    QTest::newRow("-1") << "-1" << 255;
    QTest::newRow("+5") << "+5" << 5;
    QTest::newRow("0x10") << "0x10" << 16;
    QTest::newRow("0X1f") << "0X1f" << 31;
    QTest::newRow("$10") << "$10" << 16;
    QTest::newRow("x10") << "x10" << 16;
    QTest::newRow("0x alone") << "0x" << 0;
    QTest::newRow("$ alone") << "$" << 0;
    // Hexadecimal may fill all 32 bits, so this is accepted as -1 and gives 255.
    QTest::newRow("$FFFFFFFF is -1") << "$FFFFFFFF" << 255;
    QTest::newRow("0x80000001") << "0x80000001" << 1;
    // Too large for 32 bits, so the text is rejected. Cutting it to the low byte would have given
    // 255.
    QTest::newRow("nine hex digits overflow") << "$1FFFFFFFF" << 0;
    // Also nine digits, but the value is only 0x11, or 17: the limit is on the value and not on
    // the number of digits.
    QTest::newRow("leading zeros do not overflow") << "$000000011" << 17;
    // A sign is accepted before decimal digits only; -16 cut to a byte would have been 240.
    QTest::newRow("signed hex") << "-$10" << 0;
    QTest::newRow("leading spaces") << "  12" << 12;
    // Only spaces are skipped at the start, a tab is not.
    QTest::newRow("leading tab") << "\t12" << 0;
    QTest::newRow("trailing space") << "12 " << 0;
    QTest::newRow("abc") << "abc" << 0;
    QTest::newRow("12abc") << "12abc" << 0;
    QTest::newRow("1.5") << "1.5" << 0;
    QTest::newRow("int32 max") << "2147483647" << 255;
    QTest::newRow("int32 min") << "-2147483648" << 0;
    QTest::newRow("beyond int32") << "2147483648" << 0;
    // Decimal text must fit a signed 32-bit integer. The same bits written as $FFFFFFFF give 255,
    // but here the result is 0.
    QTest::newRow("4294967295") << "4294967295" << 0;
    QTest::newRow("sign alone") << "-" << 0;
}

void TestUpdateConfig::dataVerNumberRule()
{
    QFETCH(QString, text);
    QFETCH(int, expected);
    // The cast gives both sides the same type, as QCOMPARE requires, and prints a number when they
    // differ.
    QCOMPARE(int(dataVerFromText(text)), expected);
}

void TestUpdateConfig::missingFileGivesDefaults()
{
    const UpdateConfig config(m_ini);
    // Constructing the object must not create the file, otherwise the read below would not be
    // tested against a missing one.
    QVERIFY(!QFile::exists(m_ini));
    ConfigValues values;
    config.read(values);
    // The expected side is a freshly constructed ConfigValues, so its own initial values and the
    // defaults of read() have to stay equal.
    QCOMPARE(describe(values), describe(ConfigValues()));
}

void TestUpdateConfig::writeBackChangesOnlyVersionAndDate()
{
#ifdef Q_OS_WIN
    QSKIP("the record file's folder is created by the POSIX record writer only");
#endif
    // The comment line, the blank line, the unrelated section and the CRLF line ends are there to
    // prove that the rest of the file survives byte for byte.
    const QByteArray before
        = "; updater settings\r\n[UPDATE]\r\nVER=1.0\r\nLastUpdate=2023-01-01\r\n"
          "PATH=2024\r\n\r\n[COMMON]\r\nExename=App\r\nDataVer=0\r\n[Other]\r\nx=1\r\n";
    writeFile(m_ini, before);
    UpdateConfig config(m_ini);
    config.writeBack("1.1", "2024-05-01", recordWriter());
    QCOMPARE(readFile(m_ini),
        QByteArray("; updater settings\r\n[UPDATE]\r\nVER=1.1\r\nLastUpdate=2024-05-01\r\n"
                   "PATH=2024\r\n\r\n[COMMON]\r\nExename=App\r\nDataVer=0\r\n[Other]\r\nx=1\r\n"));
    // A new record is a profile file like upconfig.ini, with its line breaks.
    QCOMPARE(
        readFile(m_record), QByteArray("[HKEY_LOCAL_MACHINE\\software\\KARVO]\r\nVer=1.1\r\n"));
    // The configuration object sees the new version too.
    ConfigValues values;
    // Reads through the same object that wrote, so a value kept from before the write would show
    // up as "1.0".
    config.read(values);
    QCOMPARE(values.FLocalVer, QStringLiteral("1.1"));
}

void TestUpdateConfig::writeBackAddsMissingKeysAndKeepsOtherRecords()
{
    // There is no [UPDATE] section, so the write-back has to append one, using the LF line ends of
    // this file.
    writeFile(m_ini, "[COMMON]\nExename=App\n");
    QVERIFY(QDir().mkpath(QFileInfo(m_record).absolutePath()));
    // The other program's section comes first and also holds a Ver, so a writer that matched the
    // value name without its section would change the wrong line.
    writeFile(m_record,
        "[HKEY_LOCAL_MACHINE\\software\\Other]\nVer=9\n"
        "[HKEY_LOCAL_MACHINE\\software\\KARVO]\nVer=1.0\nPath=C:\\x\n");
    UpdateConfig config(m_ini);
    config.writeBack("1.1", "2024-05-01", recordWriter());
    QCOMPARE(readFile(m_ini),
        QByteArray("[COMMON]\nExename=App\n[UPDATE]\nVER=1.1\nLastUpdate=2024-05-01\n"));
    QCOMPARE(readFile(m_record),
        QByteArray("[HKEY_LOCAL_MACHINE\\software\\Other]\nVer=9\n"
                   "[HKEY_LOCAL_MACHINE\\software\\KARVO]\nVer=1.1\nPath=C:\\x\n"));
}

void TestUpdateConfig::refusedWriteBackSkipsFlushAndRecord()
{
    const QByteArray before = "[UPDATE]\r\nVER=1.0\r\n";
    writeFile(m_ini, before);
    QVERIFY(QFile::setPermissions(m_ini, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    UpdateConfig config(m_ini);
    QVERIFY_THROWS_EXCEPTION(ProfileError, config.writeBack("1.1", "2024-05-01", recordWriter()));
    QCOMPARE(readFile(m_ini), before);
    // upconfig.ini is written before the record, so a refused write leaves no record of a version
    // that was not stored.
    QVERIFY(!QFile::exists(m_record));
}

void TestUpdateConfig::writeBackNeverCreatesTheFile()
{
    UpdateConfig config(m_ini);
    // Reading accepts a missing file and gives defaults, but writing to one is an error.
    QVERIFY_THROWS_EXCEPTION(ProfileError, config.writeBack("1.1", "2024-05-01", recordWriter()));
    QVERIFY(!QFile::exists(m_ini));
    QVERIFY(!QFile::exists(m_record));
}

void TestUpdateConfig::recordFailureAfterIniWritten()
{
    // The record's folder cannot be created: a file stands where it would go.
    writeFile(m_dir->filePath("blocker"), "not a folder");
    // Must be set before recordWriter() is called below, since the writer copies the path.
    m_record = m_dir->filePath("blocker/karvo/registry.ini");
    writeFile(m_ini, "[UPDATE]\r\nVER=1.0\r\n");
    UpdateConfig config(m_ini);
    QVERIFY_THROWS_EXCEPTION(Exception, config.writeBack("1.1", "2024-05-01", recordWriter()));
    // The failure comes after the file was written, and nothing is rolled back: VER stays at 1.1
    // and the missing LastUpdate line has been added.
    QCOMPARE(readFile(m_ini), QByteArray("[UPDATE]\r\nVER=1.1\r\nLastUpdate=2024-05-01\r\n"));
    QCOMPARE(readFile(m_dir->filePath("blocker")), QByteArray("not a folder"));
}

void TestUpdateConfig::recordFolderCreatedWhenMissing()
{
#ifdef Q_OS_WIN
    QSKIP("the record file's folder is created by the POSIX record writer only");
#endif
    // None of the folders var, lib and karvo exists here, so the writer has to create the whole
    // chain.
    const QString record = m_dir->filePath("var/lib/karvo/registry.ini");
    // The key path is passed without its root; the writer puts HKEY_LOCAL_MACHINE in front of it
    // in the section header.
    writeMachineRecordFile(record, "software\\KARVO", "Ver", "2.0");
    QCOMPARE(readFile(record), QByteArray("[HKEY_LOCAL_MACHINE\\software\\KARVO]\r\nVer=2.0\r\n"));
    // Hidden files are listed as well, so a leftover helper file with a leading dot would also
    // fail the test.
    QCOMPARE(QDir(m_dir->filePath("var/lib/karvo")).entryList(QDir::Files | QDir::Hidden),
        QStringList { "registry.ini" });
    // The system's record, which tests never write.
    QCOMPARE(QString::fromStdString(platform::machineRecordFile()),
        QStringLiteral("/var/lib/karvo/registry.ini"));
}

void TestUpdateConfig::recordMatchesNamesWithoutCase()
{
    QVERIFY(QDir().mkpath(QFileInfo(m_record).absolutePath()));
    // The section and the value name differ from the names passed below in case alone, so the
    // existing line must be updated and no second section added.
    writeFile(m_record, "; machine record\r\n[hkey_local_machine\\SOFTWARE\\karvo]\r\nVER=1.0\r\n");
    writeMachineRecordFile(m_record, "software\\KARVO", "Ver", "1.1");
    // The value's line keeps its name as written, as registry value names do.
    const QByteArray written
        = "; machine record\r\n[hkey_local_machine\\SOFTWARE\\karvo]\r\nVER=1.1\r\n";
    QCOMPARE(readFile(m_record), written);
    // A line break in the value would put "[x]" on a line of its own, where it would read as a new
    // section. The writer refuses such a value and leaves the file unchanged.
    QVERIFY_THROWS_EXCEPTION(
        Exception, writeMachineRecordFile(m_record, "software\\KARVO", "Ver", "1\n[x]"));
    QCOMPARE(readFile(m_record), written);
}

// Generates a main() with a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestUpdateConfig)
#include "tst_update_config.moc"
