// VersionTable::createDatabase: a new database file with the table `updates`, built under another
// name and moved into place only when complete.
#include "io/version_table.h"

#include "io/sqlite_statement.h"
#include "io/version_table_values.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <optional>
#include <vector>

using table_values::bind;
using table_values::Bound;
using table_values::ColumnKind;

namespace {

// Inserts `rows` (filename, ver, filesize, createdate) into the new table `updates` of `db` in
// one transaction; the error, or an empty text.
QString insertRows(sqlite3* db, const std::vector<QVariantList>& rows)
{
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
        return QString::fromUtf8(sqlite3_errmsg(db));
    sqlite::Statement insert(db,
        QStringLiteral("INSERT INTO updates (filename, ver, filesize, createdate) "
                       "VALUES (?, ?, ?, ?)"));
    if (!insert.ok())
        return QString::fromUtf8(sqlite3_errmsg(db));
    const ColumnKind kinds[]
        = { ColumnKind::Text, ColumnKind::Text, ColumnKind::Integer, ColumnKind::DateTime };
    for (const QVariantList& row : rows) {
        sqlite3_reset(insert.get());
        for (int i = 0; i < 4; ++i) {
            const std::optional<Bound> b = bind(kinds[i], row.value(i));
            if (!b)
                return QStringLiteral("a value of row %1 does not fit its column")
                    .arg(&row - rows.data() + 1);
            int bound = SQLITE_OK;
            if (b->kind == Bound::Text) {
                const QByteArray utf8 = b->text.toUtf8();
                bound = sqlite3_bind_text(
                    insert.get(), i + 1, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
            } else if (b->kind == Bound::Integer) {
                bound = sqlite3_bind_int64(insert.get(), i + 1, b->integer);
            } else {
                bound = sqlite3_bind_null(insert.get(), i + 1);
            }
            if (bound != SQLITE_OK)
                return QString::fromUtf8(sqlite3_errmsg(db));
        }
        if (sqlite3_step(insert.get()) != SQLITE_DONE)
            return QString::fromUtf8(sqlite3_errmsg(db));
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        return QString::fromUtf8(sqlite3_errmsg(db));
    return QString();
}

} // namespace

void VersionTable::createDatabase(const QString& path, const std::vector<QVariantList>& rows)
{
    auto fail = [&](const QString& why) {
        throw TableError(
            QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path), why).toStdString());
    };
    const QFileInfo target(path);
    if (target.exists() || target.isSymLink())
        fail(QStringLiteral("already exists; it is not replaced"));
    if (!target.dir().exists())
        fail(QStringLiteral("the folder does not exist"));

    QTemporaryFile staging(
        target.dir().filePath(QStringLiteral(".%1.XXXXXX").arg(target.fileName())));
    staging.setAutoRemove(true);
    if (!staging.open())
        fail(QStringLiteral("cannot create a file in its folder: ") + staging.errorString());
    staging.close();

    sqlite3* db = nullptr;
    // The journal stays the default rollback journal: the file is one self-contained file for
    // every SQLite reader, and each later write commits in it directly.
    int rc = sqlite3_open_v2(
        staging.fileName().toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_exec(db,
            "CREATE TABLE updates ("
            "filename TEXT, "
            "ver TEXT, "
            "filesize INTEGER CHECK (filesize BETWEEN -2147483648 AND 2147483647), "
            "createdate DATETIME);"
            // Lookups by name for other tools; the updater indexes in memory.
            "CREATE INDEX updates_filename ON updates (filename);",
            nullptr, nullptr, nullptr);
    }
    QString error;
    if (rc == SQLITE_OK && !rows.empty())
        error = insertRows(db, rows);
    if (error.isEmpty() && rc != SQLITE_OK)
        error = QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    if (!error.isEmpty() && rc == SQLITE_OK)
        rc = SQLITE_ERROR;
    if (sqlite3_close(db) != SQLITE_OK && rc == SQLITE_OK)
        fail(QStringLiteral("cannot close the new database"));
    if (rc != SQLITE_OK)
        fail(QStringLiteral("cannot create the table: ") + error);
    QFile::setPermissions(staging.fileName(),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    // Renaming never replaces an existing file, so a file that appeared meanwhile is kept. The
    // staging file's own rename lets go of its handle first: Windows moves no open file.
    if (!staging.rename(path))
        fail(QStringLiteral("cannot move the new database into place (does it exist now?)"));
    staging.setAutoRemove(false);
}
