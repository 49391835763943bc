// The version rule: every "." removed, the rest compared as signed 32-bit decimal numbers.
#pragma once

#include "platform/exception.h"

#include <QString>

class VersionError : public Exception {
public:
    using Exception::Exception;
};

// True when `local` is older than `server`. Throws VersionError when either text, without its
// dots, is not a signed 32-bit decimal number (leading blanks and a sign allowed).
bool IsNewVersion(const QString& local, const QString& server);
