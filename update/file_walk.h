// FileWalk: the file update of one pass (DownloadFiles). It walks the server's file list in
// order and, for every record that recordNeed says to fetch: takes its transfer (done ahead on a
// side connection, or fetched now on the walk's own), tests its size (and its SHA-256 for a
// signed release), installs it into the program folder beside the window, and records it in the
// local table behind the install barrier. Every line of the walk's log comes from here; a file's
// lines and its record never wait for a later file's transfer.
//
// It is a part of UpdateSession and works on the session's fields (FTP_DOWN, ado_Coninfo,
// FFileSize, FAppPath ...) on the window's thread; it owns the file list (ado_ReadXml).
#pragma once

#include "io/file_list.h"
#include "update/fetch_file.h"
#include "update/record_need.h"
#include "update/transfer_scheduler.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <memory>

class UpdateSession;

class FileWalk {
public:
    explicit FileWalk(UpdateSession& session);
    FileWalk(const FileWalk&) = delete;
    FileWalk& operator=(const FileWalk&) = delete;

    // Walks the list `AListFile` downloaded into `ATempDir`: true when every file that needed it
    // was installed and recorded. Throws when the list cannot be read, the table cannot be
    // looked up or a version cannot be compared (the pass reports those as one failure).
    bool DownloadFiles(const QString& ATempDir, const QString& AListFile);

    // Several transfer connections: the side connections begin to log in now (the pass asks for
    // them once the version file has told of a newer release, so their logins overlap the list's
    // download). They end with the walk, or with endTransfers().
    void openTransfers();
    void endTransfers() { m_side.reset(); }
    // A leave: every transfer on a side connection is broken off at once.
    void stopTransfers();

    // The walk ends, failed, after this many refused names with no file asked of the server
    // between them.
    static constexpr int kRefusedNamesInARow = 1000;
    // With several transfer connections: the promised bytes of the files in transfer ahead of
    // the walk (or waiting for it in the temp folder) stay under this, beyond one file...
    static constexpr qint64 kBytesAhead = 32 * 1024 * 1024;
    // ...and so do the records looked at ahead of the current one.
    static constexpr qsizetype kPlanAhead = 256;

private:
    // One record that recordNeed says to fetch (or refuses): its lines, transfer, size test,
    // install and record. False when the file failed.
    bool updateFile(const QString& fileName, RecordNeed need, bool found, const WalkPlaces& places,
        int& refusedInARow);
    // Offers the side connections the records ahead of the current one that the walk will fetch
    // (several transfer connections only; the side connections log in at the first offer).
    void planAhead(const WalkPlaces& places);
    // Writes the record of an installed file (an edit of the current one when `found`).
    void recordInstalled(const QString& fileName, bool found);
    // Removes, once a pass, the staging files a killed install left in `folder`.
    void removeStaleStagingIn(const QString& folder);

    UpdateSession& s;
    FileList ado_ReadXml;
    // The side connections of this walk (several transfer connections), and how far the records
    // ahead have been looked at: the next record to look at, and the names (cleaned, case folded)
    // of those before it. A name that comes again is left to the walk's own connection, since
    // whether it is fetched depends on the record before it.
    std::unique_ptr<TransferScheduler> m_side;
    qsizetype m_planned = 0;
    QSet<QString> m_plannedNames;
    // Folders whose stale staging files this pass has removed already.
    QStringList m_stagingCleared;
};
