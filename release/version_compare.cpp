// The version rule: dots removed, the rest read as signed 32-bit decimal numbers and compared.
#include "release/version_compare.h"

#include "release/decimal_number.h"

#include <cstdint>
#include <optional>

namespace {

// Reads a version text without its dots: leading spaces, one optional sign, then decimal digits
// up to the end; nothing else, and nothing outside the signed 32-bit range.
std::int32_t versionNumber(const QString& text)
{
    QString digits = text;
    digits.remove(QLatin1Char('.'));
    const auto fail = [&text]() {
        return VersionError(
            QStringLiteral("\"%1\" is not a version number").arg(text).toStdString());
    };
    const std::optional<std::int32_t> value = readDecimalInt32(digits);
    if (!value)
        throw fail();
    return *value;
}

} // namespace

bool IsNewVersion(const QString& local, const QString& server)
{
    const std::int32_t localNumber = versionNumber(local);
    const std::int32_t serverNumber = versionNumber(server);
    return localNumber < serverNumber;
}
