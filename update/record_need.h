// The rule that tells, for one record of the server's file list, whether the walk fetches its
// file: the one place that compares versions and checks names for it, used by the walk and by
// the fetch-ahead scheduler alike.
#pragma once

#include <QString>
#include <functional>
#include <optional>

// Where one walk fetches from and installs to (the session's FServerPath, the temp folder,
// FAppPath and FDatabase).
struct WalkPlaces {
    QString serverPath; // the release's folder on the server, without a trailing '/'
    QString tempDir; // this run's download folder, ending in '/'
    QString appPath; // the program folder, ending in '/'
    QString database; // the local table's name in the program folder
};

enum class RecordNeed {
    Current, // the table records the file at this version or a newer one: nothing to do
    Refused, // the name may not be fetched or installed (see fileNameRefusal): a failed file
    Fetch, // new or newer: fetched, tested and installed
};

// In this order, so hostile input stays cheap: a name no platform can hold is refused before it
// is looked up (`installedVersion`, the table's version of the name, nullopt when the table has
// no record of it); an installed version that is not older than the listed one
// (`listedVersion`, read only then) makes the record current; else the name's refusal
// decides. What the two callbacks or the version comparison throw goes on to the caller (a table
// that is not open or a version that cannot be compared ends the walk).
RecordNeed recordNeed(const QString& fileName, const WalkPlaces& places,
    const std::function<std::optional<QString>()>& installedVersion,
    const std::function<QString()>& listedVersion);
