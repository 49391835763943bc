// The table `updates` over the sqlite3 C API: one read of the whole table at open, an in-memory
// index of file names, and writes that are committed to the file before Post returns.
#include "io/version_table.h"

#include "io/ado_values.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <limits>
#include <optional>
#include <sqlite3.h>
#include <vector>

namespace {

// A value bound to a statement.
struct Bound {
    enum Kind : quint8 { Null, Integer, Real, Text } kind = Null;
    qint64 integer = 0;
    double real = 0;
    QString text;
};

enum class Affinity { Integer, Text, Real, Numeric, Blob };

// SQLite's rules for the affinity of a declared column type.
Affinity affinityOf(const QString& declType)
{
    const QString t = declType.toUpper();
    if (t.contains(QLatin1String("INT")))
        return Affinity::Integer;
    if (t.contains(QLatin1String("CHAR")) || t.contains(QLatin1String("CLOB"))
        || t.contains(QLatin1String("TEXT")))
        return Affinity::Text;
    if (t.isEmpty() || t.contains(QLatin1String("BLOB")))
        return Affinity::Blob;
    if (t.contains(QLatin1String("REAL")) || t.contains(QLatin1String("FLOA"))
        || t.contains(QLatin1String("DOUB")))
        return Affinity::Real;
    return Affinity::Numeric;
}

bool isDateType(const QString& declType)
{
    const QString t = declType.toUpper();
    return t.contains(QLatin1String("DATE")) || t.contains(QLatin1String("TIME"));
}

QString quoted(const QString& identifier)
{
    QString q = identifier;
    q.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + q + QLatin1Char('"');
}

bool isIntegral(const QVariant& v)
{
    switch (v.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

bool isFloating(const QVariant& v)
{
    return v.metaType().id() == QMetaType::Double || v.metaType().id() == QMetaType::Float;
}

// RAII for a prepared statement.
class Statement {
public:
    Statement(sqlite3* db, const QString& sql)
    {
        const QByteArray utf8 = sql.toUtf8();
        m_rc = sqlite3_prepare_v2(db, utf8.constData(), int(utf8.size()), &m_stmt, nullptr);
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return m_rc == SQLITE_OK && m_stmt; }
    int prepareResult() const { return m_rc; }
    sqlite3_stmt* get() const { return m_stmt; }

private:
    sqlite3_stmt* m_stmt = nullptr;
    int m_rc = SQLITE_OK;
};

QString columnText(sqlite3_stmt* stmt, int i)
{
    if (sqlite3_column_type(stmt, i) == SQLITE_NULL)
        return QString();
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
    const int size = sqlite3_column_bytes(stmt, i);
    QString s = QString::fromUtf8(text, size);
    if (s.isNull())
        s = QLatin1String(""); // empty, not NULL
    return s;
}

} // namespace

struct VersionTable::Data {
    sqlite3* db = nullptr;
    bool open = false;
    bool walMode = false; // switched to WAL by open(), switched back by close()
    int busyTimeout = 5000;
    QString rowidName; // a name of the rowid that no column shadows
    QStringList columns;
    QStringList declTypes;
    // The rows in table order (rowid order): their rowids and the UTF-8 text of every column,
    // row by row, in one pool (two integers per value, no allocation per value; a length of
    // kNull is NULL). A changed value is appended to the pool; the old bytes stay unused.
    static constexpr quint32 kNull = std::numeric_limits<quint32>::max();
    struct Cell {
        quint32 offset;
        quint32 length;
    };
    std::vector<qint64> rowids;
    std::vector<Cell> cells;
    QByteArray pool;
    // filename -> the first row holding it, by open addressing over row numbers (-1: free), so
    // no lookup walks the rows and the index holds no copies of the names.
    std::vector<qint32> buckets;
    qsizetype used = 0;
    int filenameColumn = -1;
    qsizetype current = -1;

    enum class Change { None, Edit, Append } change = Change::None;
    std::vector<std::pair<int, Bound>> assigned; // in the order of assignment

    qsizetype rowCount() const { return qsizetype(rowids.size()); }
    Cell& cell(qsizetype row, int column)
    {
        return cells[size_t(row) * size_t(columns.size()) + size_t(column)];
    }
    const Cell& cell(qsizetype row, int column) const
    {
        return cells[size_t(row) * size_t(columns.size()) + size_t(column)];
    }
    QByteArrayView bytes(qsizetype row, int column) const
    {
        const Cell& c = cell(row, column);
        return c.length == kNull ? QByteArrayView()
                                 : QByteArrayView(pool.constData() + c.offset, c.length);
    }
    bool isNull(qsizetype row, int column) const { return cell(row, column).length == kNull; }
    QString text(qsizetype row, int column) const
    {
        if (isNull(row, column))
            return QString();
        const QByteArrayView b = bytes(row, column);
        QString s = QString::fromUtf8(b);
        return s.isNull() ? QString(QLatin1String("")) : s; // empty, not NULL
    }
    // Stores the column `i` of the statement's current row as the cell.
    bool store(Cell& c, sqlite3_stmt* stmt, int i)
    {
        if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
            c = { 0, kNull };
            return true;
        }
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        const int size = sqlite3_column_bytes(stmt, i);
        if (quint64(pool.size()) + quint64(size) >= kNull)
            return false;
        c = { quint32(pool.size()), quint32(size) };
        pool.append(text, size);
        return true;
    }

    qsizetype findSlot(QByteArrayView name) const
    {
        if (buckets.empty())
            return -1;
        const size_t mask = buckets.size() - 1;
        for (size_t h = qHash(name) & mask;; h = (h + 1) & mask) {
            const qint32 row = buckets[h];
            if (row < 0 || bytes(row, filenameColumn) == name)
                return qsizetype(h);
        }
    }
    qsizetype find(QByteArrayView name) const
    {
        const qsizetype slot = findSlot(name);
        return slot < 0 ? -1 : buckets[size_t(slot)];
    }
    // Indexes `row` under its name unless an earlier row holds that name.
    void indexRow(qsizetype row)
    {
        if (isNull(row, filenameColumn))
            return;
        if (size_t(used + 1) * 2 > buckets.size()) {
            rebuildIndex(std::max<size_t>(64, buckets.size() * 2));
            return;
        }
        const qsizetype slot = findSlot(bytes(row, filenameColumn));
        if (buckets[size_t(slot)] < 0) {
            buckets[size_t(slot)] = qint32(row);
            ++used;
        }
    }
    void rebuildIndex(size_t minimum = 0)
    {
        size_t size = 64;
        while (size < std::max<size_t>(minimum, size_t(rowCount()) * 2 + 2))
            size *= 2;
        buckets.assign(size, -1);
        used = 0;
        if (filenameColumn < 0)
            return;
        // In table order, so that the first row of each name is the one found.
        for (qsizetype r = 0; r < rowCount(); ++r) {
            if (isNull(r, filenameColumn))
                continue;
            const qsizetype slot = findSlot(bytes(r, filenameColumn));
            if (buckets[size_t(slot)] < 0) {
                buckets[size_t(slot)] = qint32(r);
                ++used;
            }
        }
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
            cells.resize(cells.size() + size_t(columns.size()), Cell { 0, kNull });
        }
        bool ok = true;
        for (int i = 0; i < n; ++i)
            ok = store(cell(row, i), stmt.get(), i) && ok;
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

namespace {

// Runs a journal_mode pragma and returns the mode the file is in afterwards (empty on failure).
QString execMode(sqlite3* db, const char* pragma)
{
    Statement st(db, QString::fromLatin1(pragma));
    if (!st.ok() || sqlite3_step(st.get()) != SQLITE_ROW)
        return QString();
    return columnText(st.get(), 0).toLower();
}

} // namespace

bool VersionTable::open(const QString& databasePath)
{
    close();
    // Opening never creates anything: a missing file fails here.
    sqlite3* db = nullptr;
    const QByteArray path = databasePath.toUtf8();
    if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, d->busyTimeout);
    // SQLite opens lazily; reading the catalogue tells whether this is a database at all. Each
    // write is its own transaction, committed to disk before Post returns (synchronous=FULL).
    if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master; PRAGMA synchronous=FULL;", nullptr,
            nullptr, nullptr)
        != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    d->db = db;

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
            const char* decl = sqlite3_column_decltype(probe.get(), i);
            d->declTypes.append(decl ? QString::fromUtf8(decl) : QString());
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
        d->declTypes.clear();
        return false;
    }
    const int n = int(d->columns.size());
    int rc;
    bool fits = true;
    while (fits && (rc = sqlite3_step(all.get())) == SQLITE_ROW) {
        d->rowids.push_back(sqlite3_column_int64(all.get(), 0));
        for (int i = 0; i < n; ++i) {
            d->cells.push_back({ 0, Data::kNull });
            fits = d->store(d->cells.back(), all.get(), i + 1) && fits;
        }
    }
    // Row numbers are 32-bit in the index; a table beyond that is not a version table.
    if (!fits || rc != SQLITE_DONE || d->rowCount() >= std::numeric_limits<qint32>::max()) {
        d->rowids.clear();
        d->cells.clear();
        d->pool.clear();
        d->columns.clear();
        d->declTypes.clear();
        return false;
    }
    d->filenameColumn = d->columnIndex(QStringLiteral("filename"));
    d->rebuildIndex();
    d->open = true;
    // While the table is open each Post is one append to a write-ahead log, synced before Post
    // returns (synchronous=FULL): as durable as a rollback-journal commit at one sync instead of
    // three or four. close() turns the file back into a plain rollback-journal database, so at
    // rest it is the one self-contained file every SQLite reader opens; after a crash SQLite
    // replays the log at the next open. Where the log cannot be had (a folder we cannot create
    // files in) the file keeps its own journal.
    sqlite3_reset(all.get()); // the read is over: a journal change needs no reader left
    d->walMode = execMode(db, "PRAGMA journal_mode=WAL") == QLatin1String("wal");
    return true;
}

bool VersionTable::isConnected() const
{
    return d->db != nullptr;
}

bool VersionTable::isOpen() const
{
    return d->open;
}

void VersionTable::close()
{
    if (d->db) {
        if (d->walMode)
            execMode(d->db, "PRAGMA journal_mode=DELETE");
        sqlite3_close_v2(d->db);
    }
    const int busy = d->busyTimeout;
    d = std::make_unique<Data>();
    d->busyTimeout = busy;
}

void VersionTable::setBusyTimeout(int milliseconds)
{
    d->busyTimeout = milliseconds;
    if (d->db)
        sqlite3_busy_timeout(d->db, milliseconds);
}

qsizetype VersionTable::recordCount() const
{
    return d->rowCount();
}

QStringList VersionTable::columnNames() const
{
    return d->columns;
}

bool VersionTable::hasPendingChange() const
{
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
    d->requireOpen();
    settle();
    if (d->filenameColumn < 0)
        d->fail(QStringLiteral("there is no column filename"));
    const qsizetype row = d->find(filename.toUtf8());
    if (row < 0)
        return false;
    d->current = row;
    return true;
}

QString VersionTable::FieldAsString(const QString& column) const
{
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
            case Bound::Real:
                return QString::number(value.real, 'g', 15);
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
    d->requireOpen();
    settle();
    d->change = Data::Change::Append;
    d->assigned.clear();
}

void VersionTable::SetField(const QString& column, const QVariant& value)
{
    d->requireOpen();
    if (d->change == Data::Change::None)
        d->fail(QStringLiteral("%1 is assigned while no change has begun").arg(column));
    // Column names come from our own code, but only a column the table has may reach the SQL.
    const int c = d->columnIndex(column);
    if (c < 0)
        d->fail(QStringLiteral("there is no column %1").arg(column));
    const QString& decl = d->declTypes[c];
    const Affinity affinity = affinityOf(decl);
    const bool dateColumn = isDateType(decl);
    auto refuse = [&]() {
        d->fail(QStringLiteral("the value '%1' does not fit the column %2 (%3)")
                    .arg(value.toString(), d->columns[c], decl));
    };

    Bound b;
    const bool isNull = !value.isValid() || value.isNull()
        || (value.metaType().id() == QMetaType::QDateTime && !value.toDateTime().isValid());
    if (isNull) {
        b.kind = Bound::Null;
    } else if (value.metaType().id() == QMetaType::QDateTime
        || value.metaType().id() == QMetaType::QDate) {
        if (affinity == Affinity::Integer || affinity == Affinity::Real)
            refuse();
        const QDateTime dt = value.metaType().id() == QMetaType::QDate
            ? QDateTime(value.toDate(), QTime(0, 0), Qt::UTC)
            : value.toDateTime();
        b.kind = Bound::Text;
        b.text = ado::formatDateTime(dt);
    } else if (isIntegral(value)) {
        if (dateColumn)
            refuse();
        if (value.metaType().id() == QMetaType::ULongLong
            && value.toULongLong() > quint64(std::numeric_limits<qint64>::max()))
            refuse();
        if (affinity == Affinity::Text) {
            b.kind = Bound::Text;
            b.text = value.toString();
        } else {
            b.kind = Bound::Integer;
            b.integer = value.toLongLong();
        }
    } else if (isFloating(value)) {
        if (dateColumn)
            refuse();
        b.kind = affinity == Affinity::Text ? Bound::Text : Bound::Real;
        b.real = value.toDouble();
        b.text = QString::number(b.real, 'g', 15);
    } else if (value.canConvert<QString>()) {
        const QString text = value.toString();
        if (dateColumn && affinity != Affinity::Text) {
            const auto dt = ado::parseDateTime(text);
            if (!dt)
                refuse();
            b.kind = Bound::Text;
            b.text = ado::formatDateTime(*dt);
        } else if (affinity == Affinity::Integer) {
            const auto i = ado::parseInteger(text);
            if (!i)
                refuse();
            b.kind = Bound::Integer;
            b.integer = *i;
        } else {
            b.kind = Bound::Text;
            b.text = text;
        }
    } else {
        refuse();
    }

    for (auto& [col, existing] : d->assigned) {
        if (col == c) {
            existing = std::move(b);
            return;
        }
    }
    d->assigned.emplace_back(c, std::move(b));
}

void VersionTable::Post()
{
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
        case Bound::Real:
            sqlite3_bind_double(stmt.get(), p, b.real);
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
    // disk (synchronous=FULL), so a walk that ends early keeps what it recorded.
    const int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_DONE)
        d->fail(editing ? QStringLiteral("cannot store the changed record")
                        : QStringLiteral("cannot store the new record"),
            rc);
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
            d->cells.resize(
                d->cells.size() + size_t(d->columns.size()), Data::Cell { 0, Data::kNull });
        }
    }
    d->current = row;
    if (d->filenameColumn < 0)
        return;
    if (editing) {
        if (d->isNull(row, d->filenameColumn) != oldNull
            || d->bytes(row, d->filenameColumn) != QByteArrayView(oldName))
            d->rebuildIndex();
    } else {
        d->indexRow(row);
    }
}

void VersionTable::createDatabase(const QString& path)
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
    const QString error = rc == SQLITE_OK
        ? QString()
        : QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    if (sqlite3_close(db) != SQLITE_OK && rc == SQLITE_OK)
        fail(QStringLiteral("cannot close the new database"));
    if (rc != SQLITE_OK)
        fail(QStringLiteral("cannot create the table: ") + error);
    QFile::setPermissions(staging.fileName(),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    // Renaming never replaces an existing file, so a file that appeared meanwhile is kept.
    if (!QFile::rename(staging.fileName(), path))
        fail(QStringLiteral("cannot move the new database into place (does it exist now?)"));
    staging.setAutoRemove(false);
}
