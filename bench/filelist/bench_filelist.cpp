// Benchmark of the walk DownloadFiles makes when nothing needs fetching: load the file list,
// then per record read its fields, look the name up in the version table and read its ver.
//
//   bench_filelist generate N DIR   writes DIR/UPDATE.XML (N records) and DIR/main.dat (N rows)
//   bench_filelist walk DIR         loads, opens and walks; prints the times in ms
//   bench_filelist post N DIR       appends N records, each Post durable on its own; ms per Post
#include "io/ado_writer.h"
#include "io/file_list.h"
#include "io/version_table.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <cstdio>
#include <sqlite3.h>

namespace {

// Pads the index to six decimal digits, so 42 gives bin/模块_000042.dll. Both the file list and the
// version table take their names from here, which is what lets walk find each record; the
// non-ASCII part also puts text conversion into the measured path.
QString nameOf(int i)
{
    return QStringLiteral("bin/模块_%1.dll").arg(i, 6, 10, QLatin1Char('0'));
}

// Writes the same N names, versions, sizes and dates twice, once as XML and once as table rows.
// Returns 1 when the XML cannot be opened or written, or when the final commit fails.
int generate(int n, const QString& dir)
{
    QDir().mkpath(dir);
    // A fixed moment, equal to the text bound as the fourth column below, so repeated runs get the
    // same input.
    const QDateTime when(QDate(2024, 5, 1), QTime(10, 20, 30), Qt::UTC);
    std::vector<FileListEntry> entries;
    entries.reserve(size_t(n));
    for (int i = 0; i < n; ++i)
        entries.push_back({ nameOf(i), QStringLiteral("2.0.%1").arg(i % 100), 1000 + i, when });
    QFile xml(QDir(dir).filePath(QStringLiteral("UPDATE.XML")));
    if (!xml.open(QIODevice::WriteOnly) || xml.write(adoFileListXml(entries)) < 0)
        return 1;
    xml.close();

    const QString dbPath = QDir(dir).filePath(QStringLiteral("main.dat"));
    // An older table is deleted first, so rows of an earlier run with another N do not stay
    // behind.
    QFile::remove(dbPath);
    VersionTable::createDatabase(dbPath);
    sqlite3* db = nullptr;
    sqlite3_open_v2(dbPath.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // One transaction around all the inserts: without it SQLite would commit each row on its own,
    // which makes a large N very slow.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO updates VALUES (?1, ?2, ?3, ?4)", -1, &stmt, nullptr);
    for (int i = 0; i < n; ++i) {
        const QByteArray name = nameOf(i).toUtf8();
        // Every installed file at the list's version: the walk skips them all.
        const QByteArray ver = QStringLiteral("2.0.%1").arg(i % 100).toUtf8();
        // SQLITE_TRANSIENT makes SQLite take its own copy, as name and ver end with each turn of
        // the loop. The date below is a literal that outlives the statement, so SQLITE_STATIC is
        // enough there.
        sqlite3_bind_text(stmt, 1, name.constData(), int(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, ver.constData(), int(ver.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(stmt, 3, 1000 + i);
        sqlite3_bind_text(stmt, 4, "2024-05-01 10:20:30", -1, SQLITE_STATIC);
        sqlite3_step(stmt);
        // A stepped statement must be reset before new values can be bound to it.
        sqlite3_reset(stmt);
    }
    // The statement goes before the connection: sqlite3_close refuses to close while one is still
    // open.
    sqlite3_finalize(stmt);
    const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc == SQLITE_OK ? 0 : 1;
}

int walk(const QString& dir)
{
    QElapsedTimer total;
    total.start();
    QElapsedTimer t;
    t.start();
    FileList list;
    list.LoadFromFile(QDir(dir).filePath(QStringLiteral("UPDATE.XML")));
    list.First();
    // restart returns the time so far and begins again at zero, so load, open and walk are timed
    // separately, while total runs across all three.
    const qint64 loadMs = t.restart();
    VersionTable table;
    if (!table.open(QDir(dir).filePath(QStringLiteral("main.dat")))) {
        std::fprintf(stderr, "cannot open the table\n");
        return 1;
    }
    const qint64 openMs = t.restart();
    qsizetype found = 0, same = 0;
    qint64 sizes = 0;
    for (; !list.Eof(); list.Next()) {
        const QString name = list.FieldByName(QStringLiteral("filename")).AsString();
        if (table.Locate(name)) {
            ++found;
            if (table.FieldAsString(QStringLiteral("ver"))
                == list.FieldByName(QStringLiteral("ver")).AsString())
                ++same;
        }
        sizes += list.FieldByName(QStringLiteral("filesize")).AsInteger();
        // The date is read for its cost alone and the value dropped.
        list.FieldByName(QStringLiteral("createdate")).AsDateTime();
    }
    const qint64 walkMs = t.elapsed();
    std::printf("records=%lld found=%lld same=%lld sizes=%lld load_ms=%lld open_ms=%lld "
                "walk_ms=%lld total_ms=%lld\n",
        static_cast<long long>(list.RecordCount()), static_cast<long long>(found),
        static_cast<long long>(same), static_cast<long long>(sizes), static_cast<long long>(loadMs),
        static_cast<long long>(openMs), static_cast<long long>(walkMs),
        static_cast<long long>(total.elapsed()));
    // Success means that every record had its row; differing versions show only in the printed
    // count. An empty list also passes, as 0 equals 0.
    return found == list.RecordCount() ? 0 : 1;
}

int post(const QString& dir, int n)
{
    VersionTable table;
    if (!table.open(QDir(dir).filePath(QStringLiteral("main.dat")))) {
        std::fprintf(stderr, "cannot open the table\n");
        return 1;
    }
    const QDateTime when(QDate(2024, 5, 1), QTime(10, 20, 30), Qt::UTC);
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < n; ++i) {
        const QString name = QStringLiteral("new/%1.dll").arg(i);
        // The result is not used: the lookup is part of the time measured per record, and a new
        // row is appended either way.
        table.Locate(name);
        table.Append();
        table.SetField(QStringLiteral("filename"), name);
        table.SetField(QStringLiteral("filesize"), i);
        table.SetField(QStringLiteral("ver"), QStringLiteral("3.0"));
        table.SetField(QStringLiteral("createdate"), when);
        table.Post();
    }
    // Nanoseconds to milliseconds, then per record: 500000000 ns over 100 posts prints 5.000.
    std::printf("posts=%d ms_per_post=%.3f\n", n, double(t.nsecsElapsed()) / 1e6 / n);
    return 0;
}

} // namespace

// The argument count includes the program's name, so 4 means a mode and two operands. An N that is
// not a number becomes 0.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 4 && args[1] == QLatin1String("generate"))
        return generate(args[2].toInt(), args[3]);
    if (args.size() == 3 && args[1] == QLatin1String("walk"))
        return walk(args[2]);
    if (args.size() == 4 && args[1] == QLatin1String("post"))
        return post(args[3], args[2].toInt());
    std::fprintf(stderr, "usage: bench_filelist generate N DIR | walk DIR | post N DIR\n");
    return 2;
}
