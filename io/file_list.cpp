// The file list: a streaming reader of ADO's XML persistence format that keeps every record's
// values in one text pool, and the typed reads of a field.
#include "io/file_list.h"

#include "io/ado_values.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QXmlStreamReader>
#include <algorithm>
#include <limits>
#include <vector>

namespace {

// ADO resolves the parts of the format by namespace URI; the prefixes it writes (s, dt, rs, z)
// are only customary.
constexpr QStringView kSchemaNs = u"uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882";
constexpr QStringView kDatatypeNs = u"uuid:C2F41010-65B3-11d1-A29F-00AA00C14882";
constexpr QStringView kRowsetNs = u"urn:schemas-microsoft-com:rowset";
constexpr QStringView kRowNs = u"#RowsetSchema";

constexpr quint32 kNullLength = std::numeric_limits<quint32>::max();

struct Column {
    QString wireName; // the attribute name in z:row
    QString fieldName; // rs:name, or the wire name
    ado::ColumnType type = ado::ColumnType::String;
    bool hidden = false; // added by the cursor engine; not a field of the recordset
    bool required = false; // neither nullable nor maybenull: a missing value is damage
    qint64 number = 0; // rs:number; 0 when absent
    qsizetype order = 0; // position in the schema
};

// A value of a record while it is being read: missing (not in this z:row), NULL, or a text.
struct RowValue {
    enum State : quint8 { Missing, Null, Text } state = Missing;
    QStringView view; // the value: into `text`, or into the attributes of the current element
    QString text; // a copy, for rows that must outlive their element (pending changes)
};

} // namespace

struct FileList::Data {
    std::vector<Column> columns;
    // One pool of all values: cell (row, column) is pool.mid(offset, length); a length of
    // kNullLength is NULL. Two integers per value keep a 100,000-record list small.
    struct Cell {
        quint32 offset;
        quint32 length;
    };
    QString pool;
    std::vector<Cell> cells;

    qsizetype rowCount() const
    {
        return columns.empty() ? 0 : qsizetype(cells.size() / columns.size());
    }
    QStringView text(qsizetype row, int column) const
    {
        const Cell& c = cells[size_t(row) * columns.size() + size_t(column)];
        return QStringView(pool).mid(c.offset, c.length);
    }
    bool isNull(qsizetype row, int column) const
    {
        return cells[size_t(row) * columns.size() + size_t(column)].length == kNullLength;
    }
};

namespace {

class Parser {
public:
    Parser(QIODevice* device, const QString& origin, FileList::Data& data)
        : m_xml(device)
        , m_origin(origin)
        , m_data(data)
    {
    }

    void run()
    {
        if (!nextStartElement())
            fail(QStringLiteral("no document element"));
        if (m_xml.name() != u"xml" || !m_xml.namespaceUri().isEmpty())
            fail(QStringLiteral("the document element is <%1>, not <xml>")
                     .arg(m_xml.qualifiedName()));
        bool haveSchema = false;
        bool haveData = false;
        while (nextChildElement()) {
            if (is(kSchemaNs, u"Schema")) {
                if (haveSchema)
                    fail(QStringLiteral("a second schema"));
                if (m_xml.attributes().value(QLatin1String("id")) != u"RowsetSchema")
                    fail(QStringLiteral("the schema's id is not RowsetSchema"));
                readSchema();
                haveSchema = true;
            } else if (is(kRowsetNs, u"data")) {
                if (!haveSchema)
                    fail(QStringLiteral("the data section comes before the schema"));
                if (haveData)
                    fail(QStringLiteral("a second data section"));
                readData();
                haveData = true;
            } else {
                fail(QStringLiteral("unexpected element <%1>").arg(m_xml.qualifiedName()));
            }
        }
        if (!haveSchema)
            fail(QStringLiteral("no schema"));
        if (!haveData)
            fail(QStringLiteral("no data section"));
        while (!m_xml.atEnd())
            step();
        checkXml();
    }

private:
    [[noreturn]] void fail(const QString& why)
    {
        throw FileListError(QStringLiteral("file list %1: not a readable ADO recordset: %2 "
                                           "(line %3, column %4)")
                                .arg(m_origin, why)
                                .arg(m_xml.lineNumber())
                                .arg(m_xml.columnNumber())
                                .toStdString());
    }

    void checkXml()
    {
        if (m_xml.hasError())
            fail(m_xml.errorString());
    }

    QXmlStreamReader::TokenType step()
    {
        const auto token = m_xml.readNext();
        // A DTD could declare entities that expand without bound; ADO never writes one.
        if (token == QXmlStreamReader::DTD)
            fail(QStringLiteral("a document type declaration"));
        checkXml();
        return token;
    }

    bool nextStartElement()
    {
        while (!m_xml.atEnd()) {
            if (step() == QXmlStreamReader::StartElement)
                return true;
        }
        checkXml();
        return false;
    }

    // Moves to the next child element of the current element; false at its end tag.
    bool nextChildElement()
    {
        for (;;) {
            switch (step()) {
            case QXmlStreamReader::StartElement:
                return true;
            case QXmlStreamReader::EndElement:
                return false;
            case QXmlStreamReader::EndDocument:
            case QXmlStreamReader::Invalid:
                checkXml();
                fail(QStringLiteral("unexpected end of the file"));
            default:
                break;
            }
        }
    }

    void skipElement()
    {
        m_xml.skipCurrentElement();
        checkXml();
    }

    bool is(QStringView ns, QStringView name) const
    {
        return m_xml.namespaceUri() == ns && m_xml.name() == name;
    }

    // --- schema ---

    void readSchema()
    {
        bool haveRowType = false;
        while (nextChildElement()) {
            if (is(kSchemaNs, u"ElementType")
                && m_xml.attributes().value(QLatin1String("name")) == u"row") {
                if (haveRowType)
                    fail(QStringLiteral("a second row type"));
                readRowType();
                haveRowType = true;
            } else if (is(kSchemaNs, u"AttributeType")) {
                // XDR may declare a column globally and refer to it from the row type.
                Column c = readAttributeType();
                m_globals.insert(c.wireName, c);
            } else {
                skipElement();
            }
        }
        if (!haveRowType)
            fail(QStringLiteral("the schema declares no row type"));
        for (const QString& ref : std::as_const(m_references)) {
            const auto it = m_globals.constFind(ref);
            if (it == m_globals.cend())
                fail(QStringLiteral("the row type refers to an undeclared column '%1'").arg(ref));
            addColumn(*it);
        }
        if (m_data.columns.empty())
            fail(QStringLiteral("the row type has no columns"));
        // Field order is rs:number, which is also the order ADO writes them in.
        const bool numbered = std::all_of(m_data.columns.begin(), m_data.columns.end(),
            [](const Column& c) { return c.number > 0; });
        if (numbered)
            std::stable_sort(m_data.columns.begin(), m_data.columns.end(),
                [](const Column& a, const Column& b) { return a.number < b.number; });
        m_wireIndex.clear();
        for (size_t i = 0; i < m_data.columns.size(); ++i)
            m_wireIndex.insert(m_data.columns[i].wireName, int(i));
    }

    void readRowType()
    {
        while (nextChildElement()) {
            if (is(kSchemaNs, u"AttributeType")) {
                addColumn(readAttributeType());
            } else if (is(kSchemaNs, u"attribute")) {
                m_references.append(m_xml.attributes().value(QLatin1String("type")).toString());
                skipElement();
            } else if (m_xml.namespaceUri() == kSchemaNs && m_xml.name() != u"ElementType"
                && m_xml.name() != u"extends" && m_xml.name() != u"Extends"
                && m_xml.name() != u"datatype") {
                // Groupings may hold columns at any depth.
                readRowType();
            } else {
                // A nested ElementType is a chapter of a shaped recordset: its rows sit inside
                // the parent's rows and are no fields of this one.
                skipElement();
            }
        }
    }

    static bool isTrue(QStringView v) { return v.compare(u"true", Qt::CaseInsensitive) == 0; }

    void readTypeAttributes(const QXmlStreamAttributes& attrs, QString& dtType, QString& maybeNull)
    {
        for (const QXmlStreamAttribute& a : attrs) {
            if (a.namespaceUri() == kDatatypeNs && a.name() == u"type")
                dtType = a.value().toString();
            else if (a.namespaceUri() == kRowsetNs && a.name() == u"maybenull")
                maybeNull = a.value().toString();
        }
    }

    Column readAttributeType()
    {
        Column c;
        c.order = qsizetype(m_data.columns.size());
        QString dtType;
        QString maybeNull;
        bool nullable = false;
        QString realName;
        bool hasRealName = false;
        const QXmlStreamAttributes attrs = m_xml.attributes();
        for (const QXmlStreamAttribute& a : attrs) {
            if (a.namespaceUri().isEmpty() && a.name() == u"name") {
                c.wireName = a.value().toString();
            } else if (a.namespaceUri() == kRowsetNs) {
                if (a.name() == u"name") {
                    realName = a.value().toString();
                    hasRealName = true;
                } else if (a.name() == u"number") {
                    const auto n = ado::parseInteger(a.value());
                    c.number = n && *n > 0 ? *n : 0;
                } else if (a.name() == u"nullable") {
                    nullable = isTrue(a.value());
                } else if (a.name() == u"hidden") {
                    c.hidden = isTrue(a.value());
                }
            }
        }
        readTypeAttributes(attrs, dtType, maybeNull);
        while (nextChildElement()) {
            if (is(kSchemaNs, u"datatype"))
                readTypeAttributes(m_xml.attributes(), dtType, maybeNull);
            skipElement();
        }
        if (c.wireName.isEmpty())
            fail(QStringLiteral("a column without a name"));
        c.fieldName = hasRealName ? realName : c.wireName;
        c.type = ado::columnTypeFromSchema(dtType);
        c.required = !nullable && maybeNull.compare(u"false", Qt::CaseInsensitive) == 0;
        return c;
    }

    void addColumn(const Column& c)
    {
        for (const Column& other : m_data.columns) {
            if (other.wireName == c.wireName)
                fail(QStringLiteral("the column '%1' is declared twice").arg(c.wireName));
        }
        m_data.columns.push_back(c);
    }

    // --- data ---

    void readData()
    {
        const size_t n = m_data.columns.size();
        std::vector<RowValue> row(n);
        std::vector<RowValue> current(n);
        while (nextChildElement()) {
            if (is(kRowNs, u"row")) {
                readRow(row, false);
                commit(row);
                skipElement();
            } else if (is(kRowsetNs, u"insert")) {
                while (nextChildElement()) {
                    if (!is(kRowNs, u"row"))
                        fail(QStringLiteral("unexpected <%1> among new rows")
                                 .arg(m_xml.qualifiedName()));
                    readRow(row, false);
                    commit(row);
                    skipElement();
                }
            } else if (is(kRowsetNs, u"update")) {
                readUpdate(row, current);
            } else if (is(kRowsetNs, u"delete")) {
                // Rows deleted in a pending batch are no records of the recordset.
                skipElement();
            } else {
                fail(QStringLiteral("unexpected <%1> in the data section")
                         .arg(m_xml.qualifiedName()));
            }
        }
    }

    // One pending change: the original row with the current row laid over it; a value the
    // current row does not mention is unchanged.
    void readUpdate(std::vector<RowValue>& original, std::vector<RowValue>& current)
    {
        bool haveOriginal = false;
        bool haveCurrent = false;
        for (RowValue& v : original)
            v.state = RowValue::Missing;
        while (nextChildElement()) {
            if (is(kRowsetNs, u"original")) {
                if (haveOriginal)
                    fail(QStringLiteral("a change with two original rows"));
                bool haveRow = false;
                while (nextChildElement()) {
                    if (!is(kRowNs, u"row") || haveRow)
                        fail(QStringLiteral("unexpected <%1> in an original row")
                                 .arg(m_xml.qualifiedName()));
                    readRow(original, true);
                    skipElement();
                    haveRow = true;
                }
                haveOriginal = true;
            } else if (is(kRowNs, u"row")) {
                if (haveCurrent)
                    fail(QStringLiteral("a change with two current rows"));
                readRow(current, true);
                skipElement();
                haveCurrent = true;
            } else {
                fail(QStringLiteral("unexpected <%1> in a change").arg(m_xml.qualifiedName()));
            }
        }
        if (!haveOriginal && !haveCurrent)
            fail(QStringLiteral("an empty change"));
        if (haveCurrent) {
            for (size_t i = 0; i < original.size(); ++i) {
                if (current[i].state != RowValue::Missing)
                    std::swap(original[i], current[i]);
            }
        }
        commit(original);
    }

    int columnOf(QStringView wireName, int hint) const
    {
        // Rows hold their values in column order, so the next column is nearly always it.
        const auto& cols = m_data.columns;
        if (hint >= 0 && hint < int(cols.size()) && cols[size_t(hint)].wireName == wireName)
            return hint;
        const auto it = m_wireIndex.constFind(wireName.toString());
        return it == m_wireIndex.cend() ? -1 : *it;
    }

    // Reads the values of the z:row at hand. Without `keep` they are views into its attributes,
    // valid until the reader moves on: such a row is committed before that. The caller then
    // skips the element (child elements are the rows of chapters; a flat reader leaves them).
    void readRow(std::vector<RowValue>& row, bool keep)
    {
        for (RowValue& v : row)
            v.state = RowValue::Missing;
        m_attrs = m_xml.attributes();
        const QXmlStreamAttributes& attrs = m_attrs;
        int hint = 0;
        QStringView forceNull;
        for (const QXmlStreamAttribute& a : attrs) {
            if (a.namespaceUri().isEmpty()) {
                // Values of columns the schema does not declare are ignored, as ADO does.
                const int c = columnOf(a.name(), hint);
                if (c < 0)
                    continue;
                RowValue& v = row[size_t(c)];
                v.state = RowValue::Text;
                if (keep) {
                    v.text = a.value().toString();
                    v.view = v.text;
                } else {
                    v.view = a.value();
                }
                hint = c + 1;
            } else if (a.namespaceUri() == kRowsetNs && a.name() == u"forcenull") {
                forceNull = a.value();
            }
        }
        // An explicit NULL wins over a value of the same column, wherever it stands.
        const auto names = forceNull.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        for (QStringView name : names) {
            const int c = columnOf(name, -1);
            if (c >= 0)
                row[size_t(c)].state = RowValue::Null;
        }
    }

    void commit(const std::vector<RowValue>& row)
    {
        const qsizetype record = m_data.rowCount() + 1;
        for (size_t i = 0; i < row.size(); ++i) {
            const RowValue& v = row[i];
            const Column& col = m_data.columns[i];
            if (v.state != RowValue::Text) {
                if (col.required)
                    fail(QStringLiteral("record %1 has no value for the field '%2', which may "
                                        "not be NULL")
                             .arg(record)
                             .arg(col.fieldName));
                m_data.cells.push_back({ 0, kNullLength });
                continue;
            }
            const qsizetype offset = m_data.pool.size();
            if (offset + v.view.size() >= qsizetype(kNullLength))
                fail(QStringLiteral("the list is too large"));
            m_data.pool.append(v.view);
            m_data.cells.push_back({ quint32(offset), quint32(v.view.size()) });
        }
    }

    QXmlStreamReader m_xml;
    QString m_origin;
    FileList::Data& m_data;
    QHash<QString, Column> m_globals;
    QStringList m_references;
    QHash<QString, int> m_wireIndex;
    QXmlStreamAttributes m_attrs;
};

QString fieldError(const QString& field, qsizetype record, const QString& why)
{
    return QStringLiteral("file list record %1, field '%2': %3").arg(record + 1).arg(field, why);
}

} // namespace

// --- FileList ---

FileList::FileList()
    : d(std::make_unique<Data>())
{
}

FileList::~FileList() = default;

void FileList::LoadFromFile(const QString& path)
{
    d = std::make_unique<Data>();
    m_current = 0;
    QFile file(path);
    if (!file.exists())
        throw FileListError(
            QStringLiteral("file list %1: the file does not exist").arg(path).toStdString());
    if (QFileInfo(path).isDir() || !file.open(QIODevice::ReadOnly))
        throw FileListError(QStringLiteral("file list %1: cannot open it: %2")
                                .arg(path, file.errorString())
                                .toStdString());
    auto fresh = std::make_unique<Data>();
    Parser(&file, path, *fresh).run();
    fresh->pool.squeeze();
    fresh->cells.shrink_to_fit();
    d = std::move(fresh);
}

void FileList::loadFromData(const QByteArray& data, const QString& origin)
{
    d = std::make_unique<Data>();
    m_current = 0;
    QByteArray copy = data;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    auto fresh = std::make_unique<Data>();
    Parser(&buffer, origin, *fresh).run();
    d = std::move(fresh);
}

void FileList::First()
{
    m_current = 0;
}

bool FileList::Eof() const
{
    return m_current >= d->rowCount();
}

void FileList::Next()
{
    if (!Eof())
        ++m_current;
}

qsizetype FileList::RecordCount() const
{
    return d->rowCount();
}

QStringList FileList::fieldNames() const
{
    QStringList names;
    for (const Column& c : d->columns) {
        if (!c.hidden)
            names.append(c.fieldName);
    }
    return names;
}

FileListField FileList::FieldByName(const QString& name) const
{
    int found = -1;
    // Callers nearly always spell the name as the list does; that exact match is cheap.
    for (size_t i = 0; i < d->columns.size() && found < 0; ++i) {
        if (!d->columns[i].hidden && d->columns[i].fieldName == name)
            found = int(i);
    }
    for (size_t i = 0; i < d->columns.size() && found < 0; ++i) {
        const Column& c = d->columns[i];
        if (!c.hidden && c.fieldName.compare(name, Qt::CaseInsensitive) == 0)
            found = int(i);
    }
    if (found < 0)
        throw FileListError(
            QStringLiteral("file list: there is no field '%1'").arg(name).toStdString());
    if (Eof())
        throw FileListError(
            QStringLiteral("file list: no current record (field '%1')").arg(name).toStdString());
    return FileListField(this, found, m_current);
}

// --- FileListField ---

FileListField::FileListField(const FileList* list, int column, qsizetype row)
    : m_list(list)
    , m_column(column)
    , m_row(row)
{
}

void FileListField::fail(const QString& why) const
{
    throw FileListError(
        fieldError(m_list->d->columns[size_t(m_column)].fieldName, m_row, why).toStdString());
}

bool FileListField::isNull() const
{
    return m_list->d->isNull(m_row, m_column);
}

QString FileListField::AsString() const
{
    if (isNull())
        return QString();
    const QStringView text = m_list->d->text(m_row, m_column);
    using ado::ColumnType;
    switch (m_list->d->columns[size_t(m_column)].type) {
    case ColumnType::String:
        return text.toString();
    case ColumnType::Binary: {
        // Long hex values are wrapped inside the attribute; the blanks are no part of them.
        QString hex;
        for (QChar c : text) {
            if (!c.isSpace())
                hex.append(c);
        }
        return hex;
    }
    case ColumnType::Integer: {
        const auto v = ado::parseInteger(text);
        if (!v) {
            // ui8 values beyond the signed range are still numbers.
            bool ok = false;
            const qulonglong u = text.trimmed().toULongLong(&ok);
            if (ok && !text.trimmed().startsWith(QLatin1Char('-')))
                return QString::number(u);
            fail(QStringLiteral("'%1' is not an integer").arg(text));
        }
        return QString::number(*v);
    }
    case ColumnType::Single:
    case ColumnType::Double: {
        const auto v = ado::parseNumber(text);
        if (!v)
            fail(QStringLiteral("'%1' is not a number").arg(text));
        // The precision in which the data-access layer writes a float as text: 15 digits for a
        // double, 7 for a single, so "1.2" written as 1.1999999999999999 reads as "1.2".
        const int digits = m_list->d->columns[size_t(m_column)].type == ColumnType::Single ? 7 : 15;
        return QString::number(*v, 'g', digits);
    }
    case ColumnType::Decimal: {
        const auto v = ado::parseNumber(text);
        if (!v)
            fail(QStringLiteral("'%1' is not a number").arg(text));
        if (text.contains(QLatin1Char('e')) || text.contains(QLatin1Char('E')))
            return QString::number(*v, 'g', 15);
        return ado::normalizeDecimal(text);
    }
    case ColumnType::Boolean: {
        const auto v = ado::parseBoolean(text);
        if (!v)
            fail(QStringLiteral("'%1' is not a boolean").arg(text));
        return *v ? QStringLiteral("True") : QStringLiteral("False");
    }
    case ColumnType::DateTime:
    case ColumnType::Date:
    case ColumnType::Time: {
        const auto v = ado::parseDateTime(text);
        if (!v)
            fail(QStringLiteral("'%1' is not a date-time").arg(text));
        return ado::formatDateTime(*v);
    }
    }
    return text.toString();
}

qint32 FileListField::AsInteger() const
{
    if (isNull())
        return 0;
    const QStringView text = m_list->d->text(m_row, m_column);
    using ado::ColumnType;
    switch (m_list->d->columns[size_t(m_column)].type) {
    case ColumnType::String:
    case ColumnType::Integer: {
        const auto v = ado::parseInteger(text);
        if (!v)
            fail(QStringLiteral("'%1' is not an integer").arg(text));
        if (*v < std::numeric_limits<qint32>::min() || *v > std::numeric_limits<qint32>::max())
            fail(QStringLiteral("%1 does not fit a 32-bit integer").arg(*v));
        return qint32(*v);
    }
    case ColumnType::Single:
    case ColumnType::Double:
    case ColumnType::Decimal: {
        const auto v = ado::parseNumber(text);
        if (!v)
            fail(QStringLiteral("'%1' is not a number").arg(text));
        const auto i = ado::roundToInt32(*v);
        if (!i)
            fail(QStringLiteral("%1 does not fit a 32-bit integer").arg(text));
        return *i;
    }
    default:
        fail(QStringLiteral("'%1' cannot be read as an integer").arg(text));
    }
}

QDateTime FileListField::AsDateTime() const
{
    if (isNull())
        return QDateTime();
    const QStringView text = m_list->d->text(m_row, m_column);
    using ado::ColumnType;
    switch (m_list->d->columns[size_t(m_column)].type) {
    case ColumnType::String:
    case ColumnType::DateTime:
    case ColumnType::Date:
    case ColumnType::Time: {
        const auto v = ado::parseDateTime(text);
        if (!v)
            fail(QStringLiteral("'%1' is not a date-time").arg(text));
        return *v;
    }
    default:
        fail(QStringLiteral("'%1' cannot be read as a date-time").arg(text));
    }
}
