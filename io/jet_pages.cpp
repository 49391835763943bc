// Pages, rows and column values of a Jet 4 / ACE file: every offset and length is checked
// against the page it lies in, every chain of pointers is bounded.
#include "io/jet_pages.h"

#include <QDateTime>
#include <QSet>
#include <QUuid>
#include <cmath>
#include <cstring>

namespace jet {

namespace {

// A memo chained over pages may not grow past this (the table holds short texts; Access allows
// 1 GiB, which no version table needs).
constexpr quint32 kMaxLongValue = 16u << 20;
constexpr int kDataPageHeader = 14; // type, 1, free space, owner, write stamp, row count
constexpr int kMaxLongValueHops = 1 << 16;

} // namespace

void fail(const std::string& what)
{
    throw JetError("Jet file: " + what);
}

quint16 u16(QByteArrayView b, qsizetype at)
{
    if (at < 0 || at + 2 > b.size())
        fail("a field lies outside its page");
    const auto* p = reinterpret_cast<const uchar*>(b.data()) + at;
    return quint16(p[0] | (p[1] << 8));
}

quint32 u32(QByteArrayView b, qsizetype at)
{
    if (at < 0 || at + 4 > b.size())
        fail("a field lies outside its page");
    const auto* p = reinterpret_cast<const uchar*>(b.data()) + at;
    return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24);
}

Pages::Pages(const QString& path)
    : m_file(path)
{
    // Read-only: Qt opens it on Windows with read and write sharing, so the application that
    // owns the database keeps using it while we read.
    if (!m_file.open(QIODevice::ReadOnly))
        fail("cannot open " + path.toStdString() + ": " + m_file.errorString().toStdString());
    init(m_file.size());
}

Pages::Pages(const QByteArray& bytes)
    : m_bytes(bytes)
{
    init(bytes.size());
}

void Pages::init(qint64 size)
{
    if (size > kJetMaxFileSize)
        fail("the file is larger than 1 GiB");
    if (size < 3 * kPageSize)
        fail("the file is too short for a database");
    m_count = quint32(size / kPageSize);
    m_budget = quint64(m_count) * 8 + 4096;
}

QByteArray Pages::page(quint32 number)
{
    if (number >= m_count)
        fail("a page number points past the end of the file");
    if (!m_cached.isEmpty() && number == m_cachedNumber)
        return m_cached;
    if (m_budget == 0)
        fail("the pages link to each other in a loop");
    --m_budget;
    QByteArray page;
    const qint64 at = qint64(number) * kPageSize;
    if (m_file.isOpen()) {
        if (!m_file.seek(at))
            fail("cannot read the file: " + m_file.errorString().toStdString());
        page = m_file.read(kPageSize);
        if (page.size() != kPageSize)
            fail("cannot read the file: it was cut short while read");
    } else {
        page = m_bytes.mid(at, kPageSize);
    }
    m_cached = page;
    m_cachedNumber = number;
    return page;
}

int rowCount(const QByteArray& page)
{
    if (page.size() != kPageSize || quint8(page[0]) != 0x01)
        fail("a row pointer names a page that is no data page");
    const int rows = u16(page, 12);
    if (kDataPageHeader + 2 * rows > kPageSize)
        fail("a data page claims more rows than it can hold");
    return rows;
}

Row rowOf(const QByteArray& page, int index)
{
    const int rows = rowCount(page);
    if (index < 0 || index >= rows)
        fail("a row pointer names a row the page does not have");
    Row row;
    row.page = page;
    const quint16 entry = u16(page, kDataPageHeader + 2 * index);
    row.flags = entry & 0xE000;
    row.start = entry & 0x1FFF;
    // Rows fill the page from its end: a row ends where the one before it starts.
    row.end = index == 0 ? kPageSize : (u16(page, kDataPageHeader + 2 * (index - 1)) & 0x1FFF);
    if (row.flags & kRowDeleted)
        return row;
    if (row.start < kDataPageHeader + 2 * rows || row.end > kPageSize || row.start > row.end)
        fail("a row lies outside its data page");
    return row;
}

Row rowAt(Pages& pages, quint32 pointer)
{
    Row row = rowOf(pages.page(pointer >> 8), int(pointer & 0xFF));
    row.flags &= ~kRowDeleted; // an overflow or long-value row is marked deleted on its page
    if (row.start < kDataPageHeader || row.end > kPageSize || row.start > row.end)
        fail("a row lies outside its data page");
    return row;
}

int fixedSize(const Column& column)
{
    switch (column.type) {
    case kBool:
        return 0;
    case kByte:
        return 1;
    case kInt:
        return 2;
    case kLong:
    case kFloat:
    case kComplex:
        return 4;
    case kMoney:
    case kDouble:
    case kDateTime:
    case kBigInt:
        return 8;
    case kGuid:
        return 16;
    case kNumeric:
        return 17;
    default:
        return column.length;
    }
}

QString decodeText(QByteArrayView data)
{
    const auto* p = reinterpret_cast<const uchar*>(data.data());
    const qsizetype n = data.size();
    QString text;
    if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
        // Compressed: one byte a character while the high bytes are zero; a 0x00 byte switches
        // between that and two bytes a character.
        text.reserve(n);
        bool compressed = true;
        for (qsizetype i = 2; i < n;) {
            if (p[i] == 0) {
                compressed = !compressed;
                ++i;
            } else if (compressed) {
                text.append(QChar(p[i]));
                ++i;
            } else if (i + 1 < n) {
                text.append(QChar(char16_t(p[i] | (p[i + 1] << 8))));
                i += 2;
            } else {
                break;
            }
        }
        return text;
    }
    text.resize(n / 2);
    QChar* out = text.data();
    for (qsizetype i = 0; i < n / 2; ++i)
        out[i] = QChar(char16_t(p[2 * i] | (p[2 * i + 1] << 8)));
    return text;
}

namespace {

// Days since 1899-12-30, the fraction being the time of day also for days before it (-1.25 is
// 1899-12-29 06:00), as Access stores a date-time.
QVariant decodeDateTime(double days)
{
    if (!std::isfinite(days) || days < -657434.0 || days >= 2958466.0)
        fail("a date-time lies outside the years 100 to 9999");
    double whole = std::trunc(days);
    qint64 msecs = std::llround(std::fabs(days - whole) * 86400000.0);
    if (msecs >= 86400000) {
        msecs -= 86400000;
        whole += 1;
    }
    const QDate date = QDate(1899, 12, 30).addDays(qint64(whole));
    return QDateTime(date, QTime::fromMSecsSinceStartOfDay(int(msecs)), Qt::UTC);
}

// Currency: a 64-bit count of ten-thousandths, printed with four decimals.
QString decodeMoney(qint64 value)
{
    const bool negative = value < 0;
    const quint64 magnitude = negative ? quint64(0) - quint64(value) : quint64(value);
    QString text = QString::number(magnitude / 10000) + QLatin1Char('.')
        + QStringLiteral("%1").arg(magnitude % 10000, 4, 10, QLatin1Char('0'));
    return negative ? QLatin1Char('-') + text : text;
}

qint64 i64(QByteArrayView b)
{
    return qint64(quint64(u32(b, 0)) | (quint64(u32(b, 4)) << 32));
}

// The bytes of a memo or OLE value: inline behind its 12-byte header, in one long-value row
// (type 1), or in a chain of them (type 2), each starting with the pointer to the next.
QByteArray longValue(Pages& pages, QByteArrayView field)
{
    if (field.size() < 12)
        fail("a memo field is shorter than its header");
    const quint32 head = u32(field, 0);
    const quint32 length = head & 0x3FFFFFFF;
    if (length > kMaxLongValue)
        fail("a memo value is larger than 16 MiB");
    const quint32 kind = head >> 30;
    if (kind == 2) {
        if (length > quint32(field.size() - 12))
            fail("an inline memo value runs past its row");
        return field.sliced(12, length).toByteArray();
    }
    quint32 pointer = u32(field, 4);
    if (kind == 1) {
        const Row row = rowAt(pages, pointer);
        if (length > quint32(row.end - row.start))
            fail("a memo value runs past its long-value row");
        return row.bytes().first(length).toByteArray();
    }
    if (kind != 0)
        fail("a memo field has an unknown storage type");
    QByteArray value;
    QSet<quint32> visited;
    while (quint32(value.size()) < length) {
        if (pointer == 0 || visited.size() >= kMaxLongValueHops || visited.contains(pointer))
            fail("a memo value's chain of pages ends early or loops");
        visited.insert(pointer);
        const Row row = rowAt(pages, pointer);
        const QByteArrayView bytes = row.bytes();
        if (bytes.size() < 4)
            fail("a memo value's page row is shorter than its pointer");
        pointer = u32(bytes, 0);
        const QByteArrayView part = bytes.sliced(4).first(
            std::min<qsizetype>(bytes.size() - 4, qsizetype(length) - value.size()));
        value.append(part.data(), part.size());
    }
    return value;
}

} // namespace

QVariant decodeValue(Pages& pages, const Column& column, QByteArrayView data)
{
    const auto* p = reinterpret_cast<const uchar*>(data.data());
    const quint8 t = column.type;
    const bool sized
        = (t >= kByte && t <= kDateTime) || t == kGuid || t == kComplex || t == kBigInt;
    if (sized && data.size() < fixedSize(column))
        fail("a number column is shorter than its type");
    switch (column.type) {
    case kByte:
        return int(p[0]);
    case kInt:
        return int(qint16(u16(data, 0)));
    case kLong:
    case kComplex:
        return int(qint32(u32(data, 0)));
    case kBigInt:
        return i64(data);
    case kMoney:
        return decodeMoney(i64(data));
    case kFloat: {
        const quint32 bits = u32(data, 0);
        float f = 0;
        std::memcpy(&f, &bits, sizeof f);
        return double(f);
    }
    case kDouble:
    case kDateTime: {
        const quint64 bits = quint64(i64(data));
        double d = 0;
        std::memcpy(&d, &bits, sizeof d);
        return column.type == kDouble ? QVariant(d) : decodeDateTime(d);
    }
    case kGuid:
        return QUuid(u32(data, 0), u16(data, 4), u16(data, 6), p[8], p[9], p[10], p[11], p[12],
            p[13], p[14], p[15])
            .toString(QUuid::WithBraces)
            .toUpper();
    case kText:
        return decodeText(data);
    case kMemo:
        return decodeText(longValue(pages, data));
    case kOle:
        return longValue(pages, data);
    default:
        return data.toByteArray();
    }
}

} // namespace jet
