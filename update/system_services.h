// The real SessionServices: platform/ for the OS, the io profile writer for the record file.
#pragma once

#include "update/session_services.h"

#include <QString>

// The folder of the program's own executable file: the system's name for it where platform/ gives
// one (GetModuleFileNameW on Windows), else Qt's applicationDirPath. Native separators.
QString programFolder();

// The services a shipped run uses.
SessionServices systemServices();

// The machine-wide record kept as a profile file at `recordFile` (systems without a registry):
// section "HKEY_LOCAL_MACHINE\<keyPath>", key valueName := value, written through the profile
// writer (only that line changes, the file is replaced atomically). The file and its folder are
// created when missing. Throws Exception when the folder cannot be made or the write is refused,
// and when another user could steer the write: a record that is a link or not a regular file, a
// folder that is not root's or the caller's or that others may write to.
void writeMachineRecordFile(const QString& recordFile, const QString& keyPath,
    const QString& valueName, const QString& value);
