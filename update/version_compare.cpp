// The version rule: dots removed, the rest read as signed 32-bit decimal numbers and compared.
#include "update/version_compare.h"

#include <cstdint>
#include <limits>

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
    qsizetype i = 0;
    while (i < digits.size() && digits.at(i) == QLatin1Char(' '))
        ++i;
    bool negative = false;
    if (i < digits.size()
        && (digits.at(i) == QLatin1Char('+') || digits.at(i) == QLatin1Char('-'))) {
        negative = digits.at(i) == QLatin1Char('-');
        ++i;
    }
    if (i == digits.size())
        throw fail();
    std::int64_t value = 0;
    for (; i < digits.size(); ++i) {
        const char16_t c = digits.at(i).unicode();
        if (c < u'0' || c > u'9')
            throw fail();
        value = value * 10 + (c - u'0');
        if (value > std::int64_t(std::numeric_limits<std::int32_t>::max()) + 1)
            throw fail();
    }
    if (negative)
        value = -value;
    if (value > std::numeric_limits<std::int32_t>::max())
        throw fail();
    return static_cast<std::int32_t>(value);
}

} // namespace

bool IsNewVersion(const QString& local, const QString& server)
{
    const std::int32_t localNumber = versionNumber(local);
    const std::int32_t serverNumber = versionNumber(server);
    return localNumber < serverNumber;
}
