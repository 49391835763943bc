// What a column of the version table takes: a text for filename and ver, an integer for filesize,
// a date-time in the table's text form for createdate.
#include "io/version_table_values.h"

#include "compat/qt_compat.h"
#include "io/ado_values.h"

#include <QDateTime>
#include <limits>

namespace {

// Bool and floating-point types are left out, so bind refuses them for an integer column instead
// of letting toLongLong convert them.
bool isIntegral(const QVariant& v)
{
    switch (v.userType()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

} // namespace

namespace table_values {

std::optional<ColumnKind> kindOf(const QString& column)
{
    if (column.compare(QLatin1String("filename"), Qt::CaseInsensitive) == 0
        || column.compare(QLatin1String("ver"), Qt::CaseInsensitive) == 0)
        return ColumnKind::Text;
    if (column.compare(QLatin1String("filesize"), Qt::CaseInsensitive) == 0)
        return ColumnKind::Integer;
    if (column.compare(QLatin1String("createdate"), Qt::CaseInsensitive) == 0)
        return ColumnKind::DateTime;
    return std::nullopt;
}

// Two outcomes must be kept apart: a Bound whose kind is Null stores NULL, while nullopt means the
// value does not fit and createDatabase gives up on that row.
std::optional<Bound> bind(ColumnKind kind, const QVariant& value)
{
    Bound b;
    const int type = value.userType();
    // Tested before the kind, so every column takes a null; b still has its default kind, Null.
    if (qtcompat::isNull(value) || (type == QMetaType::QDateTime && !value.toDateTime().isValid()))
        return b;
    switch (kind) {
    case ColumnKind::Text:
        // Nothing is converted: the integer 5 given for ver is refused, not stored as "5".
        if (type != QMetaType::QString)
            return std::nullopt;
        b.kind = Bound::Text;
        b.text = value.toString();
        return b;
    case ColumnKind::Integer:
        if (isIntegral(value)) {
            // Above 9223372036854775807 toLongLong would wrap to a negative number. The range here
            // is 64-bit: 3000000000 passes, and the CHECK that createDatabase puts on filesize
            // rejects it when the row is inserted.
            if (type == QMetaType::ULongLong
                && value.toULongLong() > quint64(std::numeric_limits<qint64>::max()))
                return std::nullopt;
            b.kind = Bound::Integer;
            b.integer = value.toLongLong();
            return b;
        }
        if (type == QMetaType::QString) {
            const auto i = ado::parseInteger(value.toString());
            if (!i)
                return std::nullopt;
            b.kind = Bound::Integer;
            b.integer = *i;
            return b;
        }
        return std::nullopt;
    case ColumnKind::DateTime: {
        // Stays empty for a type not listed below. A date takes its midnight in UTC, since local
        // midnight can be missing on a day when the clocks change.
        std::optional<QDateTime> dt;
        if (type == QMetaType::QDateTime)
            dt = value.toDateTime();
        else if (type == QMetaType::QDate)
            dt = QDateTime(value.toDate(), QTime(0, 0), Qt::UTC);
        else if (type == QMetaType::QString)
            dt = ado::parseDateTime(value.toString());
        if (!dt)
            return std::nullopt;
        // Bound has no date kind, so the QDate 2024-03-05 is bound as the text "2024-03-05
        // 00:00:00".
        b.kind = Bound::Text;
        b.text = ado::formatDateTime(*dt);
        return b;
    }
    }
    // Reached only when kind is none of the enumerators, as each case above returns.
    return std::nullopt;
}

} // namespace table_values
