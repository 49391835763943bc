// Tests of the version table against real SQLite files: opening, lookups, writes that reach the
// file at once or wait for a held commit, and the settling of a change that failed.
#include "compat/qt_compat.h"
#include "fixtures/sqlite_db.h"
#include "fixtures/test_skip.h"
#include "io/version_table.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <sqlite3.h>

// Drives VersionTable through its public calls and then reads the same file through SqliteDb, a
// second connection, so the tests see what reached the disk and not just what the table object
// reports. A typical test builds main.dat with makeDb in the folder that init made, opens it,
// picks a record with Locate or starts one with Append, assigns columns with SetField and stores
// them with Post. A change that Post could not store stays pending, and the next Locate must
// settle it before it searches. After holdCommits, posted records wait for commitHeld, and close
// drops them.
class TestVersionTable : public QObject {
    Q_OBJECT

private slots:
    void init();
    void openFailures_data();
    void openFailures();
    void lookupOnATableNeverOpened();
    void closeEndsLookups();
    void locate_data();
    void locate();
    void editWritesOnlyTheAssignedColumns();
    void appendTakesTheDefaults();
    void sameNameTwiceInTheList();
    void failedPostIsSettledAtTheNextLookup();
    void settlingThatFailsAgainFailsTheLookup();
    void failedAssignment_data();
    void failedAssignment();
    void ruleOfTheTableViolated();
    void readOnlyFile();
    void misuse();
    void columnsByAnyCase();
    void nothingLeftBesideTheFile();
    void indexFollowsAppendsAndRenames();
    void heldRecordsWaitForTheCommit();
    void failedCommitDropsTheHeldRecords();
    void heldRecordsRolledBackBySqlite();
    void createDatabaseMakesAnEmptyTable();
    void createDatabaseWithRowsIsWholeOrNothing();

private:
    // The SQL in extraSql runs after the table is created, so it can add columns, rows or
    // triggers; pass another create text to replace the usual table.
    QString makeDb(const QByteArray& extraSql = QByteArray(), const char* create = kUpdatesTable);
    // Owns the folder of the current test; replacing or destroying it deletes the folder with its
    // files.
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Qt Test calls this before each test function and each data row, so no row sees a file left by an
// earlier one.
void TestVersionTable::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
}

QString TestVersionTable::makeDb(const QByteArray& extraSql, const char* create)
{
    // The name is fixed, so a test calls this once; tests that must control how the file comes to
    // be build the same path themselves.
    const QString path = m_dir->filePath(QStringLiteral("main.dat"));
    SqliteDb db(path);
    db.exec(create);
    if (!extraSql.isEmpty())
        db.exec(extraSql.constData());
    return path;
}

void TestVersionTable::openFailures_data()
{
    QTest::addColumn<QString>("setup");
    // What isConnected must say after open has failed: true where SQLite could read the file as a
    // database but found no usable updates table in it.
    QTest::addColumn<bool>("connected");

    QTest::newRow("no file") << "none" << false;
    QTest::newRow("a folder") << "folder" << false;
    QTest::newRow("not a database") << "text" << false;
    QTest::newRow("database without the table") << "notable" << true;
    // SQLite takes a file of zero length for a valid database with no tables, hence true here and
    // false for the text file.
    QTest::newRow("empty file: a database without the table") << "empty" << true;
    QTest::newRow("a view has no rows to write back to") << "view" << true;
    // A key column exists here, yet the table is refused, because its rows have no rowid to
    // address them by.
    QTest::newRow("a table without rowid") << "withoutrowid" << true;
}

void TestVersionTable::openFailures()
{
    QFETCH(QString, setup);
    QFETCH(bool, connected);
    const QString path = m_dir->filePath(QStringLiteral("main.dat"));
    // Stays empty for the missing file and the folder, which have no bytes to compare.
    QByteArray before;
    if (setup == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(path));
    } else if (setup == QLatin1String("text") || setup == QLatin1String("empty")) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The literal has a zero byte in the middle, so its length of 34 is given explicitly;
        // without it the text would end after 15 characters. Repeated 200 times it makes 6800
        // bytes, well beyond the 100 bytes of an SQLite header. The "empty" setup writes nothing.
        if (setup == QLatin1String("text"))
            f.write(QByteArray("Standard Jet DB\0 not SQLite at all", 34).repeated(200));
        f.close();
    } else if (setup == QLatin1String("notable")) {
        SqliteDb(path).exec("CREATE TABLE other (x)");
    } else if (setup == QLatin1String("view")) {
        SqliteDb db(path);
        db.exec("CREATE TABLE t (filename TEXT, ver TEXT)");
        db.exec("CREATE VIEW updates AS SELECT * FROM t");
    } else if (setup == QLatin1String("withoutrowid")) {
        SqliteDb(path).exec(
            "CREATE TABLE updates (filename TEXT PRIMARY KEY, ver TEXT) WITHOUT ROWID");
    }
    // The bytes are taken before open is called, so the comparison at the end shows any write made
    // by opening or closing.
    if (QFileInfo(path).isFile()) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        before = f.readAll();
    }

    VersionTable table;
    QCOMPARE(table.open(path), false); // silent: no exception
    QCOMPARE(table.isConnected(), connected);
    QCOMPARE(table.isOpen(), false);
    // A connection alone is not enough: the lookup must throw also in the rows where isConnected
    // is true.
    QVERIFY_THROWS_EXCEPTION(TableError, table.Locate(QStringLiteral("a.exe")));
    // Closing after a failed open must be harmless, whether or not a connection was made.
    table.close();

    // Opening never creates or changes anything.
    if (setup == QLatin1String("none")) {
        // SQLite's plain open call creates a missing file, so this would catch an open that lets
        // it do so.
        QVERIFY(!QFile::exists(path));
    } else if (QFileInfo(path).isFile()) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before);
    }
}

void TestVersionTable::lookupOnATableNeverOpened()
{
    VersionTable table;
    // The try block stands in for the exception macro because the message is checked too; QFAIL
    // reports the case in which nothing is thrown.
    try {
        table.Locate(QStringLiteral("a.exe"));
        QFAIL("a lookup on a closed table worked");
    } catch (const TableError& e) {
        QVERIFY(QString::fromUtf8(e.what()).contains(QLatin1String("not open")));
    }
    QVERIFY_THROWS_EXCEPTION(TableError, table.FieldAsString(QStringLiteral("ver")));
    QVERIFY_THROWS_EXCEPTION(TableError, table.Append());
}

void TestVersionTable::closeEndsLookups()
{
    // The values follow the column order filename, ver, filesize, createdate.
    const QString path = makeDb("INSERT INTO updates VALUES ('a.exe', '1.0', 1, NULL)");
    VersionTable table;
    QVERIFY(table.open(path));
    QVERIFY(table.isConnected());
    QVERIFY(table.Locate(QStringLiteral("a.exe")));
    table.Edit();
    table.SetField(QStringLiteral("ver"), QStringLiteral("9.9"));
    table.close(); // a confirmed leave: the change is dropped, not stored
    QVERIFY(!table.isConnected());
    QVERIFY_THROWS_EXCEPTION(TableError, table.Locate(QStringLiteral("a.exe")));
    // If close had stored the unposted edit, this would read 9.9.
    QCOMPARE(SqliteDb(path).rows("SELECT ver FROM updates"), QStringList { "1.0" });
}

void TestVersionTable::locate_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("ver"); // empty: not found

    // The rows with rowid 9 and 2 both carry this name; the lower rowid wins, although row 9 is
    // inserted first.
    QTest::newRow("first of several, in table order") << "a.exe"
                                                      << "2";
    QTest::newRow("letter case counts") << "A.exe"
                                        << "";
    QTest::newRow("other case present") << "A.EXE"
                                        << "3";
    QTest::newRow("no partial match") << "a"
                                      << "";
    QTest::newRow("trailing blank counts") << "a.exe "
                                           << "4";
    // Row 5 has a NULL name, and an empty search text must not be taken as equal to it.
    QTest::newRow("NULL names match nothing") << ""
                                              << "";
    // The word stands for a null QString, which the test puts in its place; the row above passes
    // an empty but non-null one.
    QTest::newRow("empty name") << "empty"
                                << "";
    QTest::newRow("Chinese name") << QString::fromUtf8("数据\\配置.ini") << "6";
    // The row is inserted with the bare number 123 and must still be found by its text.
    QTest::newRow("stored as a number") << "123"
                                        << "7";
}

void TestVersionTable::locate()
{
    QFETCH(QString, name);
    QFETCH(QString, ver);
    // Table order is rowid order, whatever order the rows were inserted in.
    const QString path = makeDb("INSERT INTO updates (rowid, filename, ver) VALUES "
                                "(9, 'a.exe', '9'), (2, 'a.exe', '2'), (3, 'A.EXE', '3'), "
                                "(4, 'a.exe ', '4'), (5, NULL, '5'), "
                                "(6, '数据\\配置.ini', '6'), (7, 123, '7'), (1, 'b.exe', '1')");
    VersionTable table;
    QVERIFY(table.open(path));
    // Rows with a NULL name or a repeated name count as well.
    QCOMPARE(table.recordCount(), 8);
    // Gives the table a known current record, ver 1, so that the last check can tell whether a
    // failed lookup moved it.
    QVERIFY(table.Locate(QStringLiteral("b.exe")));
    const bool found = table.Locate(name == QLatin1String("empty") ? QString() : name);
    QCOMPARE(found, !ver.isEmpty());
    // A lookup that finds nothing leaves the current record where it was.
    QCOMPARE(table.FieldAsString(QStringLiteral("ver")), found ? ver : QStringLiteral("1"));
}

void TestVersionTable::editWritesOnlyTheAssignedColumns()
{
    // The value 'mine' differs from the column default, so an update that reset or rewrote
    // unassigned columns would show. The row of other.dll shows whether the update touched more
    // than the current record.
    const QString path
        = makeDb("ALTER TABLE updates ADD COLUMN note TEXT DEFAULT 'dflt';"
                 "INSERT INTO updates VALUES ('other.dll', '1.0', 5, '2020-01-01 00:00:00', 'o');"
                 "INSERT INTO updates VALUES ('a.exe', '1.2', 10, '2020-01-02 00:00:00', 'mine')");
    VersionTable table;
    QVERIFY(table.open(path));
    QVERIFY(table.Locate(QStringLiteral("a.exe")));
    QCOMPARE(table.FieldAsString(QStringLiteral("ver")), QStringLiteral("1.2"));
    table.Edit();
    table.SetField(QStringLiteral("ver"), QStringLiteral("1.3"));
    table.SetField(QStringLiteral("filesize"), qint32(2048));
    // No milliseconds are set, and the stored text then has no fraction; appendTakesTheDefaults
    // covers a time that has them.
    table.SetField(
        QStringLiteral("createdate"), QDateTime(QDate(2024, 5, 1), QTime(10, 20, 30), Qt::UTC));
    table.Post();
    // On disk at once, as another connection sees it, with the types other tools expect.
    SqliteDb db(path);
    QCOMPARE(db.rows("SELECT filename, ver, filesize, typeof(filesize), createdate, note "
                     "FROM updates ORDER BY rowid"),
        (QStringList { "other.dll|1.0|5|integer|2020-01-01 00:00:00|o",
            "a.exe|1.3|2048|integer|2024-05-01 10:20:30|mine" }));
    // SQLite's own datetime function returns NULL for text it cannot parse, so this proves that
    // the stored form is one it understands.
    QCOMPARE(db.rows("SELECT datetime(createdate) FROM updates WHERE filename='a.exe'"),
        QStringList { "2024-05-01 10:20:30" });
    // The current record shows the new value after Post without another Locate.
    QCOMPARE(table.FieldAsString(QStringLiteral("ver")), QStringLiteral("1.3"));
    QVERIFY(!table.hasPendingChange());
}

void TestVersionTable::appendTakesTheDefaults()
{
    // The column stamp has no default, so it must end up NULL, while note and flags get theirs
    // from the database.
    const QString path = makeDb("ALTER TABLE updates ADD COLUMN note TEXT DEFAULT 'dflt';"
                                "ALTER TABLE updates ADD COLUMN flags INTEGER DEFAULT 7;"
                                "ALTER TABLE updates ADD COLUMN stamp TEXT;");
    VersionTable table;
    QVERIFY(table.open(path));
    QVERIFY(!table.Locate(QString::fromUtf8("新文件.dll")));
    table.Append();
    table.SetField(QStringLiteral("filename"), QString::fromUtf8("新文件.dll"));
    // A negative size is stored as it is.
    table.SetField(QStringLiteral("filesize"), qint32(-1));
    table.SetField(QStringLiteral("ver"), QStringLiteral("2.0"));
    // The 250 milliseconds must appear as .250 in the stored text.
    table.SetField(QStringLiteral("createdate"),
        QDateTime(QDate(2024, 5, 1), QTime(10, 20, 30, 250), Qt::UTC));
    table.Post();
    QCOMPARE(SqliteDb(path).rows("SELECT * FROM updates"),
        QStringList { QString::fromUtf8("新文件.dll|2.0|-1|2024-05-01 10:20:30.250|dflt|7|NULL") });
    // This column was never assigned: after Post the current record also holds what the database
    // filled in.
    QCOMPARE(table.FieldAsString(QStringLiteral("note")), QStringLiteral("dflt"));
    QVERIFY(table.Locate(QString::fromUtf8("新文件.dll")));
    QCOMPARE(table.recordCount(), 1);

    // An invalid date-time stores NULL.
    table.Append();
    table.SetField(QStringLiteral("filename"), QStringLiteral("n"));
    table.SetField(QStringLiteral("createdate"), QDateTime());
    table.Post();
    // The NULL here was assigned, while flags was left out and so took its default 7.
    QCOMPARE(SqliteDb(path).rows("SELECT createdate, flags FROM updates WHERE filename='n'"),
        QStringList { "NULL|7" });
}

void TestVersionTable::sameNameTwiceInTheList()
{
    // The walk over a list that names a file twice: the first is appended and stored before the
    // second is looked up, so the second finds it.
    const QString path = makeDb();
    VersionTable table;
    QVERIFY(table.open(path));
    QVERIFY(!table.Locate(QStringLiteral("dup.dll")));
    table.Append();
    table.SetField(QStringLiteral("filename"), QStringLiteral("dup.dll"));
    table.SetField(QStringLiteral("filesize"), 1);
    table.SetField(QStringLiteral("ver"), QStringLiteral("1.0"));
    table.SetField(QStringLiteral("createdate"), QDateTime());
    table.Post();
    // This lookup must see the record just appended; a miss would lead a caller to append the name
    // a second time.
    QVERIFY(table.Locate(QStringLiteral("dup.dll")));
    QCOMPARE(table.FieldAsString(QStringLiteral("ver")), QStringLiteral("1.0"));
    table.Edit();
    table.SetField(QStringLiteral("ver"), QStringLiteral("1.1"));
    table.Post();
    // A single row with the second version shows that the second pass edited the record and added
    // none.
    QCOMPARE(
        SqliteDb(path).rows("SELECT filename, ver FROM updates"), QStringList { "dup.dll|1.1" });
}

void TestVersionTable::failedPostIsSettledAtTheNextLookup()
{
    const QString path = makeDb("INSERT INTO updates VALUES ('a.exe', '1.0', 1, NULL)");
    VersionTable table;
    QVERIFY(table.open(path));
    // Waits at most 50 milliseconds for a lock, so the Post calls meant to fail do so quickly.
    table.setBusyTimeout(50);
    QVERIFY(table.Locate(QStringLiteral("a.exe")));

    // Another program holds the file locked while we write.
    auto locker = std::make_unique<SqliteDb>(path);
    // An exclusive transaction keeps other connections from writing; the COMMIT further down ends
    // it without having changed anything.
    locker->exec("BEGIN EXCLUSIVE");
    table.Edit();
    table.SetField(QStringLiteral("ver"), QStringLiteral("2.0"));
    try {
        table.Post();
        QFAIL("Post succeeded on a locked file");
    } catch (const TableError& e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains(QLatin1String("locked")), e.what());
    }
    // The failed Post keeps the assigned values, which the next lookup needs to try again.
    QVERIFY(table.hasPendingChange());
    locker->exec("COMMIT");
    locker.reset();

    // The next lookup stores the pending change before it looks.
    QVERIFY(!table.Locate(QStringLiteral("b.exe")));
    QVERIFY(!table.hasPendingChange());
    // The value 2.0 got here without a second call of Post.
    QCOMPARE(SqliteDb(path).rows("SELECT filename, ver FROM updates"), QStringList { "a.exe|2.0" });

    // The same for a new record.
    locker = std::make_unique<SqliteDb>(path);
    locker->exec("BEGIN EXCLUSIVE");
    // Starting and filling a record must work while the file is locked; only Post is expected to
    // throw.
    table.Append();
    table.SetField(QStringLiteral("filename"), QStringLiteral("b.exe"));
    QVERIFY_THROWS_EXCEPTION(TableError, table.Post());
    locker->exec("COMMIT");
    locker.reset();
    // The record is found by the very lookup that stores it, so settling has to come before the
    // search.
    QVERIFY(table.Locate(QStringLiteral("b.exe")));
    QCOMPARE(SqliteDb(path).rows("SELECT filename, ver FROM updates ORDER BY rowid"),
        (QStringList { "a.exe|2.0", "b.exe|NULL" }));
}

void TestVersionTable::settlingThatFailsAgainFailsTheLookup()
{
    const QString path = makeDb("INSERT INTO updates VALUES ('a.exe', '1.0', 1, NULL)");
    VersionTable table;
    QVERIFY(table.open(path));
    table.setBusyTimeout(50);
    SqliteDb locker(path);
    locker.exec("BEGIN EXCLUSIVE");
    table.Append();
    table.SetField(QStringLiteral("filename"), QStringLiteral("c.exe"));
    QVERIFY_THROWS_EXCEPTION(TableError, table.Post());
    // The name a.exe is in the table, but the pending record must be settled first, and its
    // failure reaches the caller instead of an answer.
    QVERIFY_THROWS_EXCEPTION(TableError, table.Locate(QStringLiteral("a.exe")));
    // A second failure does not lose the change either; it is stored by the lookup after the lock
    // is gone.
    QVERIFY(table.hasPendingChange());
    locker.exec("COMMIT");
    QVERIFY(table.Locate(QStringLiteral("c.exe")));
}

void TestVersionTable::failedAssignment_data()
{
    QTest::addColumn<bool>("assignFirst"); // a column was assigned before the failure
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("something assigned: stored")
        << true << QStringList { "a.exe|1.0", "x.exe|NULL" };
    QTest::newRow("nothing assigned: dropped") << false << QStringList { "a.exe|1.0" };
}

// Qt Test runs this once for a record with one good column and once for a record with none; the
// next Locate stores the first and drops the second.
void TestVersionTable::failedAssignment()
{
    QFETCH(bool, assignFirst);
    QFETCH(QStringList, expected);
    const QString path = makeDb("INSERT INTO updates VALUES ('a.exe', '1.0', 1, NULL)");
    VersionTable table;
    QVERIFY(table.open(path));
    table.Append();
    if (assignFirst)
        table.SetField(QStringLiteral("filename"), QStringLiteral("x.exe"));
    // A text that spells no integer does not fit the integer column.
    QVERIFY_THROWS_EXCEPTION(
        TableError, table.SetField(QStringLiteral("filesize"), QStringLiteral("ten")));
    // A bare integer is no date-time, so this column refuses it at the assignment, before any SQL
    // runs in Post.
    QVERIFY_THROWS_EXCEPTION(TableError, table.SetField(QStringLiteral("createdate"), 5));
    // Even with nothing assigned, the record started by Append still counts as pending; the lookup
    // below decides what becomes of it.
    QVERIFY(table.hasPendingChange());
    QCOMPARE(table.Locate(QStringLiteral("x.exe")), assignFirst);
    // The expected rows are written with ver, but filesize is read here, so "a.exe|1.0" is turned
    // into "a.exe|1". The row "x.exe|NULL" stays as it is: the refused size was never stored. The
    // replacement works in place, hence the copy.
    QCOMPARE(SqliteDb(path).rows("SELECT filename, filesize FROM updates ORDER BY rowid"),
        QStringList(expected).replaceInStrings(QStringLiteral("1.0"), QStringLiteral("1")));
}

void TestVersionTable::ruleOfTheTableViolated()
{
    // The empty first argument makes makeDb skip the extra SQL; it is there only to reach the
    // second one.
    const QString path = makeDb("",
        "CREATE TABLE updates (filename TEXT NOT NULL, ver TEXT, filesize INTEGER "
        "CHECK (filesize BETWEEN -2147483648 AND 2147483647), createdate DATETIME)");
    VersionTable table;
    QVERIFY(table.open(path));
    table.Append();
    table.SetField(QStringLiteral("filename"), QStringLiteral("big"));
    // This is 4294967296, above the CHECK limit of 2147483647. SetField takes it, since it is an
    // integer, and the database refuses it in Post.
    table.SetField(QStringLiteral("filesize"), qint64(1) << 32);
    try {
        table.Post();
        QFAIL("a rule of the table was broken");
    } catch (const TableError& e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains(QLatin1String("CHECK")), e.what());
    }
    // Assigned again, the pending record can be stored.
    table.SetField(QStringLiteral("filesize"), 5);
    table.Post();
    // One row shows that the failed attempt left nothing behind and that the filename assigned
    // before it was kept.
    QCOMPARE(
        SqliteDb(path).rows("SELECT filename, filesize FROM updates"), QStringList { "big|5" });
}

void TestVersionTable::readOnlyFile()
{
    const QString path = makeDb("INSERT INTO updates VALUES ('a.exe', '1.0', 1, NULL)");
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    {
        QFile probe(path);
        // Tries whether the missing write permission really stops this user; if the file opens for
        // writing, the checks below would prove nothing.
        if (probe.open(QIODevice::ReadWrite)) {
            // Permissions do not bind root: run this one test again as an unprivileged user.
            if (qEnvironmentVariableIsSet("TST_VERSION_TABLE_UNPRIVILEGED"))
                QFAIL("the unprivileged run can still write a read-only file");
            const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
            if (setpriv.isEmpty())
                SKIP_MISSING_TOOL(
                    "file permissions do not bind this user, and setpriv (util-linux) is missing");
            // The child runs this same program. The variable marks it as the second attempt, so
            // that it fails instead of starting another child when it can still write.
            QProcess child;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("TST_VERSION_TABLE_UNPRIVILEGED"), QStringLiteral("1"));
            // The child makes its own temporary folder, so it needs a place where another user may
            // create one; the parent's TMPDIR might not allow that.
            env.insert(QStringLiteral("TMPDIR"), QStringLiteral("/tmp"));
            child.setProcessEnvironment(env);
            // Puts standard error into the same stream, so that the output shown on failure is
            // complete.
            child.setProcessChannelMode(QProcess::MergedChannels);
            child.start(setpriv,
                { QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                    QStringLiteral("--clear-groups"), QCoreApplication::applicationFilePath(),
                    QStringLiteral("readOnlyFile") });
            // Also false when the program could not be started at all.
            QVERIFY(child.waitForFinished(60000));
            const QString output = QString::fromUtf8(child.readAll());
            QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                qPrintable(output));
            // The exit code alone is not enough, since a skipped test also ends with 0; the PASS
            // line proves that the checks were run.
            QVERIFY2(output.contains(QLatin1String("PASS   : TestVersionTable::readOnlyFile()")),
                qPrintable(output));
            // The child has made the checks below, and in this process they would fail because the
            // write would succeed.
            return;
        }
    }
    VersionTable table;
    // Opening, finding and editing must all work without write access; the failure belongs to
    // Post, the first step that writes.
    QVERIFY(table.open(path));
    QVERIFY(table.Locate(QStringLiteral("a.exe")));
    table.Edit();
    table.SetField(QStringLiteral("ver"), QStringLiteral("2.0"));
    QVERIFY_THROWS_EXCEPTION(TableError, table.Post());
}

void TestVersionTable::misuse()
{
    const QString path = makeDb("INSERT INTO updates VALUES ('a.exe', '1.0', 1, NULL)");
    VersionTable table;
    QVERIFY(table.open(path));
    QVERIFY_THROWS_EXCEPTION(TableError, table.Edit()); // no current record yet
    QVERIFY_THROWS_EXCEPTION(TableError, table.FieldAsString(QStringLiteral("ver")));
    // Without Edit or Append there is no change to assign to or to post, so both calls must throw.
    QVERIFY_THROWS_EXCEPTION(TableError, table.SetField(QStringLiteral("ver"), 1));
    QVERIFY_THROWS_EXCEPTION(TableError, table.Post());
    QVERIFY(table.Locate(QStringLiteral("a.exe")));
    QVERIFY_THROWS_EXCEPTION(TableError, table.FieldAsString(QStringLiteral("nosuch")));
    table.Edit();
    // Only columns of the table reach the SQL.
    QVERIFY_THROWS_EXCEPTION(
        TableError, table.SetField(QStringLiteral("ver\" = 'x'; --"), QStringLiteral("y")));
    // SQLite accepts rowid as a column name in SQL, but it is not a declared column; letting it
    // through would change the key of the record.
    QVERIFY_THROWS_EXCEPTION(TableError, table.SetField(QStringLiteral("rowid"), 5));
    // Quotes, semicolons and SQL words in a value must arrive as plain text.
    table.SetField(QStringLiteral("ver"), QStringLiteral("it's \"quoted\"; DROP TABLE updates"));
    // The refused names above do not spoil the edit: the one valid assignment is still stored.
    table.Post();
    QCOMPARE(SqliteDb(path).rows("SELECT ver FROM updates"),
        QStringList { "it's \"quoted\"; DROP TABLE updates" });
}

void TestVersionTable::columnsByAnyCase()
{
    // Besides the mixed case, the declared types differ from the usual table: VARCHAR(50), LONG
    // and DATE must work as text, integer and date-time columns.
    const QString path = makeDb("INSERT INTO updates VALUES ('a.exe', '1.0', 1, NULL)",
        "CREATE TABLE updates (FileName TEXT, Ver VARCHAR(50), "
        "FileSize LONG, CreateDate DATE)");
    VersionTable table;
    QVERIFY(table.open(path));
    QVERIFY(table.Locate(QStringLiteral("a.exe")));
    QCOMPARE(table.FieldAsString(QStringLiteral("ver")), QStringLiteral("1.0"));
    table.Edit();
    table.SetField(QStringLiteral("filesize"), 3);
    // A date-time may also be given as ISO text; it is stored in the same form as a QDateTime,
    // with a blank in place of the T.
    table.SetField(QStringLiteral("createdate"), QStringLiteral("2024-05-01T10:20:30"));
    table.Post();
    QCOMPARE(SqliteDb(path).rows("SELECT * FROM updates"),
        QStringList { "a.exe|1.0|3|2024-05-01 10:20:30" });
}

void TestVersionTable::nothingLeftBesideTheFile()
{
    const QString path = makeDb();
    {
        // There is no call of close: leaving the block destroys the table, and that must release
        // the file as well.
        VersionTable table;
        QVERIFY(table.open(path));
        for (int i = 0; i < 3; ++i) {
            table.Append();
            table.SetField(QStringLiteral("filename"), QString::number(i));
            table.Post();
        }
    }
    // No journal or write-ahead log holds data once the table is closed.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files), QStringList { "main.dat" });
    // Write-ahead logging is recorded in the database file and would outlast the connection;
    // "delete" shows that the table did not switch to it.
    QCOMPARE(SqliteDb(path).rows("PRAGMA journal_mode"), QStringList { "delete" });
    QCOMPARE(SqliteDb(path).rows("SELECT count(*) FROM updates"), QStringList { "3" });
}

void TestVersionTable::indexFollowsAppendsAndRenames()
{
    // Both rows are named k, so the index has a duplicate name to handle before the first append.
    const QString path = makeDb("INSERT INTO updates (filename, ver) VALUES ('k', 'first'), "
                                "('k', 'second')");
    VersionTable table;
    QVERIFY(table.open(path));
    // Enough new names to make the index grow twice.
    for (int i = 0; i < 100; ++i) {
        // Each new name must be missing before its own append, also right after the index has
        // grown.
        QVERIFY(!table.Locate(QStringLiteral("n%1").arg(i)));
        table.Append();
        table.SetField(QStringLiteral("filename"), QStringLiteral("n%1").arg(i));
        table.SetField(QStringLiteral("ver"), QString::number(i));
        table.Post();
    }
    // A second pass after all the appends shows that growing lost or mixed up no entry.
    for (int i = 0; i < 100; ++i) {
        QVERIFY(table.Locate(QStringLiteral("n%1").arg(i)));
        QCOMPARE(table.FieldAsString(QStringLiteral("ver")), QString::number(i));
    }
    // Renaming the first 'k' makes the second the one found; the new name finds the first.
    QVERIFY(table.Locate(QStringLiteral("k")));
    table.Edit();
    table.SetField(QStringLiteral("filename"), QStringLiteral("n5"));
    table.Post();
    QVERIFY(table.Locate(QStringLiteral("k")));
    QCOMPARE(table.FieldAsString(QStringLiteral("ver")), QStringLiteral("second"));
    // Two records are now named n5: the renamed one, which comes first in the table, and the
    // appended one with ver 5. Table order decides, so "first" is found.
    QVERIFY(table.Locate(QStringLiteral("n5")));
    QCOMPARE(table.FieldAsString(QStringLiteral("ver")), QStringLiteral("first"));
    // The 2 rows at the start plus 100 appended; the rename adds none.
    QCOMPARE(table.recordCount(), 102);
}

namespace {

// Leaves filesize and createdate unassigned and lets a TableError from Post pass to the caller,
// with the record still pending. Whether the record reaches the file at once depends on
// holdCommits.
void appendRecord(VersionTable& table, const QString& name, const QString& ver)
{
    table.Append();
    table.SetField(QStringLiteral("filename"), name);
    table.SetField(QStringLiteral("ver"), ver);
    table.Post();
}

} // namespace

void TestVersionTable::heldRecordsWaitForTheCommit()
{
    // While commits are held, what Post stores is seen by lookups but by no one else, and
    // reaches the file only with commitHeld; a close before drops it.
    const QString path = makeDb("INSERT INTO updates VALUES ('a.exe', '1.0', 1, NULL)");
    VersionTable table;
    QVERIFY(table.open(path));
    table.holdCommits();
    // Holding by itself does not count; there must be a posted record.
    QVERIFY(!table.hasHeldRecords());
    appendRecord(table, QStringLiteral("b.dll"), QStringLiteral("2.0"));
    QVERIFY(table.Locate(QStringLiteral("a.exe")));
    // An edit of a stored row is held just like an appended one.
    table.Edit();
    table.SetField(QStringLiteral("ver"), QStringLiteral("2.0"));
    table.Post();
    QVERIFY(table.hasHeldRecords());
    QVERIFY(table.Locate(QStringLiteral("b.dll")));
    // The second connection can read while records are held, and it sees neither the new row nor
    // the new version.
    QCOMPARE(SqliteDb(path).rows("SELECT filename, ver FROM updates ORDER BY rowid"),
        QStringList { "a.exe|1.0" });

    table.commitHeld();
    QVERIFY(!table.hasHeldRecords());
    QCOMPARE(SqliteDb(path).rows("SELECT filename, ver FROM updates ORDER BY rowid"),
        (QStringList { "a.exe|2.0", "b.dll|2.0" }));
    table.commitHeld(); // nothing held: nothing to do

    appendRecord(table, QStringLiteral("c.pak"), QStringLiteral("2.0"));
    // The record was posted without error, yet it is lost, because commitHeld was not called
    // before the close.
    table.close();
    QCOMPARE(SqliteDb(path).rows("SELECT filename FROM updates ORDER BY rowid"),
        (QStringList { "a.exe", "b.dll" }));
    // The same object can be opened again after a close.
    QVERIFY(table.open(path));
    QVERIFY(!table.Locate(QStringLiteral("c.pak")));
}

void TestVersionTable::failedCommitDropsTheHeldRecords()
{
    // Another program reads the file from before we open it: the file keeps its rollback journal,
    // and our commit cannot take the file while that reader holds it.
    const QString path = makeDb("INSERT INTO updates VALUES ('a.exe', '1.0', 1, NULL)");
    auto reader = std::make_unique<SqliteDb>(path);
    reader->exec("BEGIN");
    // A plain BEGIN takes no lock yet; it is this read that takes the shared lock, which lasts
    // until the reader's COMMIT.
    QCOMPARE(reader->rows("SELECT count(*) FROM updates"), QStringList { "1" });
    VersionTable table;
    // Set before open here, so the table has to keep the value and apply it to the connection it
    // makes later.
    table.setBusyTimeout(50);
    QVERIFY(table.open(path));
    table.holdCommits();
    appendRecord(table, QStringLiteral("b.dll"), QStringLiteral("2.0"));
    // A reader does not stop the record from being posted and held; its lock matters only when the
    // commit has to write the file.
    QVERIFY(table.Locate(QStringLiteral("b.dll")));
    try {
        table.commitHeld();
        QFAIL("the commit went through a reader's lock");
    } catch (const TableError& e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains(QLatin1String("locked")), e.what());
    }
    // The records are gone from the file and from the lookups alike.
    QVERIFY(!table.hasHeldRecords());
    // The index must forget b.dll together with the transaction, or this lookup would find a row
    // that no longer exists.
    QVERIFY(!table.Locate(QStringLiteral("b.dll")));
    QVERIFY(table.Locate(QStringLiteral("a.exe")));
    reader->exec("COMMIT");
    reader.reset();
    QCOMPARE(SqliteDb(path).rows("SELECT filename FROM updates"), QStringList { "a.exe" });

    // Held commits go on once the file is free.
    appendRecord(table, QStringLiteral("c.pak"), QStringLiteral("2.0"));
    // There is no second call of holdCommits: the failed commit ended the transaction, not the
    // holding.
    table.commitHeld();
    QCOMPARE(SqliteDb(path).rows("SELECT filename FROM updates ORDER BY rowid"),
        (QStringList { "a.exe", "c.pak" }));
}

void TestVersionTable::heldRecordsRolledBackBySqlite()
{
    // A rule of the table that rolls back the whole transaction takes the held records with it:
    // they vanish from the lookups too, and the failed change stays pending.
    const QString path = makeDb("CREATE TRIGGER refuse BEFORE INSERT ON updates "
                                "WHEN new.filename = 'bad.exe' "
                                "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END");
    VersionTable table;
    QVERIFY(table.open(path));
    table.holdCommits();
    appendRecord(table, QStringLiteral("a.exe"), QStringLiteral("1.0"));
    // RAISE(ROLLBACK) undoes the whole transaction and not just the failing insert, so a.exe is
    // lost with it.
    QVERIFY_THROWS_EXCEPTION(
        TableError, appendRecord(table, QStringLiteral("bad.exe"), QStringLiteral("1.0")));
    QVERIFY(table.hasPendingChange());
    QVERIFY(!table.hasHeldRecords());
    // With no held records this does nothing; it neither throws nor tries to store the pending
    // bad.exe.
    table.commitHeld();
    QCOMPARE(SqliteDb(path).rows("SELECT filename FROM updates"), QStringList {});
    // The lookup first tries to store bad.exe again, and the trigger refuses it again.
    QVERIFY_THROWS_EXCEPTION(TableError, table.Locate(QStringLiteral("a.exe")));
    QVERIFY(table.hasPendingChange());
    table.SetField(QStringLiteral("filename"), QStringLiteral("good.exe"));
    // With the name changed, this lookup stores the pending record; a.exe itself stays gone after
    // the rollback.
    QVERIFY(!table.Locate(QStringLiteral("a.exe")));
    // The stored record was only held, so it needs this commit to reach the file.
    table.commitHeld();
    QCOMPARE(SqliteDb(path).rows("SELECT filename FROM updates"), QStringList { "good.exe" });
}

// The macro needs only the class declaration, so the two methods defined below it run too. It
// creates a QCoreApplication, which readOnlyFile needs for the path of its own program.
QTEST_GUILESS_MAIN(TestVersionTable)
void TestVersionTable::createDatabaseMakesAnEmptyTable()
{
    // The blank and the Chinese character check that the path reaches SQLite unchanged.
    const QString path = m_dir->filePath(QStringLiteral("新 表.dat"));
    VersionTable::createDatabase(path);
    // The file is complete when the call returns, and another connection can read it.
    QCOMPARE(SqliteDb(path).rows("SELECT count(*) FROM updates"), QStringList { "0" });
    {
        VersionTable table;
        QVERIFY(table.open(path));
        table.Append();
        table.SetField(QStringLiteral("filename"), QStringLiteral("a.exe"));
        table.Post();
    }
    // Nothing left beside it, and a second creation keeps the file as it is.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("新 表.dat") });
    // The second call must refuse the existing file; overwriting it would lose a.exe.
    QVERIFY_THROWS_EXCEPTION(TableError, VersionTable::createDatabase(path));
    QCOMPARE(SqliteDb(path).rows("SELECT filename FROM updates"), QStringList { "a.exe" });
    // The refused creation must not leave a temporary file either, not even a hidden one.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("新 表.dat") });
}

// A table made with its first rows (the companion of a Jet file, seeded from it) holds them all
// and reads back as the walk reads it; a row that does not fit leaves no file at all.
void TestVersionTable::createDatabaseWithRowsIsWholeOrNothing()
{
    const QString path = m_dir->filePath(QStringLiteral("main.dat.sqlite"));
    // A date long before 1970 must be stored as it is and not be taken for invalid.
    const QDateTime when(QDate(1899, 12, 30), QTime(1, 2, 3), Qt::UTC);
    // A row lists filename, ver, filesize and createdate; an empty QVariant becomes NULL.
    VersionTable::createDatabase(path,
        { { QStringLiteral("a.exe"), QStringLiteral("1.1"), 300, when },
            { QStringLiteral("子/b.dll"), QVariant(), QVariant(), QVariant() } });
    QCOMPARE(SqliteDb(path).rows("SELECT filename, ver, filesize, createdate FROM updates"),
        (QStringList { "a.exe|1.1|300|1899-12-30 01:02:03", "子/b.dll|NULL|NULL|NULL" }));
    {
        VersionTable table;
        QVERIFY(table.open(path));
        // The version is read straight by name here, without a Locate that makes the record
        // current.
        QCOMPARE(table.versionOf(QStringLiteral("a.exe")), std::optional(QStringLiteral("1.1")));
        QVERIFY(table.Locate(QStringLiteral("子/b.dll")));
    }

    const QString refused = m_dir->filePath(QStringLiteral("refused.sqlite"));
    // The first row fits and the second has the text "big" as its size, so the failure comes when
    // part of the data has already been accepted.
    QVERIFY_THROWS_EXCEPTION(TableError,
        VersionTable::createDatabase(refused,
            { { QStringLiteral("a.exe"), QStringLiteral("1.1"), 300, when },
                { QStringLiteral("b.exe"), QStringLiteral("1.1"), QStringLiteral("big"), when } }));
    QVERIFY(!QFileInfo::exists(refused));
    // Hidden files are listed too, so a leftover of the refused database under any other name
    // would show. Names that start with "main.dat.sqlite-", the form of SQLite's own companion
    // files, are taken out before the comparison.
    QStringList left = QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden);
    left.erase(std::remove_if(left.begin(), left.end(),
                   [](const QString& name) { return name.startsWith("main.dat.sqlite-"); }),
        left.end());
    QCOMPARE(left, QStringList { "main.dat.sqlite" });
}

#include "tst_version_table.moc"
