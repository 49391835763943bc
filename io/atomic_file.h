// Writing a whole file in one step, so that a crash or a full disk never leaves half of it.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// Makes `bytes` the whole content of the file at `path`: they go to a new file in the same
// folder, are synced, and are renamed over the old file (or into place, when there is none), so
// readers see the old content or the new, never a mix. A replaced file keeps its permissions and,
// where we may set them, its owner and group.
//
// The read-only mark of the file and of its folder is honoured even where the OS would let us
// write (root on POSIX), as Windows refuses a read-only file to everyone.
//
// Returns nullopt once the new content is on disk, else the reason ("cannot write PATH: ...");
// the file is then as it was. Callers report the reason with their own error.
[[nodiscard]] std::optional<QString> writeFileAtomically(
    const QString& path, const QByteArray& bytes);
