// Strict parsers and formatters for the text forms of ADO values; locale-independent on purpose,
// since the files come from machines whose locale we do not know.
#include "io/ado_values.h"

#include <QLocale>
#include <cmath>
#include <limits>

namespace ado {

namespace {

// Converts the text of column values to integers, doubles, booleans and date-times, and writes
// date-times and decimals in a uniform form. The parsers return nullopt for malformed text, so a
// caller can tell it from a real zero or false. Date-times are read by moving one position through
// the text: digits, parseTime and skipZone each advance it, and the value counts only if the walk
// finishes at the end of the text. Schema type names are mapped separately, with String as the
// fallback.
QStringView trimmed(QStringView text)
{
    // Fixed-length char columns arrive padded with blanks ('0         '), so blanks around a
    // value are not part of it.
    return text.trimmed();
}

// Limited to ASCII, because the callers subtract '0' to get the digit's value; digits of other
// scripts would give nonsense.
bool isDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// Reads exactly `count` digits at `pos`.
std::optional<int> digits(QStringView text, qsizetype& pos, int count)
{
    if (pos + count > text.size())
        return std::nullopt;
    int value = 0;
    for (int i = 0; i < count; ++i) {
        const QChar c = text[pos + i];
        if (!isDigit(c))
            return std::nullopt;
        value = value * 10 + (c.unicode() - '0');
    }
    // Moves only on success, so a failed read leaves pos where it was.
    pos += count;
    return value;
}

// Reads HH:MM with optional seconds and fraction, and leaves pos just behind it for skipZone to
// check the rest.
std::optional<QTime> parseTime(QStringView text, qsizetype& pos)
{
    const auto hour = digits(text, pos, 2);
    if (!hour || pos >= text.size() || text[pos] != QLatin1Char(':'))
        return std::nullopt;
    ++pos;
    const auto minute = digits(text, pos, 2);
    if (!minute)
        return std::nullopt;
    int second = 0;
    int msec = 0;
    if (pos < text.size() && text[pos] == QLatin1Char(':')) {
        ++pos;
        const auto s = digits(text, pos, 2);
        if (!s)
            return std::nullopt;
        second = *s;
        if (pos < text.size() && text[pos] == QLatin1Char('.')) {
            ++pos;
            const qsizetype start = pos;
            // The scale runs 100, 10, 1, 0, so ".25" gives 200 + 50 = 250 ms. Digits after the
            // third are consumed but cut off, not rounded.
            int scale = 100;
            while (pos < text.size() && isDigit(text[pos])) {
                if (scale > 0) {
                    msec += (text[pos].unicode() - '0') * scale;
                    scale /= 10;
                }
                ++pos;
            }
            if (pos == start)
                return std::nullopt;
        }
    }
    // The digits are checked for range only here: QTime turns hour 24 or minute 60 into an invalid
    // time.
    const QTime time(*hour, *minute, second, msec);
    if (!time.isValid())
        return std::nullopt;
    return time;
}

// Accepts nothing, "Z" or an offset of up to 14:59, and requires the text to end there. The offset
// is checked but not applied: 10:00+02:00 stays 10:00.
bool skipZone(QStringView text, qsizetype& pos)
{
    if (pos == text.size())
        return true;
    if (text[pos] == QLatin1Char('Z'))
        return ++pos == text.size();
    if (text[pos] != QLatin1Char('+') && text[pos] != QLatin1Char('-'))
        return false;
    ++pos;
    const auto h = digits(text, pos, 2);
    if (!h || pos >= text.size() || text[pos] != QLatin1Char(':'))
        return false;
    ++pos;
    const auto m = digits(text, pos, 2);
    return m && *h <= 14 && *m < 60 && pos == text.size();
}

} // namespace

// Names are compared exactly, case included, so "Boolean" ends up as String.
ColumnType columnTypeFromSchema(QStringView t)
{
    if (t.isEmpty() || t == u"string")
        return ColumnType::String;
    if (t == u"int" || t == u"i4" || t == u"i1" || t == u"ui1" || t == u"i2" || t == u"ui2"
        || t == u"ui4" || t == u"i8" || t == u"ui8")
        return ColumnType::Integer;
    if (t == u"r4")
        return ColumnType::Single;
    if (t == u"float" || t == u"r8")
        return ColumnType::Double;
    if (t == u"number" || t == u"fixed.14.4")
        return ColumnType::Decimal;
    if (t == u"boolean")
        return ColumnType::Boolean;
    if (t == u"dateTime")
        return ColumnType::DateTime;
    if (t == u"date")
        return ColumnType::Date;
    if (t == u"time")
        return ColumnType::Time;
    if (t == u"bin.hex")
        return ColumnType::Binary;
    // dateTime.tz and bin.base64 are valid XDR types that ADO loads as plain strings; unknown
    // types are treated the same way rather than refusing the whole list.
    return ColumnType::String;
}

std::optional<qint64> parseInteger(QStringView text)
{
    text = trimmed(text);
    qsizetype pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == QLatin1Char('+') || text[pos] == QLatin1Char('-'))) {
        negative = text[pos] == QLatin1Char('-');
        ++pos;
    }
    // Refuses empty text as well as a sign with no digits.
    if (pos == text.size())
        return std::nullopt;
    // Accumulate negatively so that the most negative value fits.
    qint64 value = 0;
    for (; pos < text.size(); ++pos) {
        if (!isDigit(text[pos]))
            return std::nullopt;
        const int digit = text[pos].unicode() - '0';
        // Tests for overflow before multiplying. Division truncates toward zero, so the limit is
        // exact: after 922337203685477580 a digit 8 still passes, but 9 is refused.
        if (value < (std::numeric_limits<qint64>::min() + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The lowest value has no positive counterpart, so negating it would overflow.
        if (value == std::numeric_limits<qint64>::min())
            return std::nullopt;
        value = -value;
    }
    return value;
}

std::optional<double> parseNumber(QStringView text)
{
    text = trimmed(text);
    qsizetype pos = 0;
    if (pos < text.size() && (text[pos] == QLatin1Char('+') || text[pos] == QLatin1Char('-')))
        ++pos;
    // Counts digits on both sides of the point: "5." and ".5" pass this check, a lone "." does
    // not.
    qsizetype mantissaDigits = 0;
    while (pos < text.size() && isDigit(text[pos]))
        ++pos, ++mantissaDigits;
    if (pos < text.size() && text[pos] == QLatin1Char('.')) {
        ++pos;
        while (pos < text.size() && isDigit(text[pos]))
            ++pos, ++mantissaDigits;
    }
    if (mantissaDigits == 0)
        return std::nullopt;
    if (pos < text.size() && (text[pos] == QLatin1Char('e') || text[pos] == QLatin1Char('E'))) {
        ++pos;
        if (pos < text.size() && (text[pos] == QLatin1Char('+') || text[pos] == QLatin1Char('-')))
            ++pos;
        const qsizetype start = pos;
        while (pos < text.size() && isDigit(text[pos]))
            ++pos;
        if (pos == start)
            return std::nullopt;
    }
    if (pos != text.size())
        return std::nullopt;
    bool ok = false;
    // The C locale fixes the point as decimal separator, whatever the machine's settings.
    const double value = QLocale::c().toDouble(text, &ok);
    // An exponent beyond the range of a double is no number we could use either.
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// OLE Automation represents true as -1, hence that form. Other numbers, such as 2, are neither
// true nor false.
std::optional<bool> parseBoolean(QStringView text)
{
    text = trimmed(text);
    if (text.compare(u"true", Qt::CaseInsensitive) == 0 || text == u"1" || text == u"-1")
        return true;
    if (text.compare(u"false", Qt::CaseInsensitive) == 0 || text == u"0")
        return false;
    return std::nullopt;
}

std::optional<QDateTime> parseDateTime(QStringView text)
{
    text = trimmed(text);
    qsizetype pos = 0;
    // A time alone: day 0 of the OLE calendar, as a time-only value reads as a date-time.
    if (text.size() >= 3 && text[2] == QLatin1Char(':')) {
        // A colon at index 2 marks a time, since a date still has a year digit there.
        const auto time = parseTime(text, pos);
        if (!time || !skipZone(text, pos))
            return std::nullopt;
        return QDateTime(QDate(1899, 12, 30), *time, Qt::UTC);
    }
    const auto year = digits(text, pos, 4);
    if (!year || pos >= text.size() || text[pos] != QLatin1Char('-'))
        return std::nullopt;
    ++pos;
    const auto month = digits(text, pos, 2);
    if (!month || pos >= text.size() || text[pos] != QLatin1Char('-'))
        return std::nullopt;
    ++pos;
    const auto day = digits(text, pos, 2);
    if (!day)
        return std::nullopt;
    // Refuses days the calendar lacks, such as 2023-02-29.
    const QDate date(*year, *month, *day);
    if (!date.isValid())
        return std::nullopt;
    // A date without a time means midnight; a zone may follow it directly.
    QTime time(0, 0);
    if (pos < text.size() && (text[pos] == QLatin1Char('T') || text[pos] == QLatin1Char(' '))) {
        ++pos;
        const auto t = parseTime(text, pos);
        if (!t)
            return std::nullopt;
        time = *t;
    }
    if (!skipZone(text, pos))
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC);
}

std::optional<qint32> roundToInt32(double value)
{
    if (!std::isfinite(value))
        return std::nullopt;
    // nearbyint rounds half to even in the default rounding mode.
    const double rounded = std::nearbyint(value);
    // Compared after rounding and before the cast, which is undefined for values out of range.
    // 2147483647.4 rounds down and fits; 2147483647.5 goes to the even 2147483648 and is refused.
    if (rounded < std::numeric_limits<qint32>::min()
        || rounded > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return static_cast<qint32>(rounded);
}

QString formatDateTime(const QDateTime& value)
{
    const QTime t = value.time();
    // Milliseconds are written only when they are not zero, and no zone is written.
    return value.toString(t.msec() ? QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")
                                   : QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Works on the text itself, so no digits are lost through a double. "+007.50" becomes "7.5" and
// ".5" becomes "0.5". Nothing is validated: empty text gives "0".
QString normalizeDecimal(QStringView text)
{
    text = trimmed(text);
    QString sign;
    if (!text.isEmpty() && (text[0] == QLatin1Char('-') || text[0] == QLatin1Char('+'))) {
        if (text[0] == QLatin1Char('-'))
            sign = QStringLiteral("-");
        text = text.mid(1);
    }
    const qsizetype dot = text.indexOf(QLatin1Char('.'));
    QStringView whole = dot < 0 ? text : text.left(dot);
    QStringView fraction = dot < 0 ? QStringView() : text.mid(dot + 1);
    // Stops at one character, so "000" keeps a single zero.
    while (whole.size() > 1 && whole[0] == QLatin1Char('0'))
        whole = whole.mid(1);
    while (!fraction.isEmpty() && fraction.back() == QLatin1Char('0'))
        fraction.chop(1);
    QString result = whole.isEmpty() ? QStringLiteral("0") : whole.toString();
    if (!fraction.isEmpty())
        result += QLatin1Char('.') + fraction.toString();
    if (result == QLatin1String("0"))
        return result; // no "-0"
    return sign + result;
}

} // namespace ado
