// libFuzzer target for the profile-file reader and writer: any bytes give values or a
// ProfileError, and a write changes exactly the one value it sets.
#include "io/profile_file.h"

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

struct Name {
    const char* section;
    const char* key;
};

const Name kNames[] = {
    { "UPDATE", "VER" },
    { "update", "LastUpdate" },
    { "UPDATE", "PATH" },
    { "COMMON", "Exename" },
    { "COMMON", "DataVer" },
    { "COMM", "VER" },
    { "", "" },
    { "a", "k" },
};

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        const ProfileFile profile = ProfileFile::fromData(bytes);
        std::optional<QString> before[std::size(kNames)];
        for (std::size_t i = 0; i < std::size(kNames); ++i) {
            before[i] = profile.value(
                QString::fromLatin1(kNames[i].section), QString::fromLatin1(kNames[i].key));
            if (before[i])
                check(before[i]->toUtf8().size() <= 4 * ProfileFile::kMaxValueBytes);
        }

        // Write one of the names, picked by the input, and check that only it changed.
        const std::size_t pick = size == 0 ? 0 : data[0] % std::size(kNames);
        const QString section = QString::fromLatin1(kNames[pick].section);
        const QString key = QString::fromLatin1(kNames[pick].key);
        const QString value = QStringLiteral("fz-1.0");
        const QByteArray written = ProfileFile::withString(bytes, section, key, value);
        const ProfileFile after = ProfileFile::fromData(written);
        check(after.value(section, key) == value);
        // Replacing the only bytes that decided the file's encoding rereads the rest in the
        // other one; only a write that keeps the encoding must keep every other value.
        if (ProfileFile::encodingOf(written) != ProfileFile::encodingOf(bytes))
            return 0;
        for (std::size_t i = 0; i < std::size(kNames); ++i) {
            const QString s = QString::fromLatin1(kNames[i].section);
            const QString k = QString::fromLatin1(kNames[i].key);
            if (s.compare(section, Qt::CaseInsensitive) == 0
                && k.compare(key, Qt::CaseInsensitive) == 0)
                continue;
            check(after.value(s, k) == before[i]);
        }
    } catch (const ProfileError&) {
        // A clear refusal is a valid outcome for bad input.
    }
    return 0;
}
