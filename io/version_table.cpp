// VersionTable over the sqlite3 C API: open() reads the whole table once into a value pool with
// a name index and keeps the file in WAL mode while open. Without holdCommits() a Post is its
// own transaction, synced before it returns; after it, every Post goes into one open transaction
// that only commitHeld() commits (the updater's walk holds its records so). What a column takes
// is in version_table_values.cpp, createDatabase in version_table_create.cpp.
#include "io/version_table.h"

#include "io/name_index.h"
#include "io/sqlite_statement.h"
#include "io/value_pool.h"
#include "io/version_table_values.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>

using sqlite::columnText;
using sqlite::Statement;
using sqlite::switchJournalMode;
using table_values::bind;
using table_values::Bound;
using table_values::ColumnKind;
using table_values::kindOf;

namespace {

QString quoted(const QString& identifier)
{
    QString q = identifier;
    q.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + q + QLatin1Char('"');
}

} // namespace

struct VersionTable::Data {
    sqlite3* db = nullptr;
    bool open = false;
    bool walMode = false; // switched to WAL by open(), switched back by close()
    QString path; // the database file, for reading it again
    bool holding = false; // commits wait for commitHeld()
    bool inTransaction = false; // a held transaction is open
    int busyTimeout = 5000;
    std::chrono::steady_clock::time_point busySince; // of the lock being waited for
    QString rowidName; // a name of the rowid that no column shadows
    QStringList columns;
    // The rows in table order (rowid order): their rowids and the UTF-8 text of every column. A
    // changed value is appended to the pool; the old bytes stay unused.
    std::vector<qint64> rowids;
    ValuePool<QByteArray> values;
    NameIndex index; // filename -> the first row holding it
    int filenameColumn = -1;
    qsizetype current = -1;

    enum class Change { None, Edit, Append } change = Change::None;
    std::vector<std::pair<int, Bound>> assigned; // in the order of assignment

    qsizetype rowCount() const { return qsizetype(rowids.size()); }
    bool isNull(qsizetype row, int column) const { return values.isNull(row, size_t(column)); }
    QByteArrayView bytes(qsizetype row, int column) const
    {
        return values.value(row, size_t(column));
    }
    QString text(qsizetype row, int column) const
    {
        if (isNull(row, column))
            return QString();
        const QByteArrayView utf8 = bytes(row, column);
        QString s = QString::fromUtf8(utf8.data(), utf8.size());
        return s.isNull() ? QString(QLatin1String("")) : s; // empty, not NULL
    }
    // Column `i` of the statement's current row, as the pool keeps it.
    static QByteArrayView columnBytes(sqlite3_stmt* stmt, int i)
    {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        return QByteArrayView(text, sqlite3_column_bytes(stmt, i));
    }

    int columnIndex(const QString& name) const
    {
        // Column names are matched without regard to case, as SQL does.
        for (int i = 0; i < columns.size(); ++i) {
            if (columns[i].compare(name, Qt::CaseInsensitive) == 0)
                return i;
        }
        return -1;
    }

    [[noreturn]] void fail(const QString& what, int rc = SQLITE_OK) const
    {
        QString message = QStringLiteral("table updates: ") + what;
        if (rc != SQLITE_OK) {
            message += QStringLiteral(": ")
                + QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        }
        throw TableError(message.toStdString());
    }

    void requireOpen() const
    {
        if (!open)
            fail(QStringLiteral("the table is not open"));
    }

    // Reads the row with `rowid` into `row` (appending a row when row == rowCount()).
    bool reloadRow(qint64 rowid, qsizetype row)
    {
        Statement stmt(db, QStringLiteral("SELECT * FROM updates WHERE %1 = ?1").arg(rowidName));
        if (!stmt.ok())
            return false;
        sqlite3_bind_int64(stmt.get(), 1, rowid);
        if (sqlite3_step(stmt.get()) != SQLITE_ROW)
            return false;
        const int n = std::min<int>(sqlite3_column_count(stmt.get()), int(columns.size()));
        if (row == rowCount()) {
            rowids.push_back(rowid);
            values.appendRow();
        }
        bool ok = true;
        for (int i = 0; i < n; ++i) {
            if (sqlite3_column_type(stmt.get(), i) == SQLITE_NULL)
                values.setNull(row, size_t(i));
            else
                ok = values.set(row, size_t(i), columnBytes(stmt.get(), i)) && ok;
        }
        return ok;
    }
};

VersionTable::VersionTable()
    : d(std::make_unique<Data>())
{
}

VersionTable::~VersionTable()
{
    close();
}

bool VersionTable::open(const QString& databasePath)
{
    CHECK_CALLER(m_caller);
    close();
    // Opening never creates anything: a missing file fails here.
    sqlite3* db = nullptr;
    const QByteArray path = databasePath.toUtf8();
    if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_handler(db, &VersionTable::onBusy, this);
    // SQLite opens lazily; reading the catalogue tells whether this is a database at all. A commit
    // is on disk before it returns (synchronous=FULL).
    if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master; PRAGMA synchronous=FULL;", nullptr,
            nullptr, nullptr)
        != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    d->db = db;
    d->path = databasePath;

    // Only a real table has rows that a change can be written back to.
    {
        Statement kind(db,
            QStringLiteral("SELECT type FROM sqlite_master "
                           "WHERE name = 'updates' COLLATE NOCASE"));
        if (!kind.ok() || sqlite3_step(kind.get()) != SQLITE_ROW
            || columnText(kind.get(), 0) != QLatin1String("table"))
            return false;
    }
    // The columns, from the same statement the cursor would run.
    {
        Statement probe(db, QStringLiteral("SELECT * FROM updates"));
        if (!probe.ok())
            return false;
        for (int i = 0; i < sqlite3_column_count(probe.get()); ++i) {
            d->columns.append(QString::fromUtf8(sqlite3_column_name(probe.get(), i)));
        }
    }
    for (const char* candidate : { "rowid", "_rowid_", "oid" }) {
        if (d->columnIndex(QString::fromLatin1(candidate)) < 0) {
            d->rowidName = QString::fromLatin1(candidate);
            break;
        }
    }
    // A view or a table WITHOUT ROWID has no stable row identity to write back to.
    Statement all(db, QStringLiteral("SELECT %1, * FROM updates ORDER BY %1").arg(d->rowidName));
    if (d->rowidName.isEmpty() || !all.ok()) {
        d->columns.clear();
        return false;
    }
    const int n = int(d->columns.size());
    d->values.setColumnCount(size_t(n));
    int rc;
    bool fits = true;
    while (fits && (rc = sqlite3_step(all.get())) == SQLITE_ROW) {
        d->rowids.push_back(sqlite3_column_int64(all.get(), 0));
        for (int i = 0; i < n && fits; ++i) {
            if (sqlite3_column_type(all.get(), i + 1) == SQLITE_NULL)
                d->values.appendNull();
            else
                fits = d->values.append(Data::columnBytes(all.get(), i + 1));
        }
    }
    // Row numbers are 32-bit in the index; a table beyond that is not a version table.
    if (!fits || rc != SQLITE_DONE || d->rowCount() >= std::numeric_limits<qint32>::max()) {
        d->rowids.clear();
        d->values.clear();
        d->columns.clear();
        return false;
    }
    d->filenameColumn = d->columnIndex(QStringLiteral("filename"));
    d->index.rebuild(d->values, d->filenameColumn);
    d->open = true;
    // While the table is open each Post is one append to a write-ahead log, synced before Post
    // returns (synchronous=FULL): as durable as a rollback-journal commit at one sync instead of
    // three or four. close() turns the file back into a plain rollback-journal database, so at
    // rest it is the one self-contained file every SQLite reader opens; after a crash SQLite
    // replays the log at the next open. Where the log cannot be had (a folder we cannot create
    // files in) the file keeps its own journal.
    sqlite3_reset(all.get()); // the read is over: a journal change needs no reader left
    d->walMode = switchJournalMode(db, "PRAGMA journal_mode=WAL") == QLatin1String("wal");
    return true;
}

bool VersionTable::isConnected() const
{
    CHECK_CALLER(m_caller);
    return d->db != nullptr;
}

bool VersionTable::isOpen() const
{
    CHECK_CALLER(m_caller);
    return d->open;
}

void VersionTable::close()
{
    CHECK_CALLER(m_caller);
    if (d->db) {
        // Held records describe what the caller has not yet made durable: they are dropped.
        if (d->inTransaction)
            sqlite3_exec(d->db, "ROLLBACK", nullptr, nullptr, nullptr);
        if (d->walMode)
            switchJournalMode(d->db, "PRAGMA journal_mode=DELETE");
        sqlite3_close_v2(d->db);
    }
    const int busy = d->busyTimeout;
    const bool holding = d->holding;
    d = std::make_unique<Data>();
    d->busyTimeout = busy;
    d->holding = holding;
}

void VersionTable::holdCommits()
{
    CHECK_CALLER(m_caller);
    d->holding = true;
}

bool VersionTable::hasHeldRecords() const
{
    CHECK_CALLER(m_caller);
    return d->inTransaction;
}

void VersionTable::commitHeld()
{
    CHECK_CALLER(m_caller);
    if (!d->inTransaction)
        return;
    // synchronous=FULL: the log is synced before COMMIT returns.
    const int rc = sqlite3_exec(d->db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        d->inTransaction = false;
        return;
    }
    const QString message = QStringLiteral("table updates: cannot commit the records: ")
        + QString::fromUtf8(sqlite3_errmsg(d->db));
    dropHeld();
    throw TableError(message.toStdString());
}

// The held transaction is gone (or must go): the file keeps what it had before it, and the rows
// in memory are read from the file again so that lookups see what the file holds.
void VersionTable::dropHeld()
{
    if (!sqlite3_get_autocommit(d->db))
        sqlite3_exec(d->db, "ROLLBACK", nullptr, nullptr, nullptr);
    d->inTransaction = false;
    // A change that is pending stays pending, on the same row where that row is still there.
    const Data::Change change = d->change;
    auto assigned = std::move(d->assigned);
    const qint64 rowid
        = d->current >= 0 && d->current < d->rowCount() ? d->rowids[size_t(d->current)] : -1;
    const QString path = d->path;
    close();
    if (!open(path) || change == Data::Change::None)
        return;
    if (change == Data::Change::Edit) {
        const auto row = std::find(d->rowids.begin(), d->rowids.end(), rowid);
        if (row == d->rowids.end())
            return;
        d->current = row - d->rowids.begin();
    }
    d->change = change;
    d->assigned = std::move(assigned);
}

void VersionTable::setBusyTimeout(int milliseconds)
{
    CHECK_CALLER(m_caller);
    d->busyTimeout = milliseconds;
}

void VersionTable::stopWaiting()
{
    m_stopWaiting = true;
}

int VersionTable::onBusy(void* table, int count)
{
    // Runs on the thread of the call that waits; only the stop flag comes from elsewhere.
    auto* self = static_cast<VersionTable*>(table);
    Data& d = *self->d;
    const auto now = std::chrono::steady_clock::now();
    if (count == 0)
        d.busySince = now;
    if (self->m_stopWaiting || now - d.busySince >= std::chrono::milliseconds(d.busyTimeout))
        return 0;
    sqlite3_sleep(10);
    return 1;
}

qsizetype VersionTable::recordCount() const
{
    CHECK_CALLER(m_caller);
    return d->rowCount();
}

QStringList VersionTable::columnNames() const
{
    CHECK_CALLER(m_caller);
    return d->columns;
}

bool VersionTable::hasPendingChange() const
{
    CHECK_CALLER(m_caller);
    return d->change != Data::Change::None;
}

void VersionTable::settle()
{
    // A change that was begun and failed: what was assigned is stored, an untouched one dropped.
    if (d->change == Data::Change::None)
        return;
    if (d->assigned.empty())
        d->change = Data::Change::None;
    else
        Post();
}

bool VersionTable::Locate(const QString& filename)
{
    CHECK_CALLER(m_caller);
    d->requireOpen();
    settle();
    if (d->filenameColumn < 0)
        d->fail(QStringLiteral("there is no column filename"));
    const qsizetype row = d->index.find(d->values, filename.toUtf8());
    if (row < 0)
        return false;
    d->current = row;
    return true;
}

std::optional<QString> VersionTable::versionOf(const QString& filename) const
{
    CHECK_CALLER(m_caller);
    d->requireOpen();
    if (d->filenameColumn < 0)
        d->fail(QStringLiteral("there is no column filename"));
    const int c = d->columnIndex(QStringLiteral("ver"));
    if (c < 0)
        d->fail(QStringLiteral("there is no column ver"));
    const qsizetype row = d->index.find(d->values, filename.toUtf8());
    if (row < 0)
        return std::nullopt;
    return d->isNull(row, c) ? QString() : d->text(row, c);
}

QString VersionTable::FieldAsString(const QString& column) const
{
    CHECK_CALLER(m_caller);
    d->requireOpen();
    const int c = d->columnIndex(column);
    if (c < 0)
        d->fail(QStringLiteral("there is no column %1").arg(column));
    // While a change is pending the record being edited is the one read, as a dataset in edit
    // state shows its buffer.
    if (d->change != Data::Change::None) {
        for (const auto& [col, value] : d->assigned) {
            if (col != c)
                continue;
            switch (value.kind) {
            case Bound::Null:
                return QString();
            case Bound::Integer:
                return QString::number(value.integer);
            case Bound::Text:
                return value.text;
            }
        }
        if (d->change == Data::Change::Append)
            return QString();
    }
    if (d->current < 0 || d->current >= d->rowCount())
        d->fail(QStringLiteral("there is no current record"));
    return d->isNull(d->current, c) ? QString() : d->text(d->current, c);
}

void VersionTable::Edit()
{
    CHECK_CALLER(m_caller);
    d->requireOpen();
    if (d->change == Data::Change::Edit)
        return;
    if (d->change == Data::Change::Append)
        settle();
    if (d->current < 0 || d->current >= d->rowCount())
        d->fail(QStringLiteral("there is no current record to edit"));
    d->change = Data::Change::Edit;
    d->assigned.clear();
}

void VersionTable::Append()
{
    CHECK_CALLER(m_caller);
    d->requireOpen();
    settle();
    d->change = Data::Change::Append;
    d->assigned.clear();
}

void VersionTable::SetField(const QString& column, const QVariant& value)
{
    CHECK_CALLER(m_caller);
    d->requireOpen();
    if (d->change == Data::Change::None)
        d->fail(QStringLiteral("%1 is assigned while no change has begun").arg(column));
    // Column names come from our own code, but only a column the table has may reach the SQL.
    const int c = d->columnIndex(column);
    if (c < 0)
        d->fail(QStringLiteral("there is no column %1").arg(column));
    const std::optional<ColumnKind> kind = kindOf(column);
    if (!kind)
        d->fail(QStringLiteral("the column %1 is not one the updater writes").arg(column));
    std::optional<Bound> b = bind(*kind, value);
    if (!b) {
        d->fail(QStringLiteral("the value '%1' does not fit the column %2")
                    .arg(value.toString(), d->columns[c]));
    }

    for (auto& [col, existing] : d->assigned) {
        if (col == c) {
            existing = *std::move(b);
            return;
        }
    }
    d->assigned.emplace_back(c, *std::move(b));
}

void VersionTable::Post()
{
    CHECK_CALLER(m_caller);
    d->requireOpen();
    if (d->change == Data::Change::None)
        d->fail(QStringLiteral("Post without a change"));
    const bool editing = d->change == Data::Change::Edit;
    if (editing && d->assigned.empty()) {
        d->change = Data::Change::None;
        return;
    }

    QString sql;
    if (editing) {
        QStringList sets;
        for (size_t i = 0; i < d->assigned.size(); ++i)
            sets.append(QStringLiteral("%1 = ?%2")
                            .arg(quoted(d->columns[d->assigned[i].first]))
                            .arg(i + 1));
        sql = QStringLiteral("UPDATE updates SET %1 WHERE %2 = ?%3")
                  .arg(sets.join(QStringLiteral(", ")), d->rowidName)
                  .arg(d->assigned.size() + 1);
    } else if (d->assigned.empty()) {
        // Every column takes the table's default.
        sql = QStringLiteral("INSERT INTO updates DEFAULT VALUES");
    } else {
        QStringList names;
        QStringList params;
        for (size_t i = 0; i < d->assigned.size(); ++i) {
            names.append(quoted(d->columns[d->assigned[i].first]));
            params.append(QStringLiteral("?%1").arg(i + 1));
        }
        sql = QStringLiteral("INSERT INTO updates (%1) VALUES (%2)")
                  .arg(names.join(QStringLiteral(", ")), params.join(QStringLiteral(", ")));
    }

    Statement stmt(d->db, sql);
    if (!stmt.ok())
        d->fail(QStringLiteral("cannot prepare the change"), stmt.prepareResult());
    std::vector<QByteArray> keep; // bound texts must outlive the step
    keep.reserve(d->assigned.size());
    for (size_t i = 0; i < d->assigned.size(); ++i) {
        const Bound& b = d->assigned[i].second;
        const int p = int(i + 1);
        switch (b.kind) {
        case Bound::Null:
            sqlite3_bind_null(stmt.get(), p);
            break;
        case Bound::Integer:
            sqlite3_bind_int64(stmt.get(), p, b.integer);
            break;
        case Bound::Text:
            keep.push_back(b.text.toUtf8());
            sqlite3_bind_text(
                stmt.get(), p, keep.back().constData(), int(keep.back().size()), SQLITE_STATIC);
            break;
        }
    }
    qint64 rowid = 0;
    if (editing) {
        rowid = d->rowids[size_t(d->current)];
        sqlite3_bind_int64(stmt.get(), int(d->assigned.size() + 1), rowid);
    }
    // Outside a transaction the statement commits by itself: once it is done, the change is on
    // disk (synchronous=FULL), so a walk that ends early keeps what it recorded. While commits are
    // held it goes into the open transaction, and only commitHeld() commits it.
    if (d->holding && !d->inTransaction) {
        const int begun = sqlite3_exec(d->db, "BEGIN", nullptr, nullptr, nullptr);
        if (begun != SQLITE_OK)
            d->fail(QStringLiteral("cannot begin a transaction"), begun);
        d->inTransaction = true;
    }
    const int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_DONE) {
        // A failed statement leaves the transaction open unless SQLite had to roll it back
        // (a full disk, an I/O error): then the held records are gone from the file too.
        if (d->inTransaction && sqlite3_get_autocommit(d->db)) {
            const QString message = QStringLiteral("table updates: cannot store the record: ")
                + QString::fromUtf8(sqlite3_errmsg(d->db));
            dropHeld();
            throw TableError(message.toStdString());
        }
        d->fail(editing ? QStringLiteral("cannot store the changed record")
                        : QStringLiteral("cannot store the new record"),
            rc);
    }
    if (editing && sqlite3_changes(d->db) != 1)
        d->fail(QStringLiteral("the record being changed is no longer in the file"));
    if (!editing)
        rowid = sqlite3_last_insert_rowid(d->db);

    // What the file now holds (defaults, triggers) is what later reads see.
    const qsizetype row = editing ? d->current : d->rowCount();
    const QByteArray oldName = editing && d->filenameColumn >= 0
        ? d->bytes(row, d->filenameColumn).toByteArray()
        : QByteArray();
    const bool oldNull = editing && d->filenameColumn >= 0 && d->isNull(row, d->filenameColumn);
    d->change = Data::Change::None;
    d->assigned.clear();
    if (!d->reloadRow(rowid, row)) {
        // Stored, but not readable back: keep the copy in memory consistent without it.
        if (row == d->rowCount()) {
            d->rowids.push_back(rowid);
            d->values.appendRow();
        }
    }
    d->current = row;
    if (d->filenameColumn < 0)
        return;
    if (editing) {
        if (d->isNull(row, d->filenameColumn) != oldNull
            || d->bytes(row, d->filenameColumn) != QByteArrayView(oldName))
            d->index.rebuild(d->values, d->filenameColumn);
    } else {
        d->index.add(d->values, row);
    }
}
