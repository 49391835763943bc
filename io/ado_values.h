// Text forms of ADO field values: the column types of the XML schema and the strict parsers and
// formatters the file list and the version table share.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringView>
#include <optional>

namespace ado {

// The column types of the persisted schema, folded to what a conversion needs to know.
enum class ColumnType : quint8 {
    String, // string, str, uuid, dateTime.tz, bin.base64, no type, unknown types
    Integer, // i1 ui1 i2 ui2 int i4 ui4 i8 ui8
    Single, // r4
    Double, // float, r8
    Decimal, // number (currency, numeric, decimal, varnumeric)
    Boolean,
    DateTime, // dateTime (variantdate, timestamp, filetime)
    Date,
    Time,
    Binary, // bin.hex
};

ColumnType columnTypeFromSchema(QStringView dtType);

// A decimal integer: optional blanks around, optional sign, digits. nullopt when the text is
// anything else or does not fit 64 bits.
std::optional<qint64> parseInteger(QStringView text);
// A decimal number as ADO and XDR write it ("1.5", ".50", "-7", "3.4028231E+38"); no
// infinities, no NaN, no group separators.
std::optional<double> parseNumber(QStringView text);
// True/False (any case) and 1/0/-1.
std::optional<bool> parseBoolean(QStringView text);
// "YYYY-MM-DD", "YYYY-MM-DDThh:mm[:ss[.f...]]" (also with a blank for the T) with an optional
// "Z" or "+hh:mm"/"-hh:mm" suffix, which is dropped: the value is the wall-clock time written.
// "hh:mm[:ss[.f...]]" alone gives day 0 of the OLE calendar, 1899-12-30. The result has spec
// Qt::UTC and millisecond precision (further digits are cut).
std::optional<QDateTime> parseDateTime(QStringView text);

// Round half to even, as OLE Automation converts a number to an integer; nullopt when the
// result does not fit 32 bits.
std::optional<qint32> roundToInt32(double value);

// "YYYY-MM-DD HH:MM:SS", with ".zzz" when the milliseconds are not 0: the form in which the
// version table stores date-times and in which a date-time reads as text.
QString formatDateTime(const QDateTime& value);
// "1.5", "0.5" for ".50", "-7" for "-7.0000": a decimal text without redundant zeros.
QString normalizeDecimal(QStringView text);

} // namespace ado
