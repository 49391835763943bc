// Exception: the one root of every failure the updater reports and handles, from the OS services
// up through io to the pass. Plain C++, so the lowest layer can throw it.
#pragma once

#include <stdexcept>
#include <string>

// Failures of the updater's own work derive from this one class, so a step that handles "any
// failure of its work" catches Exception and lets anything else (bad_alloc ...) pass.
class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
