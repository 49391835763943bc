// The transfer of one listed file: its RETR into the temp folder, hashed while it arrives for a
// signed release, and the progress events a transfer shows.
//
// Bytes from the socket to the program folder: FtpClient's transfer thread writes them into the
// temp copy (ATempDir + name) and shows each piece to the Sha256Pipe of fetchFile (its own
// thread); once the copy is complete, a side connection's thread syncs it to disk (the walk's
// own downloads are synced by their install, beside the window); the walk (file_walk.h) tests the
// size and the hash and then has SessionServices::installFile copy the temp copy over the installed
// file on workBeside's thread.
#pragma once

#include "io/ftp_client.h"

#include <QString>
#include <functional>

// What one RETR left behind.
struct Download {
    qint64 received = 0; // bytes in the temp copy; -1 when more than promised came (stopped)
    QString sha256; // of the bytes received (hashed downloads only)
    // The temp copy's content is on disk (makeDurable), so its install needs no sync of it. Only
    // for a copy nothing has written to since.
    bool durable = false;
};

// Makes the download into `tempCopy`: shows each piece to the observer it is given; throws
// FtpOversizeError when it stopped at the size limit.
using Retrieval = std::function<void(const FtpClient::DataObserver& observer)>;

// Downloads into `tempCopy` through `retrieve` (a folder part of its name made in the temp folder
// first): `received` is -1 when it stopped at the size limit; `hashed`: the bytes are hashed while
// they arrive, on a thread of their own. `syncWhenDone`: a complete download is made durable
// (makeDurable) on the calling thread before this returns; never on the window's thread, where a
// large file's sync would keep the window from answering. Throws what `retrieve` throws, but for
// the oversize stop.
Download fetchInto(
    const QString& tempCopy, bool hashed, const Retrieval& retrieve, bool syncWhenDone);

// Downloads one listed file into `tempCopy` (a folder part of its name made in the temp folder
// first), stopped once more than `promised` bytes arrived; `hashed`: the bytes are hashed
// while they arrive, on a thread of their own, so the transfer does not wait for the hash.
// It runs on the window's thread (the walk's own connection), so the download is not synced
// here: its install syncs it beside the window. Throws what FtpClient::Get throws, but for the
// oversize stop.
Download fetchFile(FtpClient& ftp, const QString& serverPath, const QString& tempCopy,
    qint64 promised, bool hashed);

// Syncs a complete download's content to disk on the thread that fetched it, ahead of the walk:
// its install then gives it a second name and renames that over the installed file without a
// sync of its own on the walk's one path (the install barrier's folder sync makes the renames
// durable, as before). The result goes to Download::durable; nothing may write to the temp copy
// after it. false where the system cannot sync it, or where the install would make no use of it
// (Windows): the install then syncs the file itself. Never throws.
bool makeDurable(const QString& tempCopy);

// A progress event of a transfer (workBegin, work, workEnd); a side connection's are shown when
// the walk reaches its file.
struct ProgressEvent {
    enum Kind { Begin, Work, End } kind;
    qint64 value;
};
