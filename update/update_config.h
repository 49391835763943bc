// upconfig.ini: the values the updater reads from it, with their defaults and derived names, and
// the write-back of a new version (upconfig.ini and the machine-wide record).
#pragma once

#include "io/profile_file.h"

#include <QString>
#include <cstdint>
#include <functional>

// The values of upconfig.ini as the updater holds them; defaults apply until read.
struct ConfigValues {
    QString FLocalVer = QStringLiteral("1.0");
    QString FServerPath = QStringLiteral("UPDATE/1.0");
    QString FVerFile = QStringLiteral("Ver.INI");
    QString FListFile = QStringLiteral("UPDATE.XML");
    QString FExeName;
    QString FDatabase = QStringLiteral("main.dat");
    std::uint8_t FDataVer = 0;
};

// `[COMMON] DataVer` as the updater reads it: "0x"/"0X" prefix of a text longer than 2 characters
// means hexadecimal, otherwise a signed 32-bit decimal (leading blanks and a sign allowed); a text
// that does not read as such a number gives 0; only the low 8 bits are kept.
std::uint8_t dataVerFromText(const QString& text);

// The configuration object: upconfig.ini open for the rest of the run.
class UpdateConfig {
public:
    // Opens `iniPath`. Throws ProfileError when it exists but cannot be read.
    explicit UpdateConfig(const QString& iniPath);

    // Reads the keys in their fixed order into `values`, each with its default. A failure part
    // way leaves the values read so far in `values` and throws ProfileError.
    void read(ConfigValues& values) const;

    // Writes HKEY_LOCAL_MACHINE\<keyPath> / valueName := value
    // (SessionServices::writeMachineRecord).
    using MachineRecordWriter = std::function<void(
        const QString& keyPath, const QString& valueName, const QString& value)>;

    // After a successful update: [UPDATE] VER := serverVer, [UPDATE] LastUpdate := serverDate,
    // flush, then the machine-wide record HKEY_LOCAL_MACHINE\software\KARVO "Ver" := serverVer
    // through `writeMachineRecord`. A refused write throws ProfileError and skips the later
    // steps; keys written before it stay written. A record that cannot be written throws what
    // the writer throws (upconfig.ini already holds the new version then).
    void writeBack(const QString& serverVer, const QString& serverDate,
        const MachineRecordWriter& writeMachineRecord);

    ProfileFile& file() { return m_file; }

private:
    ProfileFile m_file;
};
