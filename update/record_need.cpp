// recordNeed: the version comparison and the name checks of one listed record.
#include "update/record_need.h"

#include "release/file_names.h"
#include "release/version_compare.h"

RecordNeed recordNeed(const QString& fileName, const WalkPlaces& places,
    const std::function<std::optional<QString>()>& installedVersion,
    const std::function<QString()>& listedVersion)
{
    // A name no platform can hold was never installed, so it is not looked up (which would
    // convert and hash all of it).
    if (fileName.size() > kLongestFileName)
        return RecordNeed::Refused;
    if (const std::optional<QString> installed = installedVersion();
        installed && !IsNewVersion(*installed, listedVersion()))
        return RecordNeed::Current;
    // Names that lead outside the program folder, that the platform cannot hold, that name a
    // device or the local table (or a file SQLite keeps beside it).
    if (fileNameRefusal(fileName, places.database, { places.tempDir, places.appPath })
        != NameRefusal::None)
        return RecordNeed::Refused;
    return RecordNeed::Fetch;
}
