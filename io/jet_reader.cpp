// Reads one table of a Jet 4 / ACE database: the header, the catalogue MSysObjects, the table's
// definition and usage map, and its rows with their fixed and variable columns.
#include "io/jet_reader.h"

#include "compat/qt_compat.h"
#include "io/jet_pages.h"

#include <QFile>
#include <algorithm>
#include <array>

using namespace jet;

namespace {

constexpr int kMaxColumns = 2048; // Access allows 255 live columns plus the deleted ones
constexpr quint32 kMaxIndexes = 1024;
constexpr int kMaxDefinitionPages = 64;
constexpr int kMaxOverflowHops = 8;
constexpr qsizetype kMaxRows = 2000000;
constexpr quint32 kCataloguePage = 2;
constexpr int kDefinitionHeader = 63; // page header, counts, usage map pointers
constexpr int kColumnBlock = 25;

JetFormat formatOfHeader(QByteArrayView head)
{
    if (head.size() < 0x15)
        return JetFormat::NotJet;
    const QByteArrayView engine = head.sliced(4, 15);
    if (engine != "Standard Jet DB" && engine != "Standard ACE DB")
        return JetFormat::NotJet;
    const quint8 version = quint8(head[0x14]);
    return version == 0 ? JetFormat::Jet3 : version == 1 ? JetFormat::Jet4 : JetFormat::Ace;
}

// Page 0 from 0x18 on is masked with the RC4 keystream of a fixed key; the database key at 0x3E,
// non-zero when every other page is encrypted, is the one field of it we look at.
bool encrypted(const QByteArray& header)
{
    std::array<quint8, 256> s {};
    for (int i = 0; i < 256; ++i)
        s[i] = quint8(i);
    const std::array<quint8, 4> key { 0xC7, 0xDA, 0x39, 0x6B };
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + key[i % 4]) & 0xFF;
        std::swap(s[i], s[j]);
    }
    quint32 dbKey = 0;
    for (int n = 0, i = 0, j = 0; n < 0x3E - 0x18 + 4; ++n) {
        i = (i + 1) & 0xFF;
        j = (j + s[i]) & 0xFF;
        std::swap(s[i], s[j]);
        const quint8 stream = s[(s[i] + s[j]) & 0xFF];
        if (n >= 0x3E - 0x18)
            dbKey |= quint32(quint8(header[0x18 + n]) ^ stream) << (8 * (n - (0x3E - 0x18)));
    }
    return dbKey != 0;
}

struct TableDef {
    quint32 page = 0;
    quint16 varColumns = 0;
    quint32 usageMap = 0;
    std::vector<Column> columns; // by column number
};

// The definition spans its first page and the continuation pages linked from it, each after
// its 8-byte page header.
QByteArray definitionBytes(Pages& pages, quint32 first)
{
    QByteArray bytes;
    quint32 number = first;
    for (int n = 0; number != 0; ++n) {
        if (n >= kMaxDefinitionPages)
            fail("a table definition runs over too many pages or loops");
        const QByteArray page = pages.page(number);
        if (quint8(page[0]) != 0x02)
            fail("a table definition page is of another type");
        bytes += n == 0 ? page : page.mid(8);
        number = u32(page, 4);
    }
    return bytes;
}

TableDef readDefinition(Pages& pages, quint32 page)
{
    const QByteArray b = definitionBytes(pages, page);
    TableDef def;
    def.page = page;
    def.varColumns = u16(b, 43);
    const int count = u16(b, 45);
    const quint32 realIndexes = u32(b, 51);
    def.usageMap = u32(b, 55);
    if (count == 0 || count > kMaxColumns || realIndexes > kMaxIndexes)
        fail("a table definition has impossible column or index counts");
    qsizetype at = kDefinitionHeader + 12 * qsizetype(realIndexes);
    if (at + qsizetype(count) * kColumnBlock > b.size())
        fail("a table definition's columns run past its pages");
    def.columns.resize(count);
    for (Column& c : def.columns) {
        c.type = quint8(b.at(at));
        c.number = u16(b, at + 5);
        c.varIndex = u16(b, at + 7);
        c.fixed = (quint8(b.at(at + 15)) & 0x01) != 0;
        c.fixedOffset = u16(b, at + 21);
        c.length = u16(b, at + 23);
        at += kColumnBlock;
    }
    for (Column& c : def.columns) {
        const int length = u16(b, at);
        at += 2;
        if (at + length > b.size())
            fail("a column name runs past its table definition");
        c.name = decodeText(QByteArrayView(b).sliced(at, length));
        at += length;
    }
    std::stable_sort(def.columns.begin(), def.columns.end(),
        [](const Column& x, const Column& y) { return x.number < y.number; });
    return def;
}

void addMapBits(std::vector<quint32>& out, QByteArrayView bits, quint64 first, quint32 pageCount)
{
    for (qsizetype i = 0; i < bits.size(); ++i) {
        const quint8 byte = quint8(bits[i]);
        for (int bit = 0; byte != 0 && bit < 8; ++bit) {
            if ((byte & (1 << bit)) == 0)
                continue;
            const quint64 page = first + quint64(i) * 8 + quint64(bit);
            if (page >= pageCount)
                fail("a usage map names a page past the end of the file");
            out.push_back(quint32(page));
        }
    }
}

// The pages a table owns, from its usage map: a bitmap in the row itself (type 0) or in the
// map pages (type 0x05) the row lists (type 1).
std::vector<quint32> ownedPages(Pages& pages, quint32 pointer)
{
    const Row row = rowAt(pages, pointer);
    const QByteArrayView map = row.bytes();
    std::vector<quint32> out;
    if (map.size() >= 5 && map[0] == 0) {
        addMapBits(out, map.sliced(5), u32(map, 1), pages.count());
    } else if (map.size() >= 1 && map[0] == 1) {
        constexpr quint64 kPagesPerMapPage = quint64(kPageSize - 4) * 8;
        for (qsizetype j = 0; 1 + 4 * j + 4 <= map.size(); ++j) {
            const quint32 mapPage = u32(map, 1 + 4 * j);
            if (mapPage == 0)
                continue;
            const QByteArray page = pages.page(mapPage);
            if (quint8(page[0]) != 0x05)
                fail("a usage map points to a page that is no map page");
            addMapBits(
                out, QByteArrayView(page).sliced(4), quint64(j) * kPagesPerMapPage, pages.count());
        }
    } else {
        fail("a usage map is of an unknown type");
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Every live row of the table, overflow rows followed to where they were moved.
template <typename Visit> void forEachRow(Pages& pages, const TableDef& def, Visit visit)
{
    for (const quint32 number : ownedPages(pages, def.usageMap)) {
        const QByteArray page = pages.page(number);
        if (quint8(page[0]) != 0x01 || u32(page, 4) != def.page)
            continue;
        const int rows = rowCount(page);
        for (int i = 0; i < rows; ++i) {
            Row row = rowOf(page, i);
            if (row.flags & kRowDeleted)
                continue;
            for (int hops = 0; row.flags & kRowPointer; ++hops) {
                if (hops >= kMaxOverflowHops)
                    fail("an overflow row pointer loops");
                row = rowAt(pages, u32(row.bytes(), 0));
                if (u32(row.page, 4) != def.page)
                    fail("an overflow row lies on another table's page");
            }
            visit(row);
        }
    }
}

// A row: its column count, the fixed columns, the variable ones, then from its end backwards
// the null mask, the count of variable columns and their offsets (the last one the data's end).
QVariantList decodeRow(Pages& pages, const TableDef& def, const Row& row)
{
    const QByteArrayView r = row.bytes();
    if (r.size() < 2)
        fail("a row is shorter than its column count");
    const int cols = u16(r, 0);
    const qsizetype maskAt = r.size() - (cols + 7) / 8;
    qsizetype dataEnd = maskAt;
    if (dataEnd < 2)
        fail("a row's null mask runs past its start");
    std::vector<quint16> offsets;
    if (def.varColumns > 0) {
        const int varCount = u16(r, maskAt - 2);
        dataEnd = maskAt - 2 - 2 * qsizetype(varCount + 1);
        if (dataEnd < 2)
            fail("a row's table of variable columns runs past its start");
        offsets.resize(varCount + 1);
        for (int i = 0; i <= varCount; ++i)
            offsets[i] = u16(r, maskAt - 4 - 2 * qsizetype(i));
    }
    QVariantList values;
    values.reserve(qsizetype(def.columns.size()));
    for (const Column& c : def.columns) {
        const bool present
            = c.number < cols && ((quint8(r[maskAt + c.number / 8]) >> (c.number % 8)) & 1);
        if (c.type == kBool) {
            values.append(present); // a boolean lives in the null mask alone
            continue;
        }
        // A variable column added after the row was written has no entry in it: null too.
        if (!present || (!c.fixed && c.varIndex + 1 >= qsizetype(offsets.size()))) {
            values.append(QVariant());
        } else if (c.fixed) {
            const qsizetype start = 2 + qsizetype(c.fixedOffset);
            const int size = fixedSize(c);
            if (start + size > dataEnd)
                fail("a fixed column runs past its row's data");
            values.append(decodeValue(pages, c, r.sliced(start, size)));
        } else {
            const qsizetype start = offsets[c.varIndex];
            const qsizetype end = offsets[c.varIndex + 1];
            if (start < 2 || start > end || end > dataEnd)
                fail("a variable column lies outside its row's data");
            values.append(decodeValue(pages, c, r.sliced(start, end - start)));
        }
    }
    return values;
}

// The definition page of the user table `name` (any case; an exact match first) from the
// catalogue's Id, Name, Type and Flags columns.
quint32 findTable(Pages& pages, const QString& name)
{
    TableDef catalogue = readDefinition(pages, kCataloguePage);
    std::vector<Column> wanted;
    for (const char* column : { "Id", "Name", "Type", "Flags" }) {
        const auto it = std::find_if(
            catalogue.columns.begin(), catalogue.columns.end(), [&](const Column& c) {
                return c.name.compare(QLatin1String(column), Qt::CaseInsensitive) == 0;
            });
        if (it == catalogue.columns.end())
            fail(std::string("the catalogue has no column ") + column);
        wanted.push_back(*it);
    }
    catalogue.columns = wanted;
    quint32 exact = 0;
    quint32 folded = 0;
    forEachRow(pages, catalogue, [&](const Row& row) {
        const QVariantList v = decodeRow(pages, catalogue, row);
        constexpr quint32 kSystemFlags = 0x80000002;
        const bool table = (v[2].toInt() & 0x7F) == 1;
        if (!table || (quint32(v[3].toInt()) & kSystemFlags) != 0 || qtcompat::isNull(v[0]))
            return;
        const QString objectName = v[1].toString();
        const quint32 page = quint32(v[0].toInt()) & 0x00FFFFFF;
        if (exact == 0 && objectName == name)
            exact = page;
        if (folded == 0 && objectName.compare(name, Qt::CaseInsensitive) == 0)
            folded = page;
    });
    if (exact == 0 && folded == 0)
        fail("no table " + name.toStdString());
    return exact != 0 ? exact : folded;
}

JetTable readTable(Pages& pages, const QString& tableName)
{
    const QByteArray header = pages.page(0);
    switch (formatOfHeader(header)) {
    case JetFormat::NotJet:
        fail("not a Jet or ACE database");
    case JetFormat::Jet3:
        fail("a Jet 3 (Access 97) database, which is not read");
    default:
        break;
    }
    if (encrypted(header))
        fail("the database is encrypted");
    const TableDef def = readDefinition(pages, findTable(pages, tableName));
    JetTable table;
    for (const Column& c : def.columns)
        table.columns.append(c.name);
    forEachRow(pages, def, [&](const Row& row) {
        if (qsizetype(table.rows.size()) >= kMaxRows)
            fail("the table has more rows than the reader takes");
        table.rows.push_back(decodeRow(pages, def, row));
    });
    return table;
}

} // namespace

JetFormat jetFormatOfData(const QByteArray& bytes)
{
    return formatOfHeader(bytes);
}

JetFormat jetFormatOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return JetFormat::NotJet;
    return formatOfHeader(file.read(0x15));
}

JetTable readJetTable(const QString& path, const QString& tableName)
{
    Pages pages(path);
    return readTable(pages, tableName);
}

JetTable readJetTableData(const QByteArray& bytes, const QString& tableName)
{
    Pages pages(bytes);
    return readTable(pages, tableName);
}
