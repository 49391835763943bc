// Writing a whole file in one step, so that a crash or a full disk never leaves half of it.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// Makes `bytes` the whole content of the file at `path`: they go to a new file in the same
// folder, are synced, and are renamed over the old file (or into place, when there is none), so
// readers see the old content or the new, never a mix. A replaced file keeps its permissions and,
// where we may set them, its owner and group. A link at `path` is refused, never written through,
// and a file with a second name (hard link) gets its new content under this name only (POSIX; the
// staging file is made and checked on its descriptor and renamed only while its name still leads
// to it). In place (below), a file with a second name is refused.
//
// Where the system refuses a new file in the folder (no write right, an immutable folder, a
// read-only mount) but the file itself may be written, the file is rewritten in place instead:
// its new bytes over the old ones, cut to length, synced. Not atomic (a crash part way leaves the
// new bytes followed by the old tail), but the only way to write it there; a link is not
// followed in that case. A missing file is then not created.
//
// The read-only mark of the file itself is honoured even where the OS would let us write (root
// on POSIX), as Windows refuses a read-only file to everyone.
//
// Returns nullopt once the new content is on disk, else the reason ("cannot write PATH: ...");
// the file is then as it was. Callers report the reason with their own error.
[[nodiscard]] std::optional<QString> writeFileAtomically(
    const QString& path, const QByteArray& bytes);
