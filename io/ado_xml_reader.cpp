// The ADO XML reader: a streaming pass over the document with QXmlStreamReader that checks the
// structure, resolves the schema's columns and appends every row's values to the records.
#include "io/ado_xml_reader.h"

#include <QDir>
#include <QHash>
#include <QStringList>
#include <QXmlStreamReader>
#include <algorithm>
#include <vector>

namespace {

// ADO resolves the parts of the format by namespace URI; the prefixes it writes (s, dt, rs, z)
// are only customary.
constexpr QStringView kSchemaNs = u"uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882";
constexpr QStringView kDatatypeNs = u"uuid:C2F41010-65B3-11d1-A29F-00AA00C14882";
constexpr QStringView kRowsetNs = u"urn:schemas-microsoft-com:rowset";
constexpr QStringView kRowNs = u"#RowsetSchema";
// ADO nests the groupings of a row type a level or two at most; a list nested deeper is refused.
constexpr int kMaxGroupingDepth = 64;

// A value of a record while it is being read: missing (not in this z:row), NULL, or a text.
struct RowValue {
    enum State : quint8 { Missing, Null, Text } state = Missing;
    QStringView view; // the value: into `text`, or into the attributes of the current element
    QString text; // a copy, for rows that must outlive their element (pending changes)
};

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
                                .arg(QDir::toNativeSeparators(m_origin), why)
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
                FileListColumn c = readAttributeType();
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
            [](const FileListColumn& c) { return c.number > 0; });
        if (numbered)
            std::stable_sort(m_data.columns.begin(), m_data.columns.end(),
                [](const FileListColumn& a, const FileListColumn& b) {
                    return a.number < b.number;
                });
        m_data.values.setColumnCount(m_data.columns.size());
        m_wireIndex.clear();
        for (size_t i = 0; i < m_data.columns.size(); ++i)
            m_wireIndex.insert(m_data.columns[i].wireName, int(i));
    }

    void readRowType()
    {
        // Groupings may hold columns at any depth. They are entered by counting, not by calling
        // this again, so a list nested 50,000 deep cannot exhaust the stack; deeper than any
        // writer nests them, the list is refused.
        int groupings = 0;
        for (;;) {
            if (!nextChildElement()) {
                if (groupings == 0)
                    return;
                --groupings; // the end of a grouping: back to its parent's children
                continue;
            }
            if (is(kSchemaNs, u"AttributeType")) {
                addColumn(readAttributeType());
            } else if (is(kSchemaNs, u"attribute")) {
                m_references.append(m_xml.attributes().value(QLatin1String("type")).toString());
                skipElement();
            } else if (m_xml.namespaceUri() == kSchemaNs && m_xml.name() != u"ElementType"
                && m_xml.name() != u"extends" && m_xml.name() != u"Extends"
                && m_xml.name() != u"datatype") {
                if (++groupings > kMaxGroupingDepth)
                    fail(QStringLiteral("the row type is nested more than %1 deep")
                             .arg(kMaxGroupingDepth));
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

    FileListColumn readAttributeType()
    {
        FileListColumn c;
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

    void addColumn(const FileListColumn& c)
    {
        for (const FileListColumn& other : m_data.columns) {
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
            const FileListColumn& col = m_data.columns[i];
            if (v.state != RowValue::Text) {
                if (col.required)
                    fail(QStringLiteral("record %1 has no value for the field '%2', which may "
                                        "not be NULL")
                             .arg(record)
                             .arg(col.fieldName));
                m_data.values.appendNull();
                continue;
            }
            const QStringView kept
                = v.view.size() > kLongestListValue ? v.view.left(kLongestListValue + 1) : v.view;
            if (!m_data.values.append(kept))
                fail(QStringLiteral("the list is too large"));
        }
    }

    QXmlStreamReader m_xml;
    QString m_origin;
    FileList::Data& m_data;
    QHash<QString, FileListColumn> m_globals;
    QStringList m_references;
    QHash<QString, int> m_wireIndex;
    QXmlStreamAttributes m_attrs;
};

} // namespace

void readAdoXml(QIODevice* device, const QString& origin, FileList::Data& records)
{
    Parser(device, origin, records).run();
}
