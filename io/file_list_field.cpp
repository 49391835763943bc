// The typed reads of a file-list field: the stored text is first read as its column's type (the
// one place where the column type decides), then converted to what the caller asks for, as the
// data-access layer converts a variant.
#include "io/file_list.h"

#include "io/ado_values.h"
#include "io/file_list_records.h"

#include <limits>
#include <optional>

namespace {

// A non-NULL value as its column's type holds it.
struct Held {
    enum Kind { Text, Binary, Integer, Unsigned, Real, Decimal, Boolean, DateTime } kind = Text;
    QStringView text; // the value as the file spells it
    QString hex; // Binary: the hex digits without their wrap blanks
    qint64 integer = 0;
    quint64 unsignedInteger = 0; // ui8 values beyond the signed range
    double real = 0;
    int digits = 15; // the precision in which the data-access layer writes a float as text
    bool boolean = false;
    QDateTime dateTime;
};

} // namespace

FileListField::FileListField(const FileList* list, int column, qsizetype row)
    : m_list(list)
    , m_column(column)
    , m_row(row)
{
}

void FileListField::fail(const QString& why) const
{
    throw FileListError(QStringLiteral("file list record %1, field '%2': %3")
                            .arg(m_row + 1)
                            .arg(m_list->d->columns[size_t(m_column)].fieldName, why)
                            .toStdString());
}

void FileListField::failWhenCut() const
{
    if (m_list->d->values.value(m_row, size_t(m_column)).size() > kLongestListValue)
        fail(QStringLiteral("a value of more than %1 characters").arg(kLongestListValue));
}

bool FileListField::isNull() const
{
    return m_list->d->values.isNull(m_row, size_t(m_column));
}

namespace {

// Reads `text` as a value of `type`; nullopt, with `why` set, when it does not spell one.
std::optional<Held> hold(ado::ColumnType type, QStringView text, QString& why)
{
    using ado::ColumnType;
    Held v;
    v.text = text;
    switch (type) {
    case ColumnType::String:
        v.kind = Held::Text;
        return v;
    case ColumnType::Binary:
        // Long hex values are wrapped inside the attribute; the blanks are no part of them.
        v.kind = Held::Binary;
        for (QChar c : text) {
            if (!c.isSpace())
                v.hex.append(c);
        }
        return v;
    case ColumnType::Integer:
        if (const auto i = ado::parseInteger(text)) {
            v.kind = Held::Integer;
            v.integer = *i;
            return v;
        } else {
            bool ok = false;
            v.unsignedInteger = text.trimmed().toULongLong(&ok);
            if (ok && !text.trimmed().startsWith(QLatin1Char('-'))) {
                v.kind = Held::Unsigned;
                return v;
            }
        }
        why = QStringLiteral("'%1' is not an integer").arg(text);
        return std::nullopt;
    case ColumnType::Single:
    case ColumnType::Double:
    case ColumnType::Decimal:
        if (const auto d = ado::parseNumber(text)) {
            v.kind = type == ColumnType::Decimal ? Held::Decimal : Held::Real;
            v.real = *d;
            // 15 digits for a double, 7 for a single, so "1.2" written as 1.1999999999999999
            // reads as "1.2".
            v.digits = type == ColumnType::Single ? 7 : 15;
            return v;
        }
        why = QStringLiteral("'%1' is not a number").arg(text);
        return std::nullopt;
    case ColumnType::Boolean:
        if (const auto b = ado::parseBoolean(text)) {
            v.kind = Held::Boolean;
            v.boolean = *b;
            return v;
        }
        why = QStringLiteral("'%1' is not a boolean").arg(text);
        return std::nullopt;
    case ColumnType::DateTime:
    case ColumnType::Date:
    case ColumnType::Time:
        if (auto dt = ado::parseDateTime(text)) {
            v.kind = Held::DateTime;
            v.dateTime = *std::move(dt);
            return v;
        }
        why = QStringLiteral("'%1' is not a date-time").arg(text);
        return std::nullopt;
    }
    v.kind = Held::Text;
    return v;
}

} // namespace

QString FileListField::AsString() const
{
    if (isNull())
        return QString();
    QString why;
    const std::optional<Held> held = hold(m_list->d->columns[size_t(m_column)].type,
        m_list->d->values.value(m_row, size_t(m_column)), why);
    if (!held)
        fail(why);
    const Held& v = *held;
    switch (v.kind) {
    case Held::Text:
        return v.text.toString();
    case Held::Binary:
        return v.hex;
    case Held::Integer:
        return QString::number(v.integer);
    case Held::Unsigned:
        return QString::number(v.unsignedInteger);
    case Held::Real:
        return QString::number(v.real, 'g', v.digits);
    case Held::Decimal:
        if (v.text.contains(QLatin1Char('e')) || v.text.contains(QLatin1Char('E')))
            return QString::number(v.real, 'g', 15);
        return ado::normalizeDecimal(v.text);
    case Held::Boolean:
        return v.boolean ? QStringLiteral("True") : QStringLiteral("False");
    case Held::DateTime:
        return ado::formatDateTime(v.dateTime);
    }
    return v.text.toString();
}

qint32 FileListField::AsInteger() const
{
    if (isNull())
        return 0;
    failWhenCut();
    QString why;
    const std::optional<Held> held = hold(m_list->d->columns[size_t(m_column)].type,
        m_list->d->values.value(m_row, size_t(m_column)), why);
    if (!held)
        fail(why);
    const Held& v = *held;
    qint64 integer = 0;
    switch (v.kind) {
    case Held::Text:
        if (const auto i = ado::parseInteger(v.text))
            integer = *i;
        else
            fail(QStringLiteral("'%1' is not an integer").arg(v.text));
        break;
    case Held::Integer:
        integer = v.integer;
        break;
    case Held::Unsigned:
        fail(QStringLiteral("%1 does not fit a 32-bit integer").arg(v.unsignedInteger));
    case Held::Real:
    case Held::Decimal:
        if (const auto i = ado::roundToInt32(v.real))
            return *i;
        fail(QStringLiteral("%1 does not fit a 32-bit integer").arg(v.text));
    case Held::Binary:
    case Held::Boolean:
    case Held::DateTime:
        fail(QStringLiteral("'%1' cannot be read as an integer").arg(v.text));
    }
    if (integer < std::numeric_limits<qint32>::min()
        || integer > std::numeric_limits<qint32>::max())
        fail(QStringLiteral("%1 does not fit a 32-bit integer").arg(integer));
    return qint32(integer);
}

QDateTime FileListField::AsDateTime() const
{
    if (isNull())
        return QDateTime();
    failWhenCut();
    QString why;
    const std::optional<Held> held = hold(m_list->d->columns[size_t(m_column)].type,
        m_list->d->values.value(m_row, size_t(m_column)), why);
    if (!held)
        fail(why);
    const Held& v = *held;
    switch (v.kind) {
    case Held::Text:
        if (auto dt = ado::parseDateTime(v.text))
            return *std::move(dt);
        fail(QStringLiteral("'%1' is not a date-time").arg(v.text));
    case Held::DateTime:
        return v.dateTime;
    default:
        fail(QStringLiteral("'%1' cannot be read as a date-time").arg(v.text));
    }
}
