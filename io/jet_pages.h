// The pages of a Jet 4 / ACE file, its rows and the decoding of their values: the parts the
// table reader (jet_reader.cpp) builds on.
#pragma once

#include "compat/qt_compat.h"
#include "io/jet_reader.h"

#include <QByteArray>
#include <QFile>
#include <QVariant>

namespace jet {

inline constexpr int kPageSize = 4096; // Jet 4 and ACE; Jet 3 used 2048

// Column types as the table definition numbers them.
enum ColumnType : quint8 {
    kBool = 0x01,
    kByte = 0x02,
    kInt = 0x03,
    kLong = 0x04,
    kMoney = 0x05,
    kFloat = 0x06,
    kDouble = 0x07,
    kDateTime = 0x08,
    kBinary = 0x09,
    kText = 0x0A,
    kOle = 0x0B,
    kMemo = 0x0C,
    kGuid = 0x0F,
    kNumeric = 0x10,
    kComplex = 0x12,
    kBigInt = 0x13,
};

[[noreturn]] void fail(const std::string& what);

// Little-endian reads, checked against the buffer.
quint16 u16(QByteArrayView b, qsizetype at);
quint32 u32(QByteArrayView b, qsizetype at);

// The file's pages, read on demand (a QFile opened read-only) or from memory. Every read counts
// against a budget a few times the page count, so no damaged chain of pointers can make the
// reader walk the file for long.
class Pages {
public:
    explicit Pages(const QString& path);
    explicit Pages(const QByteArray& bytes);
    quint32 count() const { return m_count; }
    QByteArray page(quint32 number);

private:
    void init(qint64 size);
    QFile m_file;
    QByteArray m_bytes;
    quint32 m_count = 0;
    quint64 m_budget = 0;
    quint32 m_cachedNumber = 0;
    QByteArray m_cached;
};

// One row of a data page: its bytes and the flags of its offset entry.
struct Row {
    QByteArray page;
    int start = 0;
    int end = 0;
    quint16 flags = 0;
    QByteArrayView bytes() const { return QByteArrayView(page).sliced(start, end - start); }
};
inline constexpr quint16 kRowDeleted = 0x8000;
inline constexpr quint16 kRowPointer = 0x4000; // the row is a 4-byte pointer to its overflow row

// The number of rows of a data page (type 0x01), checked against the page.
int rowCount(const QByteArray& page);
// Row `index` of a data page; throws when it does not lie inside the page.
Row rowOf(const QByteArray& page, int index);
// The row a 4-byte pointer names (page number in the upper 24 bits, row in the low 8).
Row rowAt(Pages& pages, quint32 pointer);

struct Column {
    QString name;
    quint8 type = 0;
    quint16 number = 0; // position in the row's null mask
    quint16 varIndex = 0; // entry of the row's variable-column table
    quint16 fixedOffset = 0; // after the row's column count
    quint16 length = 0;
    bool fixed = false;
};

// The bytes a fixed column of `type` takes in a row (its declared length for unknown types).
int fixedSize(const Column& column);
// The value of a column's stored bytes (not called for nulls or booleans).
QVariant decodeValue(Pages& pages, const Column& column, QByteArrayView data);
// Jet 4 text: UCS-2 little-endian, or the compressed form that starts with 0xFF 0xFE.
QString decodeText(QByteArrayView data);

} // namespace jet
