// Tests of the Jet reader: Access's own files against what mdb-export prints, files of the test
// writer (checked by mdb-export too), overflow and deleted rows, and damaged files.
#include "compat/qt_compat.h"
#include "fixtures/jet_writer.h"
#include "fixtures/test_skip.h"
#include "io/jet_reader.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <functional>

// Builds small Jet databases in memory or in a temporary folder, reads them by path or as bytes,
// and checks either the table that comes back or the JetError thrown. Some helpers turn
// mdb-export's output into lists of strings to set against the reader's values; others patch a
// writer-made file at fixed offsets. Those patches depend on the layout the writer gives the
// `updates` file: its usage map in row 2 of page 1, its definition on page 4, its rows from page
// 5. A change of that layout has to be followed here. Slots ending in _data supply the cases their
// partners fetch, and the types passed that way need a metatype declaration.
Q_DECLARE_METATYPE(JetFormat)
Q_DECLARE_METATYPE(JetUpdatesRow)

namespace {

// This and kMdbStamp must give the same text for the same moment, because date-times are compared
// as strings. Neither prints milliseconds.
const QString kStamp = QStringLiteral("yyyy-MM-dd HH:mm:ss");
const QString kMdbStamp = QStringLiteral("%Y-%m-%d %H:%M:%S");
// Control characters separate fields and records, so commas, quotes and line breaks inside a value
// need no quoting in the export.
const QChar kUnit(0x1F);
const QChar kRecord(0x1E);
const QString kNull(QChar(0x02));
// mdbtools 1.0 prints this for a date-time it cannot convert (before 1900, or in 9999).
const QString kMdbUnconverted = QStringLiteral("1900-01-00 00:00:00");

QString samplesDir()
{
    // The macro must expand to a plain string literal, since QStringLiteral builds its string at
    // compile time.
    return QStringLiteral(UPDATER_SHARED_DATA_DIR) + QStringLiteral("/jet-samples");
}

// A value as mdb-export prints it with the flags the tests use.
QString asMdbText(const QVariant& v)
{
    // This comes before the type checks because a null QVariant can still carry a type and would
    // then be printed as a value.
    if (qtcompat::isNull(v))
        return kNull;
    if (v.userType() == QMetaType::QDateTime)
        return v.toDateTime().toString(kStamp);
    // QVariant's own text for a boolean is "true" or "false", which would not match the export's 1
    // and 0.
    if (v.userType() == QMetaType::Bool)
        return v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    return v.toString();
}

// mdb-export's records, split (header first).
QList<QStringList> splitExport(const QString& text)
{
    // With 1F between fields and 1E after each record, "a 1F b 1E 1 1F 2 1E" becomes [[a, b], [1,
    // 2]]. Skipping empty parts drops the empty piece after the last 1E, which would otherwise
    // count as one more row.
    QList<QStringList> records;
    for (const QString& record : text.split(kRecord, Qt::SkipEmptyParts))
        records.append(record.split(kUnit));
    return records;
}

QByteArray readAll(const QString& path)
{
    // A file that cannot be opened gives the same empty array as an empty file, so callers notice
    // it only through their later checks.
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Compares the table with mdb-export's records. An empty text is NULL to mdb-export; a date-time
// it could not convert is taken from `unconverted` ("row|column|value").
void compareWithExport(
    const JetTable& table, const QList<QStringList>& expected, const QStringList& unconverted = {})
{
    // A failed check returns from this helper alone; the calling test goes on with its next
    // statement, already marked as failed.
    QVERIFY(!expected.isEmpty());
    QCOMPARE(table.columns, expected.front());
    // The first record is the header, so the table has one row fewer than the export has records,
    // and row r is matched with record r + 1.
    QCOMPARE(qsizetype(table.rows.size()), expected.size() - 1);
    qsizetype overrides = 0;
    for (size_t r = 0; r < table.rows.size(); ++r) {
        const QVariantList& row = table.rows[r];
        const QStringList& want = expected[qsizetype(r) + 1];
        QCOMPARE(row.size(), want.size());
        for (qsizetype c = 0; c < row.size(); ++c) {
            QString got = asMdbText(row[c]);
            QString wanted = want[c];
            if (wanted == kMdbUnconverted && row[c].userType() == QMetaType::QDateTime) {
                // For row 2 and column DateCol the key is "2|DateCol|". The entry
                // "2|DateCol|1899-01-01 00:00:00" starts with it, and what follows the key is the
                // text the reader has to match.
                const QString key = QStringLiteral("%1|%2|").arg(r).arg(table.columns[c]);
                const auto it = std::find_if(unconverted.begin(), unconverted.end(),
                    [&](const QString& u) { return u.startsWith(key); });
                QVERIFY2(it != unconverted.end(), qPrintable(key));
                wanted = it->mid(key.size());
                ++overrides;
            }
            // Only a non-null text gets here as an empty string; it is turned into the null mark
            // because the export does not tell the two apart.
            if (row[c].userType() == QMetaType::QString && row[c].toString().isEmpty())
                got = kNull;
            QVERIFY2(got == wanted,
                qPrintable(QStringLiteral("row %1 column %2: %3 != %4")
                               .arg(r)
                               .arg(table.columns[c], got, wanted)));
        }
    }
    // Every listed exception must have been used. One left over means the export now prints that
    // date, or the row or column in its key is wrong.
    QCOMPARE(overrides, unconverted.size());
}

// MDB Tools where they are (Linux); under Wine there are none.
QString mdbTool(const QString& name)
{
#ifdef Q_OS_WIN
    Q_UNUSED(name);
    return {};
#else
    // An empty string comes back when the tool is not on the PATH, so callers need just the one
    // test for both platforms.
    return QStandardPaths::findExecutable(name);
#endif
}

QString run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    // A program that does not start, crashes, runs past 60 seconds or exits with an error yields a
    // text with its error output instead of a result. No valid export looks like that, so the
    // caller's comparison fails and shows the cause.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QStringLiteral("<%1 failed: %2>")
            .arg(program, QString::fromUtf8(p.readAllStandardError()));
    return QString::fromUtf8(p.readAllStandardOutput());
}

QList<QStringList> exportTable(const QString& path, const QString& table)
{
    // The null mark, separators and date formats given here must stay in step with asMdbText and
    // splitExport, which rebuild and take apart the same text.
    const QString out = run(mdbTool(QStringLiteral("mdb-export")),
        { QStringLiteral("--no-quote"), QStringLiteral("--delimiter"), QString(kUnit),
            QStringLiteral("--row-delimiter"), QString(kRecord), QStringLiteral("--null"), kNull,
            QStringLiteral("--bin"), QStringLiteral("strip"), QStringLiteral("--date-format"),
            kMdbStamp, QStringLiteral("--datetime-format"), kMdbStamp, path, table });
    return splitExport(out);
}

QDateTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    // UTC keeps the clock time as given; in local time, an hour skipped by a daylight-saving
    // change would not exist.
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

// The values follow from the index alone, so two calls give equal rows. Row 13 is
// "dir6/file-13.dll", "1.1.3", 12995, 2013-02-14 13:13:31. File names are unique, which lets the
// tests tell rows apart by name, and days stop at 28 so that each month has them.
std::vector<JetUpdatesRow> manyRows(int count)
{
    std::vector<JetUpdatesRow> rows;
    for (int i = 0; i < count; ++i)
        rows.push_back({ QStringLiteral("dir%1/file-%2.dll").arg(i % 7).arg(i),
            QStringLiteral("1.%1.%2").arg(i / 10).arg(i % 10), i * 1000 - 5,
            at(2000 + i % 30, 1 + i % 12, 1 + i % 28, i % 24, i % 60, (i * 7) % 60) });
    return rows;
}

// The reference file of the damage and overflow tests: `updates` with 120 rows over two data
// pages (5 and 6), its definition on page 4.
QByteArray referenceFile()
{
    // The folder is removed when this function returns, so the bytes are handed over and not the
    // path.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("main.dat"));
    writeJetUpdatesFile(path, manyRows(120));
    return readAll(path);
}

quint16 get16(const QByteArray& b, qsizetype at)
{
    // Bytes are stored low first: 34 12 reads as 0x1234. The casts through quint8 keep a byte
    // above 0x7F from being sign-extended into the upper half.
    return quint16(quint8(b.at(at)) | (quint8(b.at(at + 1)) << 8));
}

void set16(QByteArray& b, qsizetype at, quint32 v)
{
    b.data()[at] = char(v & 0xFF);
    b.data()[at + 1] = char((v >> 8) & 0xFF);
}

void set32(QByteArray& b, qsizetype at, quint32 v)
{
    // The low half goes first, so 0x00000600 is written as 00 06 00 00. Used as a row pointer,
    // that is row 0 in the first byte and page 6 in the three after it.
    set16(b, at, v & 0xFFFF);
    set16(b, at + 2, v >> 16);
}

// The page size of the files built here. Page n starts at n * 4096.
constexpr int kPage = 4096;
// Where row `row` of page `page` starts, and the file offset of its entry in the offset table.
qsizetype rowEntry(int page, int row)
{
    // A 14-byte header comes before the offset table, with two bytes per row. Row 3 of page 5 has
    // its entry at 20480 + 14 + 6 = 20500.
    return qsizetype(page) * kPage + 14 + 2 * row;
}
qsizetype rowStart(const QByteArray& b, int page, int row)
{
    // The low 13 bits are the offset within the page; the upper bits hold flags such as 0x4000 and
    // 0x8000. An entry of 0x8F00 therefore still gives offset 0x0F00, and the start can be found
    // before or after a flag is set.
    return qsizetype(page) * kPage + (get16(b, rowEntry(page, row)) & 0x1FFF);
}

// A table `other` whose memo column holds `inlineText` in row 0 (its definition on page 4, its
// rows on page 5), and where that row starts.
QByteArray memoFile(const QString& inlineText, qsizetype* memoField)
{
    const JetTableSpec other { QStringLiteral("other"),
        { { QStringLiteral("m"), JetColumnType::Memo },
            { QStringLiteral("i"), JetColumnType::Int } },
        { { inlineText, 1 }, { QStringLiteral("second"), 2 } } };
    // The returned field offset also holds for copies of these bytes, and after pages are
    // appended, because nothing before the end moves.
    const QByteArray b = jetDatabaseBytes({ other });
    // The row: its column count, the 16-bit column, then the memo's 12-byte header.
    *memoField = rowStart(b, 5, 0) + 2 + 2;
    return b;
}

// A long-value page (a data page marked "LVAL") holding `rows`, appended as the file's last page.
quint32 appendLongValuePage(QByteArray& b, const QList<QByteArray>& rows)
{
    // The rows, their 2-byte entries and the 14-byte header must fit into one page together, and
    // `b` must be a whole number of pages long, or the returned page number would be wrong.
    QByteArray page(kPage, '\0');
    page[0] = 0x01;
    page[1] = 0x01;
    page.replace(4, 4, "LVAL");
    set16(page, 12, quint32(rows.size()));
    int end = kPage;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        // Rows are packed from the page's end towards its start. Rows of 1 and 27 bytes land at
        // offsets 4095 and 4068, and the offset table lists them in that order.
        end -= int(rows[i].size());
        page.replace(end, rows[i].size(), rows[i]);
        set16(page, 14 + 2 * i, quint32(end));
    }
    b += page;
    return quint32(b.size() / kPage - 1);
}

QByteArray le32(quint32 v)
{
    QByteArray out(4, '\0');
    set32(out, 0, v);
    return out;
}

// Compressed Jet 4 text of Latin-1 characters.
QByteArray compressed(const QByteArray& latin1)
{
    return QByteArray("\xFF\xFE", 2) + latin1;
}

// The table's usage map turned into one of the larger kind: a list of map pages (type 1), here
// one map page appended to the file with the bits of `pages`.
void useMapPages(QByteArray& b, const QList<int>& pages, quint8 mapPageType = 0x05)
{
    // Bits start after a 4-byte page header. Pages 5 and 6 set bits 5 and 6 of the first map byte,
    // giving 0x60; page 9000 is bit 0 of byte 4 + 1125.
    QByteArray mapPage(kPage, '\0');
    mapPage[0] = char(mapPageType);
    mapPage[1] = 0x01;
    for (const int p : pages)
        mapPage[4 + p / 8] = char(mapPage[4 + p / 8] | (1 << (p % 8)));
    b += mapPage;
    const qsizetype row = rowStart(b, 1, 2);
    // The row is overwritten with exactly 69 bytes, so its length and its neighbours stay as they
    // were: one type byte and room for 17 page numbers of 4 bytes. The first is then set to the
    // page just appended, the others stay zero.
    b.replace(row, 69, QByteArray(1, '\x01') + QByteArray(68, '\0'));
    set32(b, row + 1, quint32(b.size() / kPage - 1));
}

QStringList names(const JetTable& t)
{
    // Rows are told apart by their first column, the file name in `updates`. The order is kept, so
    // comparing two lists checks the reading order too.
    QStringList out;
    for (const QVariantList& row : t.rows)
        out << row.value(0).toString();
    return out;
}

using Damage = std::function<void(QByteArray&)>;

} // namespace

// This has to stand outside the unnamed namespace, because the macro specialises a Qt template at
// global scope, and after the alias it names.
Q_DECLARE_METATYPE(Damage)

class TestJetReader : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls a _data slot before its partner and then runs the partner once for each row
    // added. The _data slots are not run as tests themselves.
    void samples_data();
    void samples();
    void jet3IsRecognisedAndRefused();
    void formats_data();
    void formats();
    void writerOutput_data();
    void writerOutput();
    void variants();
    void overflowAndDeletedRows();
    void longValues();
    void usageMapPages();
    void readsAFileOthersHoldOpen();
    void damaged_data();
    void damaged();
};

void TestJetReader::samples_data()
{
    // The names and types here must match the QFETCH lines in samples(). Keys in `unconverted`
    // count rows from 0 without the header. As an example of the dates, day -363 counted from
    // 1899-12-30, the 364th day of its year, is 1899-01-01.
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("table");
    QTest::addColumn<JetFormat>("format");
    QTest::addColumn<QStringList>("unconverted");
    // The dates mdbtools cannot print, as the file stores them (days from 1899-12-30: 2958101,
    // -728, -363, -463126, -462760, -462395), which Access shows as these dates.
    QTest::newRow("Jet 4: text, long, date-time incl. before 1900 and 9999, memo")
        << QStringLiteral("DateTestDatabase.mdb") << QStringLiteral("datetest") << JetFormat::Jet4
        << QStringList { QStringLiteral("1|DateTimeCol|9999-01-01 00:00:00"),
               QStringLiteral("1|DateCol|9999-01-01 00:00:00"),
               QStringLiteral("1|TimeCol|9999-01-01 00:00:00"),
               QStringLiteral("2|DateTimeCol|1898-01-01 00:00:00"),
               QStringLiteral("2|DateCol|1899-01-01 00:00:00"),
               QStringLiteral("3|DateTimeCol|0632-01-01 00:00:00"),
               QStringLiteral("3|DateCol|0633-01-01 00:00:00"),
               QStringLiteral("3|TimeCol|0634-01-01 00:00:00") };
    QTest::newRow("ACE 12: 13 columns incl. currency and memo, 65 rows")
        << QStringLiteral("ASampleDatabase.accdb") << QStringLiteral("Asset Items")
        << JetFormat::Ace << QStringList {};
}

void TestJetReader::samples()
{
    QFETCH(QString, file);
    QFETCH(QString, table);
    QFETCH(JetFormat, format);
    QFETCH(QStringList, unconverted);
    const QString path = samplesDir() + QLatin1Char('/') + file;
    // A skip ends just this data row; the other samples still run.
    if (!QFile::exists(path))
        QSKIP("the Access samples are not at hand");
    // The expected text is a file prepared when the build was configured, so this test does not
    // run mdb-export itself.
    const QString oracle
        = QStringLiteral(UPDATER_JET_ORACLE_DIR "/") + file + QStringLiteral(".txt");
    if (!QFile::exists(oracle))
        SKIP_MISSING_TOOL("mdb-export (mdbtools, from scripts/setup-deps) was not there when the "
                          "build was configured");
    QCOMPARE(jetFormatOf(path), format);
    const JetTable t = readJetTable(path, table);
    compareWithExport(t, splitExport(QString::fromUtf8(readAll(oracle))), unconverted);
    // Reading the same bytes from memory must give the same rows as reading by path.
    QCOMPARE(readJetTableData(readAll(path), table).rows, t.rows);
}

void TestJetReader::jet3IsRecognisedAndRefused()
{
    const QString path = samplesDir() + QStringLiteral("/nwind.mdb");
    if (!QFile::exists(path))
        QSKIP("the Access samples are not at hand");
    // Recognising the format and reading it are separate: the older format gets its own value
    // instead of NotJet, yet asking for a table throws.
    QCOMPARE(jetFormatOf(path), JetFormat::Jet3);
    QVERIFY_THROWS_EXCEPTION(JetError, readJetTable(path, QStringLiteral("Orders")));
}

void TestJetReader::formats_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<JetFormat>("format");
    // The other cases are made from this valid file by changing a few header bytes. The replaced
    // names are 15 bytes long, so the version byte at 0x14 does not move.
    const QByteArray jet4 = referenceFile();
    QByteArray ace = jet4;
    ace.replace(4, 15, "Standard ACE DB");
    ace[0x14] = 3;
    QByteArray jet3 = jet4;
    jet3[0x14] = 0;
    QByteArray money = jet4;
    // The version byte is left as in the Jet 4 file, so the name at offset 4 alone has to rule
    // this file out.
    money.replace(4, 15, "MSISAM Database");
    QTest::newRow("Jet 4") << jet4 << JetFormat::Jet4;
    QTest::newRow("ACE, Access 2010") << ace << JetFormat::Ace;
    QTest::newRow("Jet 3") << jet3 << JetFormat::Jet3;
    QTest::newRow("MS Money") << money << JetFormat::NotJet;
    // Twenty bytes end right before the version byte at offset 0x14, the shortest cut that must
    // still be refused.
    QTest::newRow("short") << jet4.left(0x14) << JetFormat::NotJet;
    QTest::newRow("empty") << QByteArray() << JetFormat::NotJet;
    // The length is given because the literal contains zero bytes, where the one-argument
    // constructor would stop. Byte 0x14 is zero here, the same as in the Jet 3 case, so a check of
    // the version byte alone would mistake this file for Jet 3.
    QTest::newRow("SQLite") << QByteArray("SQLite format 3\0\x10\0\x01\x01\0\x40\x20\x20", 24)
                            << JetFormat::NotJet;
}

void TestJetReader::formats()
{
    QFETCH(QByteArray, bytes);
    QFETCH(JetFormat, format);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("main.dat"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    // Closing flushes the buffered bytes, so that the reader, which opens the path on its own,
    // finds the whole file.
    f.close();
    QCOMPARE(jetFormatOf(path), format);
    QCOMPARE(jetFormatOfData(bytes), format);
    // A path that does not exist is reported as NotJet, like the empty file, and not by an
    // exception.
    QCOMPARE(jetFormatOf(dir.filePath(QStringLiteral("missing.dat"))), JetFormat::NotJet);
}

void TestJetReader::writerOutput_data()
{
    // The rows hold edge values: a size of -1 shows that the column is signed, and 2038-01-19
    // 03:14:08 is the first second past a signed 32-bit count of seconds from 1970.
    QTest::addColumn<std::vector<JetUpdatesRow>>("rows");
    QTest::newRow("the table's usual rows") << std::vector<JetUpdatesRow> {
        { QStringLiteral("updater.exe"), QStringLiteral("1.0"), 123456, at(2021, 3, 4, 5, 6, 7) },
        { QStringLiteral("data\\main.ini"), QStringLiteral("1.0.0.12"), 0,
            at(1999, 12, 31, 23, 59, 59) },
        { QStringLiteral("lib/plugin.dll"), QStringLiteral("2"), -1, at(2038, 1, 19, 3, 14, 8) }
    };
    // Chinese names are stored as plain UCS-2 or, mixed with Latin text, compressed with
    // switches between one and two bytes a character.
    QTest::newRow("names outside Latin-1") << std::vector<JetUpdatesRow> {
        { QStringLiteral("升级程序.exe"), QStringLiteral("版本一"), 7, at(2020, 2, 29) },
        { QStringLiteral("数据"), QStringLiteral("1"), 8, at(2020, 2, 29, 12) },
        { QStringLiteral("a\u0100b"), QStringLiteral("\u00e9t\u00e9"), 9, at(1900, 1, 1, 0, 0, 1) }
    };
    // Null names, versions and dates must come back as null, while the size, a plain int in the
    // row type, is stored as a real 0 or 1.
    QTest::newRow("nulls") << std::vector<JetUpdatesRow> {
        { QString(), QString(), 0, QDateTime() },
        { QStringLiteral("x"), QString(), 1, QDateTime() },
    };
    // A table without rows is still found and still reports its column names.
    QTest::newRow("no rows") << std::vector<JetUpdatesRow> {};
    QTest::newRow("300 rows over several pages") << manyRows(300);
}

// The writer's files read back equal through our reader, and through mdb-export where it is.
void TestJetReader::writerOutput()
{
    QFETCH(std::vector<JetUpdatesRow>, rows);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("main.dat"));
    writeJetUpdatesFile(path, rows);
    QCOMPARE(jetFormatOf(path), JetFormat::Jet4);
    // The table was written as `updates`, so this also checks that names are matched without
    // regard to case.
    const JetTable t = readJetTable(path, QStringLiteral("UPDATES"));
    QCOMPARE(t.columns,
        QStringList({ QStringLiteral("filename"), QStringLiteral("ver"), QStringLiteral("filesize"),
            QStringLiteral("createdate") }));
    QCOMPARE(t.rows.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const QVariantList& got = t.rows[i];
        // Nullness is compared apart from the text, since QString's comparison treats a null
        // string and an empty one as equal.
        QCOMPARE(qtcompat::isNull(got[0]), rows[i].filename.isNull());
        QCOMPARE(got[0].toString(), rows[i].filename);
        QCOMPARE(qtcompat::isNull(got[1]), rows[i].ver.isNull());
        QCOMPARE(got[1].toString(), rows[i].ver);
        QCOMPARE(got[2].userType(), int(QMetaType::Int));
        QCOMPARE(got[2].toInt(), rows[i].filesize);
        QCOMPARE(got[3].toDateTime(), rows[i].createdate);
    }
    // The skip comes after the checks of our own reader, so those have run even where the tool is
    // missing.
    if (mdbTool(QStringLiteral("mdb-export")).isEmpty())
        SKIP_MISSING_TOOL("no mdb-export (mdbtools, from scripts/setup-deps) here: the writer's "
                          "files were checked by our reader only");
    // With -1 the tool prints one name per line, so the expected text also shows that it lists no
    // second table.
    QCOMPARE(run(mdbTool(QStringLiteral("mdb-tables")), { QStringLiteral("-1"), path }),
        QStringLiteral("updates\n"));
    compareWithExport(t, exportTable(path, QStringLiteral("updates")));
}

// The variants the fallback of the version table meets: another table, a missing column, an
// extra column, dates before 1900 and with milliseconds.
void TestJetReader::variants()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("main.dat"));
    const std::vector<JetUpdatesRow> rows {
        { QStringLiteral("a.exe"), QStringLiteral("1"), 5, at(1850, 6, 7, 18, 30, 0, 250),
            QStringLiteral("first") },
        { QStringLiteral("b.exe"), QStringLiteral("2"), 6, at(9999, 12, 31, 23, 59, 59),
            QString() },
    };
    writeJetUpdatesFile(path, rows, QStringLiteral("Versions"));
    // A missing table raises JetError, which is different from the empty result of a table without
    // rows.
    QVERIFY_THROWS_EXCEPTION(JetError, readJetTable(path, QStringLiteral("updates")));
    QCOMPARE(readJetTable(path, QStringLiteral("versions")).rows.size(), 2u);

    // Without `filesize` the date moves from index 3 to index 2. The first date also has 250
    // milliseconds, which this comparison of QDateTime values covers and the export's text format
    // would not.
    writeJetUpdatesFile(path, rows, QStringLiteral("updates"), QStringLiteral("filesize"));
    JetTable t = readJetTable(path, QStringLiteral("updates"));
    QCOMPARE(t.columns,
        QStringList(
            { QStringLiteral("filename"), QStringLiteral("ver"), QStringLiteral("createdate") }));
    QCOMPARE(t.rows[0][2].toDateTime(), rows[0].createdate);
    QCOMPARE(t.rows[1][2].toDateTime(), rows[1].createdate);

    // The empty braces leave no column out; the last argument adds a fifth one at index 4, whose
    // null in the second row must stay null.
    writeJetUpdatesFile(path, rows, QStringLiteral("Updates"), {}, QStringLiteral("note"));
    t = readJetTable(path, QStringLiteral("updates"));
    QCOMPARE(t.columns.size(), 5);
    QCOMPARE(t.rows[0][4].toString(), QStringLiteral("first"));
    QVERIFY(qtcompat::isNull(t.rows[1][4]));

    // Memo, boolean and 16-bit columns, in a file with two tables.
    const JetTableSpec other { QStringLiteral("other"),
        { { QStringLiteral("m"), JetColumnType::Memo },
            { QStringLiteral("b"), JetColumnType::Bool },
            { QStringLiteral("i"), JetColumnType::Int } },
        { { QStringLiteral("long text ").repeated(100), true, -3 },
            { QVariant(), false, QVariant() } } };
    const JetTableSpec updates { QStringLiteral("updates"),
        { { QStringLiteral("filename"), JetColumnType::Text } }, { { QStringLiteral("x") } } };
    const QByteArray bytes = jetDatabaseBytes({ updates, other });
    // `other` is the second table in the file, so the catalogue search has to go past the first
    // one.
    t = readJetTableData(bytes, QStringLiteral("OTHER"));
    QCOMPARE(t.rows.size(), 2u);
    QCOMPARE(t.rows[0], (QVariantList { QStringLiteral("long text ").repeated(100), true, -3 }));
    QCOMPARE(t.rows[1], (QVariantList { QVariant(), false, QVariant() }));
    QCOMPARE(readJetTableData(bytes, QStringLiteral("updates")).rows.size(), 1u);
}

// A row moved to another page leaves a pointer behind and is marked deleted where it now lives:
// it is read once, in its old place. A deleted row is not read.
void TestJetReader::overflowAndDeletedRows()
{
    QByteArray b = referenceFile();
    const QStringList all = names(readJetTableData(b, QStringLiteral("updates")));
    QCOMPARE(all.size(), 120);
    const int onFirstPage = get16(b, 5 * kPage + 12);
    // Later steps need at least three rows on page 5 and at least one on page 6.
    QVERIFY(onFirstPage > 2 && onFirstPage < 120);
    // Row 0 of page 5 now points at row 0 of page 6.
    set32(b, rowStart(b, 5, 0), (6u << 8) | 0u);
    set16(b, rowEntry(5, 0), get16(b, rowEntry(5, 0)) | 0x4000);
    set16(b, rowEntry(6, 0), get16(b, rowEntry(6, 0)) | 0x8000);
    // Row 1 of page 5 is deleted.
    set16(b, rowEntry(5, 1), get16(b, rowEntry(5, 1)) | 0x8000);
    QStringList expected = all;
    // The first row of page 6 takes over place 0 before it is removed from its own place. The
    // higher index goes first, so that index 1 still means row 1. With 70 rows on page 5 the
    // result is 70, 2 to 69, 71 to 119: 118 names.
    expected[0] = all[onFirstPage];
    expected.removeAt(onFirstPage);
    expected.removeAt(1);
    QCOMPARE(names(readJetTableData(b, QStringLiteral("updates"))), expected);
}

// Memo values kept out of the row: in one long-value row (type 1) or in a chain of them (type 2).
void TestJetReader::longValues()
{
    qsizetype field = 0;
    QByteArray b = memoFile(QStringLiteral("inline"), &field);
    QCOMPARE(readJetTableData(b, QStringLiteral("other")).rows[0][0].toString(),
        QStringLiteral("inline"));

    const QByteArray one = compressed("kept on a page of its own");
    QByteArray single = b;
    // The one-byte row in front puts the value in row 1, so a reader that ignored the row number
    // would return the wrong text.
    const quint32 page = appendLongValuePage(single, { QByteArray("x"), one });
    // The top bits of the first word give the storage kind and the rest the length in bytes: 25
    // characters and the 2-byte mark make 27, stored as 0x4000001B. The next word is the pointer,
    // page in the upper three bytes and row in the lowest.
    set32(single, field, 0x40000000u | quint32(one.size()));
    set32(single, field + 4, (page << 8) | 1);
    QCOMPARE(readJetTableData(single, QStringLiteral("other")).rows[0][0].toString(),
        QStringLiteral("kept on a page of its own"));
    QCOMPARE(readJetTableData(single, QStringLiteral("other")).rows[1][0].toString(),
        QStringLiteral("second"));

    const QByteArray text = compressed("a memo in three pieces, over two pages");
    QByteArray chained = b;
    // The second page's number is needed inside the first before it exists. In a file of six
    // pages, `first` becomes 6 and `last` 7; the check below confirms this.
    const quint32 last = quint32(chained.size() / kPage) + 1;
    // Each piece begins with a 4-byte pointer to the next, and zero ends the chain. The 40 bytes
    // of text are cut at 10 and 20; row 0 here holds the last 20 and row 1 the first 10, so
    // reading the page in row order would give the wrong text.
    const quint32 first = appendLongValuePage(
        chained, { le32(0) + text.mid(20), le32((last << 8) | 0) + text.left(10) });
    QCOMPARE(first + 1, last);
    appendLongValuePage(chained, { le32(((first) << 8) | 0) + text.mid(10, 10) });
    // Row 1 of the first page starts the chain: pieces 1, 2 (next page), 3 (back on the first).
    set32(chained, field, quint32(text.size()));
    set32(chained, field + 4, (first << 8) | 1);
    QCOMPARE(readJetTableData(chained, QStringLiteral("other")).rows[0][0].toString(),
        QStringLiteral("a memo in three pieces, over two pages"));

    // A chain that comes back to itself, one that ends early, and pointers out of the file.
    QByteArray looping = chained;
    // The last piece now leads back to the first. The claimed 10000 bytes are far more than the 40
    // of one round, so the reader cannot finish by reaching the length before it meets the loop.
    set32(looping, rowStart(looping, int(first), 0), (first << 8) | 1);
    set32(looping, field, 10000);
    QVERIFY_THROWS_EXCEPTION(JetError, readJetTableData(looping, QStringLiteral("other")));
    QByteArray cut = chained;
    // Ending the chain at its first piece leaves 10 of the 40 bytes promised, which must be an
    // error and not a shortened text.
    set32(cut, rowStart(cut, int(first), 1), 0);
    QVERIFY_THROWS_EXCEPTION(JetError, readJetTableData(cut, QStringLiteral("other")));
    QByteArray away = single;
    set32(away, field + 4, (900u << 8) | 1);
    QVERIFY_THROWS_EXCEPTION(JetError, readJetTableData(away, QStringLiteral("other")));
    QByteArray longer = single;
    // 4000 bytes are claimed for a row that holds 27; the reader must not run on into what lies
    // behind it.
    set32(longer, field, 0x40000000u | 4000);
    QVERIFY_THROWS_EXCEPTION(JetError, readJetTableData(longer, QStringLiteral("other")));
    QByteArray inlineLonger = b;
    // 0x80000000 marks a value kept in the row itself; here it claims 3000 bytes, far more than
    // the row has.
    set32(inlineLonger, field, 0x80000000u | 3000);
    QVERIFY_THROWS_EXCEPTION(JetError, readJetTableData(inlineLonger, QStringLiteral("other")));
}

// Large tables list their pages in map pages of their own rather than in the map row.
void TestJetReader::usageMapPages()
{
    QByteArray b = referenceFile();
    const QStringList all = names(readJetTableData(b, QStringLiteral("updates")));
    useMapPages(b, { 5, 6 });
    QCOMPARE(names(readJetTableData(b, QStringLiteral("updates"))), all);
    QByteArray firstOnly = referenceFile();
    // Page 6 still holds rows but is missing from the map. Getting just the rows of page 5 shows
    // that the reader follows the map and does not scan the file for data pages.
    useMapPages(firstOnly, { 5 });
    const int onFirstPage = get16(b, 5 * kPage + 12);
    QCOMPARE(
        names(readJetTableData(firstOnly, QStringLiteral("updates"))), all.mid(0, onFirstPage));
}

// The application may hold its database open while the updater reads it; the file is left
// as it was.
void TestJetReader::readsAFileOthersHoldOpen()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("main.dat"));
    writeJetUpdatesFile(path, manyRows(3));
    QFile owner(path);
    QVERIFY(owner.open(QIODevice::ReadWrite));
    // Content and modification time are taken before the read, so that the comparisons at the end
    // show whether reading changed either.
    const QByteArray before = readAll(path);
    const QDateTime modified = QFileInfo(path).lastModified();
    QCOMPARE(readJetTable(path, QStringLiteral("updates")).rows.size(), 3u);
    // Writing nothing checks that the owner's handle still works, without changing the file.
    QVERIFY(owner.write("") == 0);
    owner.close();
    QCOMPARE(readAll(path), before);
    QCOMPARE(QFileInfo(path).lastModified(), modified);
    // A read-only file must be readable as well, so the reader cannot ask for write access. The
    // permission is given back afterwards, because Windows does not delete read-only files and the
    // temporary folder has to be removed.
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner));
    QCOMPARE(readJetTable(path, QStringLiteral("updates")).rows.size(), 3u);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void TestJetReader::damaged_data()
{
    // Each case is a function that alters a fresh copy of the reference file, with the table to
    // ask for. Offsets into page 4 are definition fields; those into pages 5 and 6 go through
    // rowEntry and rowStart.
    QTest::addColumn<Damage>("damage");
    QTest::addColumn<QString>("table");
    const QString updates = QStringLiteral("updates");
    QTest::newRow("no such table") << Damage([](QByteArray&) {}) << QStringLiteral("update");
    QTest::newRow("empty file") << Damage([](QByteArray& b) { b.clear(); }) << updates;
    // Pages 0 and 1 remain, so the catalogue's definition on page 2 is gone.
    QTest::newRow("cut to two pages")
        << Damage([](QByteArray& b) { b.truncate(2 * kPage); }) << updates;
    // Page 5 stays whole and 100 bytes of page 6 are left, so the damage lies behind rows that can
    // still be read.
    QTest::newRow("cut inside the rows")
        << Damage([](QByteArray& b) { b.truncate(6 * kPage + 100); }) << updates;
    QTest::newRow("pages of 2 KiB") << Damage([](QByteArray& b) {
        QByteArray small;
        // The first half of each page is kept, which moves page n to n * 2048. The zeros added
        // keep the file long: seven pages give 14336 + 16384 = 30720 bytes, more than the original
        // 28672.
        for (qsizetype at = 0; at < b.size(); at += kPage)
            small += b.mid(at, kPage / 2);
        b = small + QByteArray(4 * kPage, '\0');
    }) << updates;
    QTest::newRow("not a Jet file")
        << Damage([](QByteArray& b) { b.replace(4, 3, "Sub"); }) << updates;
    QTest::newRow("Jet 3 header") << Damage([](QByteArray& b) { b[0x14] = 0; }) << updates;
    // XOR with a nonzero value changes the byte whatever it held before.
    QTest::newRow("encrypted") << Damage([](QByteArray& b) { b[0x3F] = char(b[0x3F] ^ 0x5A); })
                               << updates;
    QTest::newRow("catalogue page of another type")
        << Damage([](QByteArray& b) { b[2 * kPage] = 0x01; }) << updates;
    QTest::newRow("garbage definition") << Damage([](QByteArray& b) {
        // Filling starts at byte 8, so the page type and the pointer to a continuation page stay
        // valid and the reader gets as far as the fields. The pattern is computed, so a failure
        // can be repeated.
        for (qsizetype i = 4 * kPage + 8; i < 5 * kPage; ++i)
            b.data()[i] = char(0xA5 ^ (i * 31));
    }) << updates;
    QTest::newRow("definition with 65535 columns")
        << Damage([](QByteArray& b) { set16(b, 4 * kPage + 45, 0xFFFF); }) << updates;
    // After 63 bytes and four column entries of 25 bytes each, the first column name's length is
    // at 163. The 32767 bytes claimed do not fit in a page.
    QTest::newRow("column name past the definition")
        << Damage([](QByteArray& b) { set16(b, 4 * kPage + 63 + 4 * 25, 0x7FFF); }) << updates;
    // The number at offset 4 names the page where the definition goes on; 4 is this page itself,
    // so following it without a check would not end.
    QTest::newRow("definition continued on itself")
        << Damage([](QByteArray& b) { set32(b, 4 * kPage + 4, 4); }) << updates;
    QTest::newRow("usage map of unknown type")
        << Damage([](QByteArray& b) { b.data()[rowStart(b, 1, 2)] = 7; }) << updates;
    // Here the map row is the kind that holds its bits itself, with its first page number after
    // the type byte. The number set lies far beyond the file.
    QTest::newRow("usage map past the file's end")
        << Damage([](QByteArray& b) { set32(b, rowStart(b, 1, 2) + 1, 0x7FFFFFF0); }) << updates;
    QTest::newRow("map page of another type") << Damage([](QByteArray& b) {
        useMapPages(b, { 5, 6 }, 0x01);
    }) << updates;
    QTest::newRow("map page naming pages past the end") << Damage([](QByteArray& b) {
        useMapPages(b, { 5, 6, 9000 });
    }) << updates;
    // The definition's pointer to the usage map is at offset 55; it now asks for row 200 of page
    // 1.
    QTest::newRow("usage map pointing at a missing row")
        << Damage([](QByteArray& b) { set32(b, 4 * kPage + 55, (1u << 8) | 200); }) << updates;
    // 0x1FFF is the largest offset 13 bits can hold, 8191, while a page ends at 4096.
    QTest::newRow("row offset past the page")
        << Damage([](QByteArray& b) { set16(b, rowEntry(5, 3), 0x1FFF); }) << updates;
    QTest::newRow("row offset inside the page header")
        << Damage([](QByteArray& b) { set16(b, rowEntry(5, 0), 4); }) << updates;
    // 2047 entries would need 14 + 2 * 2047 = 4108 bytes, so the offset table alone would run past
    // the page's 4096.
    QTest::newRow("row count larger than the page")
        << Damage([](QByteArray& b) { set16(b, 5 * kPage + 12, 0x7FF); }) << updates;
    QTest::newRow("self-looping overflow pointer") << Damage([](QByteArray& b) {
        set32(b, rowStart(b, 5, 0), (5u << 8) | 0u);
        set16(b, rowEntry(5, 0), get16(b, rowEntry(5, 0)) | 0x4000);
    }) << updates;
    QTest::newRow("overflow pointer to another table's page") << Damage([](QByteArray& b) {
        // The pointer leads to page 3, a page that exists but does not belong to `updates`, so
        // checking that the target lies within the file is not enough.
        set32(b, rowStart(b, 5, 0), (3u << 8) | 0u);
        set16(b, rowEntry(5, 0), get16(b, rowEntry(5, 0)) | 0x4000);
    }) << updates;
    // A row starts with its 16-bit column count, so this overwrites the count of row 2.
    QTest::newRow("row claiming 65535 columns")
        << Damage([](QByteArray& b) { set16(b, rowStart(b, 5, 2), 0xFFFF); }) << updates;
    QTest::newRow("variable column table past the row") << Damage([](QByteArray& b) {
        // Rows are packed downwards from the page's end, so the start of row 3 is also the end of
        // row 2, the row whose tail is damaged.
        const qsizetype end = qsizetype(5) * kPage + (get16(b, rowEntry(5, 3)) & 0x1FFF);
        set16(b, end - 1 - 2, 0x3FFF); // the count before the one-byte null mask
    }) << updates;
    QTest::newRow("variable column past the row's data") << Damage([](QByteArray& b) {
        // Counted back from the end of row 2 come one byte of null mask, two of count, then this
        // offset; 4095 is far outside so short a row.
        const qsizetype end = qsizetype(5) * kPage + (get16(b, rowEntry(5, 3)) & 0x1FFF);
        set16(b, end - 1 - 4, 0x0FFF); // the offset of the first variable column
    }) << updates;
}

void TestJetReader::damaged()
{
    QFETCH(Damage, damage);
    QFETCH(QString, table);
    // The file is built anew for each case, so no damage carries over to the next.
    QByteArray bytes = referenceFile();
    damage(bytes);
    QVERIFY_THROWS_EXCEPTION(JetError, readJetTableData(bytes, table));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("main.dat"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    // The path version must refuse the same bytes in the same way, and by the same exception type.
    QVERIFY_THROWS_EXCEPTION(JetError, readJetTable(path, table));
}

// This main creates a QCoreApplication, so the tests need no display. The .moc file is included
// below because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestJetReader)
#include "tst_jet_reader.moc"
