// The common base of every failure the updater reports and handles: IO, FTP, file list, table.
#pragma once

#include <stdexcept>
#include <string>

// Failures of the updater's own work derive from this one class, so a step that handles
// "any failure of its work" catches Exception and lets anything else (bad_alloc ...) pass.
class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
