// Tests of the release tools run as the built updtool: initdb, publish and list, and a release
// read back by the updater's own list reader and table.
#include "compat/qt_compat.h"
#include "fixtures/test_files.h"
#include "fixtures/updtool_run.h"
#include "io/file_list.h"
#include "io/version_table.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Every path below `dir`, relative, sorted.
QStringList tree(const QString& dir)
{
    // Hidden entries and folders are included, so a forgotten temporary file or folder shows up in
    // a comparison. The iterator promises no order, hence the sort. A folder that does not exist
    // gives an empty list, which publishRefuses relies on for its snapshot before the run.
    QStringList out;
    QDirIterator it(
        dir, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(dir).relativeFilePath(it.next());
    out.sort();
    return out;
}

} // namespace

// Each test, and each data row, works in a new temporary folder: init makes it with an empty src
// inside, publish writes to out beside it. Nothing carries over from one run to the next, so rows
// may use the same file names and versions.
class TestUpdtoolRelease : public QObject {
    Q_OBJECT

private slots:
    void init();
    void publishThenList();
    void publishDefaults();
    void publishRefuses_data();
    void publishRefuses();
    void listNullsAndConversionFailures();
    void listFailures_data();
    void listFailures();
    void initdb();
    void initdbRefuses();

private:
    // Empty until init has run; path() reads through it and so may be used only from a test or
    // from init after the assignment.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString path(const QString& relative) const { return m_dir->filePath(relative); }
};

void TestUpdtoolRelease::init()
{
    // Qt Test calls init before every test function and every data row. Assigning the new folder
    // destroys the previous object, which deletes the old folder with its contents.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir().mkpath(path(QStringLiteral("src"))));
}

void TestUpdtoolRelease::publishThenList()
{
    // Two different times in the past, so a date taken from the wrong file or from the clock would
    // be noticed.
    const QDateTime t1(QDate(2024, 5, 1), QTime(10, 20, 30));
    const QDateTime t2(QDate(1999, 12, 31), QTime(23, 59, 58));
    const QByteArray big(300000, 'b');
    writeFile(path(QStringLiteral("src/app.exe")), "MZ program", t1);
    // This name tests several things at once: characters outside ASCII, blanks, an ampersand, a
    // hash sign and the single quote, which also delimits the attributes in the list.
    writeFile(path(QString::fromUtf8("src/数据 & 'q' #1.dat")), big, t2);
    writeFile(path(QStringLiteral("src/empty.txt")), "", t1);

    // Every optional name and value is set here, so no default can hide a mistake; publishDefaults
    // covers the defaults. The date uses the `--date=` form and the others use two arguments. The
    // names are given without extension, and the files become Ver2.INI and files.XML.
    const UpdtoolRun r = runUpdtool({ "publish", path(QStringLiteral("src")),
        path(QStringLiteral("out")), "--version", "2.10", "--date=2024-05-02", "--path", "rel/2.10",
        "--ver-name", "Ver2", "--list-name", "files" });
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.errText().isEmpty(),
        qPrintable(r.errText())); // no progress drawn when stderr is no terminal

    const QString rel = path(QStringLiteral("out/UPDATE/rel/2.10"));
    // The whole tree is compared, so any leftover of the run would fail the test. The sort goes by
    // character code: upper-case Ver2.INI comes before app.exe, and the Chinese name comes last.
    QCOMPARE(tree(path(QStringLiteral("out"))),
        (QStringList { "UPDATE", "UPDATE/rel", "UPDATE/rel/2.10", "UPDATE/rel/2.10/Ver2.INI",
            "UPDATE/rel/2.10/app.exe", "UPDATE/rel/2.10/empty.txt", "UPDATE/rel/2.10/files.XML",
            QString::fromUtf8("UPDATE/rel/2.10/数据 & 'q' #1.dat") }));
    // Compared byte for byte, CRLF line ends included. A release published without signing has
    // these three lines and no more.
    QCOMPARE(readFile(rel + QStringLiteral("/Ver2.INI")),
        QByteArray("[COMM]\r\nVER=2.10\r\nLastUpdate=2024-05-02\r\n"));
    QCOMPARE(readFile(rel + QStringLiteral("/app.exe")), QByteArray("MZ program"));
    QCOMPARE(readFile(rel + QString::fromUtf8("/数据 & 'q' #1.dat")), big);

    // Written the way ADO writes: UTF-8 without BOM or declaration, the four namespaces.
    const QByteArray xml = readFile(rel + QStringLiteral("/files.XML"));
    QVERIFY(xml.startsWith("<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882'\r\n"
                           "\txmlns:dt='uuid:C2F41010-65B3-11d1-A29F-00AA00C14882'\r\n"
                           "\txmlns:rs='urn:schemas-microsoft-com:rowset'\r\n"
                           "\txmlns:z='#RowsetSchema'>\r\n"));
    QVERIFY(xml.contains("dt:type='int'"));
    QVERIFY(xml.contains("dt:type='dateTime' rs:dbtype='variantdate'"));
    // Ampersand and quote are written as numeric references. A bare quote would end the attribute,
    // and a bare ampersand would make the XML invalid.
    QVERIFY(xml.contains("filename='数据 &#x26; &#x27;q&#x27; #1.dat'"));

    // Reading the list back with the tool undoes the escaping. The sizes are byte counts: 10 for
    // the text `MZ program`, 0 for the empty file, which is listed like any other.
    const UpdtoolRun list = runUpdtool({ "list", rel + QStringLiteral("/files.XML") });
    QCOMPARE(list.exitCode, 0);
    QCOMPARE(list.outText(),
        QString::fromUtf8("filename\tver\tfilesize\tcreatedate\n"
                          "app.exe\t2.10\t10\t2024-05-01T10:20:30\n"
                          "empty.txt\t2.10\t0\t2024-05-01T10:20:30\n"
                          "数据 & 'q' #1.dat\t2.10\t300000\t1999-12-31T23:59:58\n"));
    QVERIFY(list.errText().isEmpty());

    // The updater's reader takes it with the types it declares.
    FileList files;
    files.LoadFromFile(rel + QStringLiteral("/files.XML"));
    QCOMPARE(files.RecordCount(), 3);
    // After loading, the reader stands on the first record, so two steps lead to the third, the
    // file with the Chinese name.
    files.Next();
    files.Next();
    QCOMPARE(files.FieldByName(QStringLiteral("filesize")).AsInteger(), 300000);
    // The file's time was set in local time, and the list holds the same digits without a zone.
    // The reader returns those digits marked as UTC, so they are compared as such and not
    // converted; a conversion would shift them on machines in other zones.
    QCOMPARE(files.FieldByName(QStringLiteral("createdate")).AsDateTime(),
        QDateTime(QDate(1999, 12, 31), QTime(23, 59, 58), Qt::UTC));
}

void TestUpdtoolRelease::publishDefaults()
{
    writeFile(path(QStringLiteral("src/a.dll")), "a");
    const UpdtoolRun r = runUpdtool({ "publish", path(QStringLiteral("src")),
        path(QStringLiteral("out")), "--version", "1.0" });
    QCOMPARE(r.exitCode, 0);
    // P is the version; the names are the updater's defaults; the date is today's.
    QCOMPARE(readFile(path(QStringLiteral("out/UPDATE/1.0/Ver.INI"))),
        QByteArray("[COMM]\r\nVER=1.0\r\nLastUpdate=")
            + QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")).toLatin1() + "\r\n");
    QVERIFY(QFile::exists(path(QStringLiteral("out/UPDATE/1.0/UPDATE.XML"))));
    // A second version goes beside the first.
    QCOMPARE(runUpdtool({ "publish", path(QStringLiteral("src")), path(QStringLiteral("out")),
                            "--version", "1.1" })
                 .exitCode,
        0);
    // Hidden folders are listed too, so a staging folder left in UPDATE by either run would fail
    // this comparison.
    QCOMPARE(QDir(path(QStringLiteral("out/UPDATE")))
                 .entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden),
        (QStringList { "1.0", "1.1" }));
}

// Exit code 1 stands for input the tool looked at and refused, 2 for a command line it could not
// accept. The message column is a part of the error text, not the whole of it.
void TestUpdtoolRelease::publishRefuses_data()
{
    QTest::addColumn<QStringList>("files"); // created in src ("dir/" makes a folder)
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");

    // `ok` and `v` are a harmless file and the shortest valid options. A row uses one of them for
    // the side it does not test, so the refusal comes from the other side.
    const QStringList ok { "a.exe" };
    const QStringList v { "--version", "1.0" };
    QTest::newRow("subfolder") << QStringList { "a.exe", "lib/" } << v << 1
                               << "holds the folder 'lib'";
    // On the file systems of Unix a backslash is an ordinary character, so this is one file in src
    // and not a file in a folder. On Windows the same name would be a path.
    QTest::newRow("backslash in a name") << QStringList { "sub\\a.dll" } << v << 1 << "backslash";
    QTest::newRow("leading backslash")
        << QStringList { "\\a.dll" } << v << 1 << "the updater refuses it";
    QTest::newRow("drive colon") << QStringList { "c:a.dll" } << v << 1 << "the updater refuses it";
    QTest::newRow("dots only") << QStringList { "..." } << v << 1 << "the updater refuses it";
    QTest::newRow("Windows character") << QStringList { "a?.dll" } << v << 1 << "'?'";
    // Windows reserves device names in any letter case and also with an extension, so nul.txt is
    // as unusable there as COM1.
    QTest::newRow("device name") << QStringList { "nul.txt" } << v << 1 << "device";
    QTest::newRow("device name without extension") << QStringList { "a.exe", "COM1" } << v << 1
                                                   << "'COM1' cannot be published: the updater "
                                                      "refuses it: it names a device";
    // main.dat is the table's name when --database is not given. A published file of that name
    // would take the place of the table on the user's machine.
    QTest::newRow("the table's file")
        << QStringList { "a.exe", "main.dat" } << v << 1
        << "'main.dat' cannot be published: the updater refuses it: it is the local table's file";
    // SQLite keeps its log in a file named after the database with -wal added. The comparison
    // ignores letter case, as Windows file names do.
    QTest::newRow("a file SQLite keeps beside the table, in another case")
        << QStringList { "MAIN.DAT-wal" } << v << 1 << "'MAIN.DAT-wal' cannot be published";
    // The name is built from the table's file, .sqlite and the journal's ending, and each part has
    // to be recognised for the refusal.
    QTest::newRow("the companion of a table of another engine")
        << QStringList { "main.dat.sqlite-journal" } << v << 1
        << "'main.dat.sqlite-journal' cannot be published: the updater refuses it: it is the "
           "local table's file";
    // The protected name follows the option: local.db is refused only because the table is said to
    // be there.
    QTest::newRow("the table named by --database")
        << QStringList { "local.db" }
        << QStringList { "--version", "1.0", "--database", "local.db" } << 1
        << "'local.db' cannot be published";
    // Here the published file is fine and the table's own path is at fault. The backslash counts
    // as a separator, though the test runs where it is an ordinary character.
    QTest::newRow("a table outside the program folder")
        << ok << QStringList { "--version", "1.0", "--database", "..\\main.dat" } << 1
        << "the table's file '..\\main.dat' cannot be used: it leads outside";
    QTest::newRow("trailing dot") << QStringList { "a." } << v << 1 << "trailing dot";
    // Both files can exist in src only on a file system that tells case apart; on Windows the
    // second would overwrite the first.
    QTest::newRow("names differing in case")
        << QStringList { "A.dll", "a.DLL" } << v << 1 << "differ only in letter case";
    // The default names are Ver.INI and UPDATE.XML. This row and the next use lower case to show
    // that the clash is found whatever the case.
    QTest::newRow("the version file's name")
        << QStringList { "ver.ini" } << v << 1 << "name of the version file";
    QTest::newRow("the list's name")
        << QStringList { "update.xml" } << v << 1 << "name of the version file or the file list";
    QTest::newRow("version the updater cannot compare")
        << ok << QStringList { "--version", "1.x" } << 1 << "cannot compare";
    QTest::newRow("version beyond 32 bits")
        << ok << QStringList { "--version", "99999.99999" } << 1 << "cannot compare";
    QTest::newRow("bad date") << ok << QStringList { "--version", "1.0", "--date", "2024-13-01" }
                              << 1 << "not a date";
    // The path is joined below UPDATE, and a step upwards would put the release beside that
    // folder.
    QTest::newRow("path leaving UPDATE")
        << ok << QStringList { "--version", "1.0", "--path", "../x" } << 1 << "cannot be used";
    QTest::newRow("list name with a folder")
        << ok << QStringList { "--version", "1.0", "--list-name", "a/b" } << 1 << "cannot be used";
    QTest::newRow("no version") << ok << QStringList {} << 2 << "--version is required";
    QTest::newRow("unknown option")
        << ok << QStringList { "--version", "1", "--force" } << 2 << "unknown option --force";
    // `@exists` is a mark for the test and not a file name: it asks for a release folder to be
    // there before the run.
    QTest::newRow("release folder exists")
        << QStringList { "a.exe", "@exists" } << v << 1 << "exists already";
}

void TestUpdtoolRelease::publishRefuses()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, options);
    QFETCH(int, code);
    QFETCH(QString, message);
    bool exists = false;
    // Builds src from the row: a name ending in a slash becomes a folder, the mark sets the flag,
    // and anything else becomes a file with one byte in it.
    for (const QString& f : files) {
        if (f == QLatin1String("@exists"))
            exists = true;
        else if (f.endsWith(QLatin1Char('/')))
            QVERIFY(QDir().mkpath(path(QStringLiteral("src/") + f)));
        else
            writeFile(path(QStringLiteral("src/") + f), "x");
    }
    if (exists) {
        // The folder matches version 1.0 of the `v` options. The file inside lets the test see
        // whether the older release was touched.
        QVERIFY(QDir().mkpath(path(QStringLiteral("out/UPDATE/1.0"))));
        writeFile(path(QStringLiteral("out/UPDATE/1.0/keep.txt")), "old release");
    }
    // Taken before the run, since out may or may not exist by then; a missing out gives an empty
    // list.
    const QStringList before = tree(path(QStringLiteral("out")));
    const UpdtoolRun r = runUpdtool(
        QStringList { "publish", path(QStringLiteral("src")), path(QStringLiteral("out")) }
        + options);
    QCOMPARE(r.exitCode, code);
    QVERIFY2(r.errText().contains(message), qPrintable(r.errText()));
    QVERIFY(r.outText().isEmpty());
    // Nothing half-written: no release, no staging folder.
    const QStringList after = tree(path(QStringLiteral("out")));
    // One difference is accepted: when out was empty or missing, the bare UPDATE folder may
    // remain. A release folder or a hidden entry below it fails the test.
    QVERIFY2(after == before || (before.isEmpty() && after == QStringList { "UPDATE" }),
        qPrintable(after.join(QLatin1Char(' '))));
    if (exists)
        QCOMPARE(
            readFile(path(QStringLiteral("out/UPDATE/1.0/keep.txt"))), QByteArray("old release"));
}

void TestUpdtoolRelease::listNullsAndConversionFailures()
{
    // The schema declares the four fields without types, so all values arrive as text and have to
    // be converted when they are printed.
    const QByteArray head = "<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882' "
                            "xmlns:dt='uuid:C2F41010-65B3-11d1-A29F-00AA00C14882' "
                            "xmlns:rs='urn:schemas-microsoft-com:rowset' "
                            "xmlns:z='#RowsetSchema'><s:Schema id='RowsetSchema'>"
                            "<s:ElementType name='row'><s:AttributeType name='filename'/>"
                            "<s:AttributeType name='ver'/><s:AttributeType name='filesize'/>"
                            "<s:AttributeType name='createdate'/></s:ElementType></s:Schema>";
    // The first row holds a tab, written as a reference because XML turns a bare tab in an
    // attribute into a blank, and a time with a fraction. The second leaves out three fields. The
    // third has a size that is no number, and the fourth must not be reached.
    writeFile(path(QStringLiteral("l.XML")),
        head
            + "<rs:data><z:row filename='a&#9;b' ver='1' filesize='7' "
              "createdate='2024-05-01 10:20:30.500'/>"
              "<z:row filename='n'/>"
              "<z:row filename='bad' ver='2' filesize='12 KB' createdate='2024-05-01'/>"
              "<z:row filename='never' ver='3' filesize='1'/></rs:data></xml>");
    const UpdtoolRun r = runUpdtool({ "list", path(QStringLiteral("l.XML")) });
    QCOMPARE(r.exitCode, 1);
    // Rows are printed until one fails. The tab appears as backslash and t, so it cannot be taken
    // for a column separator, and the half second is dropped. Absent fields are empty cells: n is
    // followed by its three separators.
    QCOMPARE(r.outText(),
        QStringLiteral("filename\tver\tfilesize\tcreatedate\n"
                       "a\\tb\t1\t7\t2024-05-01T10:20:30\n"
                       "n\t\t\t\n"));
    // Records are counted from 1, so the row named bad is number 3. It leaves no partial line
    // behind, although its first two fields could be converted.
    QCOMPARE(r.errText(),
        QStringLiteral("updtool list: file list record 3, field 'filesize': "
                       "'12 KB' is not an integer\n"));
}

void TestUpdtoolRelease::listFailures_data()
{
    QTest::addColumn<QByteArray>("content"); // empty: no file
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("no file") << QByteArray() << QStringList {} << 1 << "does not exist";
    QTest::newRow("not a recordset") << QByteArray("<html/>") << QStringList {} << 1 << "not <xml>";
    // The recordset is well formed and holds no rows, so the missing field has to be found from
    // the schema alone.
    QTest::newRow("a field missing")
        << QByteArray("<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882' "
                      "xmlns:rs='urn:schemas-microsoft-com:rowset' xmlns:z='#RowsetSchema'>"
                      "<s:Schema id='RowsetSchema'><s:ElementType name='row'>"
                      "<s:AttributeType name='filename'/><s:AttributeType name='ver'/>"
                      "<s:AttributeType name='filesize'/></s:ElementType></s:Schema>"
                      "<rs:data/></xml>")
        << QStringList {} << 1 << "no field 'createdate'";
    // The content is no XML, yet the message is about the arguments: their number is checked
    // before a file is read.
    QTest::newRow("two files") << QByteArray("x") << QStringList { "second" } << 2
                               << "expects one FILE.XML";
}

void TestUpdtoolRelease::listFailures()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, message);
    const QString file = path(QStringLiteral("UPDATE.XML"));
    if (!content.isEmpty())
        writeFile(file, content);
    const UpdtoolRun r = runUpdtool(QStringList { "list", file } + args);
    QCOMPARE(r.exitCode, code);
    QVERIFY2(r.errText().contains(message), qPrintable(r.errText()));
    // The heading line is missing too, so a failed list leaves standard output empty.
    QVERIFY(r.outText().isEmpty());
}

// The tool makes the database in its own process, and VersionTable then uses it in this one. That
// checks the schema as the updater sees it.
void TestUpdtoolRelease::initdb()
{
    const QString db = path(QStringLiteral("main.dat"));
    const UpdtoolRun r = runUpdtool({ "initdb", db });
    QCOMPARE(r.exitCode, 0);
    // Compares the exact list of files, hidden ones included, so no journal or temporary file may
    // stay beside the new database.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden), QStringList { "main.dat" });

    // The updater opens it and records files in it.
    VersionTable table;
    QVERIFY(table.open(db));
    QCOMPARE(table.columnNames(), (QStringList { "filename", "ver", "filesize", "createdate" }));
    QCOMPARE(table.recordCount(), 0);
    QVERIFY(!table.Locate(QStringLiteral("a.exe")));
    // Append starts a new record, SetField fills it and Post stores it. The fields are set in
    // another order than the columns, since they are found by name.
    table.Append();
    table.SetField(QStringLiteral("filename"), QStringLiteral("a.exe"));
    table.SetField(QStringLiteral("filesize"), 10);
    table.SetField(QStringLiteral("ver"), QStringLiteral("1.0"));
    table.SetField(
        QStringLiteral("createdate"), QDateTime(QDate(2024, 5, 1), QTime(10, 20, 30), Qt::UTC));
    table.Post();
    // filesize is a 32-bit number.
    table.Append();
    table.SetField(QStringLiteral("filename"), QStringLiteral("huge"));
    // 1 << 31 is 2147483648, one more than the largest signed 32-bit number. The 1 is widened
    // first, because the shift would not fit in an int.
    table.SetField(QStringLiteral("filesize"), qint64(1) << 31);
    // SetField takes the value without complaint; the range is enforced when the record is stored.
    QVERIFY_THROWS_EXCEPTION(TableError, table.Post());
    table.close();

    // A second object reads the file afresh after the first is closed, so what it finds was really
    // stored. One record is expected: the refused one must leave no trace.
    VersionTable again;
    QVERIFY(again.open(db));
    QCOMPARE(again.recordCount(), 1);
    QVERIFY(again.Locate(QStringLiteral("a.exe")));
    // Read as text, the time has a blank between date and time, unlike the T that the list command
    // prints.
    QCOMPARE(
        again.FieldAsString(QStringLiteral("createdate")), QStringLiteral("2024-05-01 10:20:30"));
}

void TestUpdtoolRelease::initdbRefuses()
{
    const QString db = path(QStringLiteral("main.dat"));
    // The file is no database at all; that it exists is enough for the refusal, and its content
    // must stay as it was.
    writeFile(db, "the installed table");
    UpdtoolRun r = runUpdtool({ "initdb", db });
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.errText().contains(QLatin1String("already exists")), qPrintable(r.errText()));
    QCOMPARE(readFile(db), QByteArray("the installed table"));

    // Missing folders are reported and not created.
    r = runUpdtool({ "initdb", path(QStringLiteral("no/such/folder/main.dat")) });
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.errText().contains(QLatin1String("folder does not exist")), qPrintable(r.errText()));

    QCOMPARE(runUpdtool({ "initdb" }).exitCode, 2);
    // After all three failures the folder still holds only the file written at the start.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden), QStringList { "main.dat" });
}

QTEST_GUILESS_MAIN(TestUpdtoolRelease)
#include "tst_updtool_release.moc"
