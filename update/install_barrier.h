// The barrier between installed files and their records in the local table: the files installed
// since the last barrier are made durable (their folders synced) before the records that say they
// are installed are committed.
#pragma once

#include "io/version_table.h"

#include <QElapsedTimer>
#include <QString>
#include <functional>
#include <set>

// A record never says a file is installed unless the file's new content and name are on disk.
// Each installed file's content is synced before its rename (by copyFileOver, or earlier by the
// thread that downloaded it); the rename becomes durable with the sync of its folder. Instead of
// one folder sync and one table commit per file, the table holds its records
// (VersionTable::holdCommits) and a barrier now and then syncs each folder that received a file,
// and only then commits the records held: one sync of the folder and one of the table for all files
// since the last barrier. A crash before the barrier loses only records, never a file: those files
// are fetched again by the next run.
class InstallBarrier {
public:
    using FolderSync = std::function<void(const QString& folder)>; // throws Exception

    InstallBarrier(VersionTable& table, FolderSync syncFolder);

    // Records posted from now on wait for the next barrier.
    void begin();
    // The file `target` was renamed into place; its record may be posted now.
    void installed(const QString& target);
    // The first file since the last barrier has waited long enough.
    bool due() const;
    // Syncs every folder that received a file since the last barrier, then commits the held
    // records. Throws Exception (TableError, or the folder's failure: the records then stay
    // held for a later barrier, or are dropped when the table closes).
    void pass();

    // How long the files installed first may wait for their barrier. Long enough that a burst of
    // small files shares one (a folder sync and a commit cost a few ms), short enough that a
    // crash costs only a moment's worth of downloads.
    static constexpr qint64 kIntervalMs = 500;

private:
    VersionTable& m_table;
    FolderSync m_syncFolder;
    std::set<QString> m_folders; // folders renamed into since the last barrier
    QElapsedTimer m_waiting; // since the first of those renames
};
