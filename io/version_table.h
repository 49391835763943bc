// The local version table `updates` in a SQLite file: read once when opened, indexed in memory. A
// Post commits by itself, synced before it returns, until holdCommits(); from then on Posts wait
// in one open transaction for commitHeld() (the updater's walk holds them so, until the files
// they describe are on disk).
// Not thread-safe: one thread at a time may call it (checked in debug builds), stopWaiting from
// any thread.
#pragma once

#include "io/caller_check.h"
#include "io/exception.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

class TableError : public Exception {
public:
    using Exception::Exception;
};

// Date-times are stored as text "YYYY-MM-DD HH:MM:SS" (".zzz" added when the milliseconds are not
// 0), the form SQLite's own date functions and every SQLite tool understand; the wall-clock value
// is stored as given, without a zone.
class VersionTable {
public:
    VersionTable();
    ~VersionTable();
    VersionTable(const VersionTable&) = delete;
    VersionTable& operator=(const VersionTable&) = delete;

    // Opens the database file and the table `updates` ("select * from updates"). Never creates
    // the file or the table. Returns false on any failure, without throwing; a connection that
    // was opened before a later failure stays open (isConnected()).
    bool open(const QString& databasePath);
    bool isConnected() const;
    bool isOpen() const; // the table is open: lookups work
    // Closes the table and the connection (a confirmed leave); a pending change is dropped.
    // Later lookups throw.
    void close();

    // Settles a pending change first (stores it when any column was assigned, else drops it;
    // a failure of that store throws). Then finds the first record, in table order, whose
    // filename equals `filename` exactly and makes it current. Throws TableError when the
    // table is not open.
    bool Locate(const QString& filename);

    // A column of the current record, read as text (`ver`); NULL reads as "". Throws TableError.
    QString FieldAsString(const QString& column) const;

    // What Locate(filename) and FieldAsString("ver") would give, without settling a pending
    // change or moving the current record (to look ahead): nullopt when no record has that
    // filename. Throws TableError when the table is not open or has no such columns.
    std::optional<QString> versionOf(const QString& filename) const;

    // Begin changing the current record / a new record. A change still pending is settled
    // first, as by Locate.
    void Edit();
    void Append();
    // Assigns a column of the pending record: filename and ver take a QString; filesize an
    // integer, or a QString spelling one; createdate a QDateTime, a QDate (midnight) or a
    // QString spelling a date-time (stored in the text form above). A null QVariant or an
    // invalid QDateTime stores NULL. Throws TableError when no change has begun, the column is
    // not one of these four or not in the table, or the value is none of what it takes; the
    // change stays pending with what was assigned before.
    void SetField(const QString& column, const QVariant& value);
    // Stores the pending record in the file: at once (its own transaction, synced to disk before
    // Post returns), or, while commits are held, in the open transaction that commitHeld() ends.
    // Throws TableError; the change then stays pending until the next Locate settles it.
    void Post();

    // From now on every Post goes into one open transaction, and nothing commits it before
    // commitHeld(): until then no record posted can reach the disk as a committed record (nor
    // other readers). This lets the caller commit a record only once what it describes is itself
    // on disk. Records still held when the table is closed are dropped.
    void holdCommits();
    // Commits the records posted since the last commit, synced to disk before it returns. Throws
    // TableError; the held records are then dropped (the file keeps what it had before them) and
    // the table reads its rows from the file again.
    void commitHeld();
    bool hasHeldRecords() const;
    // True between Edit/Append and a Post that succeeded (or the settling of the change).
    bool hasPendingChange() const;

    qsizetype recordCount() const;
    // The table's columns, in table order (empty when not open).
    QStringList columnNames() const;

    // Creates a new database file at `path` with a table `updates` (filename text, ver text,
    // filesize a 32-bit integer, createdate a date-time), for the installer of the application,
    // holding `rows` (each filename, ver, filesize, createdate, as SetField takes them). Refuses
    // to replace anything at `path`: the file is built under another name and moved into place
    // only when it is complete. Throws TableError.
    static void createDatabase(const QString& path, const std::vector<QVariantList>& rows = {});

    // How long a write waits for another program that holds the file locked before it fails.
    void setBusyTimeout(int milliseconds);
    // From now on no wait for such a lock goes on: a wait under way ends at its next turn (within
    // about 10 ms) and fails like one that timed out. Safe to call from another thread while a
    // call waits, which is what it is for: a user who leaves does not wait for another program.
    void stopWaiting();

private:
    void settle();
    void dropHeld();
    // SQLite's busy handler: waits in turns of 10 ms up to the busy time-out, or until
    // stopWaiting().
    static int onBusy(void* table, int count);
    struct Data;
    std::unique_ptr<Data> d;
    std::atomic<bool> m_stopWaiting { false };
    // Every public call but stopWaiting: one thread at a time (debug builds).
    CallerCheck m_caller;
};
