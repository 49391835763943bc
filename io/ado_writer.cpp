// The file list written as ADO writes a persisted recordset: same namespaces, schema and
// escaping, so that any ADO reader (and ours) takes it.
#include "io/ado_writer.h"

namespace {

// ADO writes the five specials as lowercase hex references, and TAB, CR and LF raw (which an
// XML parser turns into blanks); writing those as references keeps them.
void appendEscaped(QByteArray& out, const QString& value)
{
    // Escaping byte by byte is sound in UTF-8: the characters handled below are all ASCII, while
    // each byte of a multi-byte character is 0x80 or higher and falls through to the default
    // unchanged.
    const QByteArray utf8 = value.toUtf8();
    for (char c : utf8) {
        switch (c) {
        case '&':
            out += "&#x26;";
            break;
        // The row values are delimited by single quotes, so a raw apostrophe would end the
        // attribute early: "it's" goes out as "it&#x27;s".
        case '\'':
            out += "&#x27;";
            break;
        case '"':
            out += "&#x22;";
            break;
        case '<':
            out += "&#x3c;";
            break;
        case '>':
            out += "&#x3e;";
            break;
        case '\t':
            out += "&#x9;";
            break;
        case '\n':
            out += "&#xa;";
            break;
        case '\r':
            out += "&#xd;";
            break;
        default:
            out += c;
        }
    }
}

// Stops inside the open row type so that a further column can follow. The column names must match
// the attributes adoFileListXml writes on each row, since readers pair them by name.
// rs:nullable='true' outweighs rs:maybenull='false' in our reader, which is why a row may leave a
// value out.
const char* const kHead
    = "<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882'\r\n"
      "\txmlns:dt='uuid:C2F41010-65B3-11d1-A29F-00AA00C14882'\r\n"
      "\txmlns:rs='urn:schemas-microsoft-com:rowset'\r\n"
      "\txmlns:z='#RowsetSchema'>\r\n"
      "<s:Schema id='RowsetSchema'>\r\n"
      "\t<s:ElementType name='row' content='eltOnly' rs:updatable='true'>\r\n"
      "\t\t<s:AttributeType name='filename' rs:number='1' rs:nullable='true' rs:maydefer='true'"
      " rs:write='true'>\r\n"
      "\t\t\t<s:datatype dt:type='string' dt:maxLength='255' rs:precision='0'"
      " rs:maybenull='false'/>\r\n"
      "\t\t</s:AttributeType>\r\n"
      "\t\t<s:AttributeType name='ver' rs:number='2' rs:nullable='true' rs:maydefer='true'"
      " rs:write='true'>\r\n"
      "\t\t\t<s:datatype dt:type='string' dt:maxLength='50' rs:precision='0'"
      " rs:maybenull='false'/>\r\n"
      "\t\t</s:AttributeType>\r\n"
      "\t\t<s:AttributeType name='filesize' rs:number='3' rs:nullable='true' rs:maydefer='true'"
      " rs:write='true'>\r\n"
      "\t\t\t<s:datatype dt:type='int' dt:maxLength='4' rs:precision='10' rs:fixedlength='true'"
      " rs:maybenull='false'/>\r\n"
      "\t\t</s:AttributeType>\r\n"
      "\t\t<s:AttributeType name='createdate' rs:number='4' rs:nullable='true'"
      " rs:maydefer='true' rs:write='true'>\r\n"
      "\t\t\t<s:datatype dt:type='dateTime' rs:dbtype='variantdate' dt:maxLength='16'"
      " rs:precision='0' rs:fixedlength='true'\r\n"
      "\t\t\t rs:maybenull='false'/>\r\n"
      "\t\t</s:AttributeType>\r\n";

// Fits only between kHead and kSchemaEnd, and its rs:number continues the four columns of kHead.
const char* const kSha256Column
    = "\t\t<s:AttributeType name='sha256' rs:number='5' rs:nullable='true' rs:maydefer='true'"
      " rs:write='true'>\r\n"
      "\t\t\t<s:datatype dt:type='string' dt:maxLength='64' rs:precision='0'"
      " rs:maybenull='false'/>\r\n"
      "\t\t</s:AttributeType>\r\n";

// Closes the row type and the schema but leaves rs:data open for the rows; the end of
// adoFileListXml closes it.
const char* const kSchemaEnd = "\t\t<s:extends type='rs:rowbase'/>\r\n"
                               "\t</s:ElementType>\r\n"
                               "</s:Schema>\r\n"
                               "<rs:data>\r\n";

} // namespace

QByteArray adoFileListXml(const std::vector<FileListEntry>& entries, bool withSha256)
{
    QByteArray out(kHead);
    if (withSha256)
        out += kSha256Column;
    out += kSchemaEnd;
    // An estimate, not a limit: 10 entries reserve 1200 bytes for rows and 32 for the closing
    // tags. Longer rows just make the array grow.
    out.reserve(out.size() + qsizetype(entries.size()) * 120 + 32);
    for (const FileListEntry& e : entries) {
        out += "\t<z:row filename='";
        appendEscaped(out, e.filename);
        out += "' ver='";
        appendEscaped(out, e.ver);
        out += "' filesize='";
        out += QByteArray::number(e.filesize);
        out += '\'';
        // Leaving the attribute out is what makes the value NULL; createdate='' would be a present
        // but empty text.
        if (e.createdate.isValid()) {
            out += " createdate='";
            // Milliseconds and any zone are dropped: 14:07:09.250 is written as 14:07:09.
            out += e.createdate.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toLatin1();
            out += '\'';
        }
        // Without the column in the schema the value would be undeclared, and an empty hash reads
        // back as NULL, unlike an empty filename or ver, which stays an empty text.
        if (withSha256 && !e.sha256.isEmpty()) {
            out += " sha256='";
            appendEscaped(out, e.sha256);
            out += '\'';
        }
        out += "/>\r\n";
    }
    out += "</rs:data>\r\n</xml>";
    return out;
}
