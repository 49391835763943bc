// The transfer of one listed file (its SIZE query and its RETR into the temp folder, hashed while
// it arrives for a signed release) and the scheduler that starts the next file's transfer while
// the walk installs the one before it, handing each finished or failed transfer to the walk in
// the list's order.
//
// Bytes from the socket to the program folder: FtpClient's transfer thread writes them into the
// temp copy (ATempDir + name) and shows each piece to the Sha256Pipe of fetchFile (its own
// thread); the walk (file_walk.h) tests the size and the hash and then has
// SessionServices::installFile copy the temp copy over the installed file on workBeside's thread.
#pragma once

#include "io/file_list.h"
#include "io/ftp_client.h"
#include "io/version_table.h"
#include "update/record_need.h"

#include <QString>
#include <exception>
#include <optional>
#include <vector>

// What one RETR left behind.
struct Download {
    qint64 received = 0; // bytes in the temp copy; -1 when more than promised came (stopped)
    QString sha256; // of the bytes received (hashed downloads only)
};

// Downloads one listed file into `tempCopy` (a folder part of its name made in the temp folder
// first), stopped once more than `promised` bytes arrived; `hashed`: the bytes are hashed
// while they arrive, on a thread of their own, so the transfer does not wait for the hash.
// Throws what FtpClient::Get throws, but for the oversize stop.
Download fetchFile(FtpClient& ftp, const QString& serverPath, const QString& tempCopy,
    qint64 promised, bool hashed);

// A progress event of the FTP client (workBegin, work, workEnd), held back while a file is
// fetched ahead and shown when the walk reaches it.
struct ProgressEvent {
    enum Kind { Begin, Work, End } kind;
    qint64 value;
};

// The transfer of one record, done ahead of the walk: what the walk would have done for it, its
// failures kept to be thrown where the walk would have met them.
struct Transfer {
    qsizetype record = -1;
    QString fileName;
    qint32 size = -1; // the server's SIZE answer
    std::exception_ptr sizeFailure; // the size query failed (no download was tried)
    Download download;
    std::exception_ptr downloadFailure;
    std::vector<ProgressEvent> progress;
};

// One transfer ahead of the walk, started on the window's thread while the file before it is
// installed beside it (the network's waits overlap the disk's). Only a record that the walk
// will surely fetch next, and only a small file: its transfer is short, while the lines of the
// file being installed and the progress bar wait for it (the bar shows nothing of a transfer
// fetched ahead). Several transfers at once would grow from here: the walk asks for record i's
// transfer and gets it, finished or failed, in list order, whoever fetched it.
class FetchAhead {
public:
    static constexpr qint32 kFetchAheadBytes = 64 * 1024;
    // How far past the current record a file to fetch ahead is looked for.
    static constexpr qsizetype kLookAhead = 64;

    FetchAhead(FtpClient& ftp, const VersionTable& table, const FileList& list)
        : m_ftp(ftp)
        , m_table(table)
        , m_list(list)
    {
    }

    // Drops a transfer not handed over (the start and the end of a walk).
    void clear() { m_ahead.reset(); }
    // Record `record`'s transfer when it was fetched ahead, taken out; nullopt: the walk fetches
    // it itself. What was fetched for any other record is dropped.
    std::optional<Transfer> take(qsizetype record, const QString& fileName);
    // Fetches the record the walk will fetch after the current one, when that can be told now,
    // while `installing` (the current record's file) is installed.
    void fetchNext(const QString& installing, const WalkPlaces& places, bool hashed);
    // While a transfer ahead runs, the FTP client's progress events go to it instead of the
    // window: true when `event` was taken.
    bool holdProgress(const ProgressEvent& event);

private:
    // The record after the current one that the walk will fetch next, when that can be told now.
    std::optional<qsizetype> nextFetchedRecord(
        const QString& installing, const WalkPlaces& places) const;

    FtpClient& m_ftp;
    const VersionTable& m_table;
    const FileList& m_list;
    std::optional<Transfer> m_ahead;
    // Set while fetchNext's transfer runs.
    std::vector<ProgressEvent>* m_heldProgress = nullptr;
};
