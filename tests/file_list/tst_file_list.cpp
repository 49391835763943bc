// Tests of the file list reader: the shapes ADO writes (sections, NULLs, encoded names,
// encodings), damaged files, the typed reads, and the real ADO files when they are at hand.
#include "compat/qt_compat.h"
#include "io/file_list.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Milliseconds are part of the format so that a fraction lost or rounded on the way shows up in a
// comparison; a whole second such as 10:20:30 therefore appears in the expectations as
// 10:20:30.000.
const QString kIso = QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz");

// Binds the prefixes s, dt, rs and z that the column and row snippets in these tests rely on.
// Several damaged documents are made by replacing exact text from here, such as
// xmlns:z='#RowsetSchema'. If the quoting or order changes, such a replace matches nothing and the
// document stays intact, so change both together.
const char* const kHeader = "<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882'\r\n"
                            "\txmlns:dt='uuid:C2F41010-65B3-11d1-A29F-00AA00C14882'\r\n"
                            "\txmlns:rs='urn:schemas-microsoft-com:rowset'\r\n"
                            "\txmlns:z='#RowsetSchema'>\r\n";

// The four columns as a Jet table saved through ADO declares them.
const char* const kUpdaterColumns
    = "<s:AttributeType name='filename' rs:number='1' rs:nullable='true' rs:write='true'>\r\n"
      "\t<s:datatype dt:type='string' dt:maxLength='255' rs:maybenull='false'/>\r\n"
      "</s:AttributeType>\r\n"
      "<s:AttributeType name='ver' rs:number='2' rs:nullable='true' rs:write='true'>\r\n"
      "\t<s:datatype dt:type='string' dt:maxLength='50' rs:maybenull='false'/>\r\n"
      "</s:AttributeType>\r\n"
      "<s:AttributeType name='filesize' rs:number='3' rs:nullable='true' rs:write='true'>\r\n"
      "\t<s:datatype dt:type='int' dt:maxLength='4' rs:precision='10' rs:fixedlength='true'"
      "\r\n\t rs:maybenull='false'/>\r\n"
      "</s:AttributeType>\r\n"
      "<s:AttributeType name='createdate' rs:number='4' rs:nullable='true' rs:write='true'>\r\n"
      "\t<s:datatype dt:type='dateTime' rs:dbtype='variantdate' dt:maxLength='16'"
      " rs:fixedlength='true' rs:maybenull='false'/>\r\n"
      "</s:AttributeType>\r\n";

// Builds a whole document around two snippets: the columns go into the row type of the schema, the
// data into rs:data. Both are pasted in unescaped, so a caller can also pass broken XML on
// purpose. With empty data the section reads "<rs:data>", a line break, "</rs:data>", which the
// test of the empty data element searches for literally.
QByteArray doc(const QByteArray& columns, const QByteArray& data)
{
    // The first operand has to be a QByteArray: adding two plain character pointers does not
    // compile, and the rest of the chain concatenates onto it.
    return QByteArray(kHeader) + "<s:Schema id='RowsetSchema'>\r\n"
        + "\t<s:ElementType name='row' content='eltOnly' rs:updatable='true'>\r\n" + columns
        + "\t\t<s:extends type='rs:rowbase'/>\r\n\t</s:ElementType>\r\n</s:Schema>\r\n"
        + "<rs:data>\r\n" + data + "</rs:data>\r\n</xml>";
}

// The common case: filename and ver as strings, filesize as int, createdate as dateTime. All four
// say rs:nullable='true', so a row may leave an attribute out and the tests then expect NULL,
// although the inner datatype says rs:maybenull='false'.
QByteArray updaterDoc(const QByteArray& data)
{
    return doc(kUpdaterColumns, data);
}

// Every record as "filename|ver|filesize|createdate", NULL shown as "NULL".
QStringList dump(FileList& list)
{
    QStringList out;
    // First() makes the result independent of where the cursor stood, and the loop leaves the list
    // at its end, which records() checks afterwards.
    for (list.First(); !list.Eof(); list.Next()) {
        QStringList parts;
        const auto name = list.FieldByName(QStringLiteral("filename"));
        // NULL has to be asked for separately, because a NULL reads as empty text, as 0 or as an
        // invalid date-time. Without this, an absent filesize and filesize='0' would give the same
        // line.
        parts << (name.isNull() ? QStringLiteral("NULL") : name.AsString());
        const auto ver = list.FieldByName(QStringLiteral("ver"));
        parts << (ver.isNull() ? QStringLiteral("NULL") : ver.AsString());
        const auto size = list.FieldByName(QStringLiteral("filesize"));
        parts << (size.isNull() ? QStringLiteral("NULL") : QString::number(size.AsInteger()));
        const auto date = list.FieldByName(QStringLiteral("createdate"));
        parts << (date.isNull() ? QStringLiteral("NULL") : date.AsDateTime().toString(kIso));
        out << parts.join(QLatin1Char('|'));
    }
    return out;
}

// The same document with the sha256 column of a signed release declared (before the first
// ElementType ends) and filled in on every row: readers that do not ask for it see no difference.
QByteArray withSha256Column(QByteArray xml)
{
    // Finds the first row type that closes, which is not always the outer one: where a chapter
    // type is nested in the row type, the column lands in the nested type, and sha256 is then an
    // undeclared attribute on the rows.
    const qsizetype end = xml.indexOf("</s:ElementType>");
    // The document that uses other prefixes has no such tag. It comes back unchanged, so records()
    // simply loads it a second time.
    if (end < 0)
        return xml;
    // Untyped (a string), since not every document declares the dt prefix.
    xml.insert(end, "<s:AttributeType name='sha256'/>\r\n");
    // The blank in the search text separates the new attribute from the one that follows it. Rows
    // inside rs:original, rs:insert and rs:delete get the value as well, since only the tag text
    // is matched.
    return xml.replace("<z:row ", "<z:row sha256='" + QByteArray(64, 'a') + "' ");
}

// Re-encodes a UTF-8 document as UTF-16 with a byte order mark in front. The euro sign, U+20AC, is
// written as the bytes 20 AC in big-endian order and AC 20 in little-endian order.
QByteArray utf16(const QByteArray& utf8, bool bigEndian)
{
    const QString text = QString::fromUtf8(utf8);
    QByteArray out = bigEndian ? QByteArray("\xFE\xFF", 2) : QByteArray("\xFF\xFE", 2);
    // The loop runs over UTF-16 code units, not characters, so an emoji beyond U+FFFF passes
    // through as its two surrogates, each with its own bytes in the requested order.
    for (QChar c : text) {
        // Splitting by shift and mask gives the same bytes on a host of either byte order, which
        // copying the string's memory would not.
        const char hi = char(c.unicode() >> 8), lo = char(c.unicode() & 0xFF);
        out.append(bigEndian ? hi : lo);
        out.append(bigEndian ? lo : hi);
    }
    return out;
}

// The directory is compiled in as a string literal, so it can be absent on the machine that runs
// the tests. The two tests that use it check for the file first and skip if it is not there.
QString sharedSamples()
{
    return QStringLiteral(UPDATER_SHARED_DATA_DIR) + QStringLiteral("/ado-samples");
}

} // namespace

// Qt Test runs the private slots as tests and calls a slot ending in _data first to fill the table
// for the slot of the same name. Documents enter the reader either from memory through
// loadFromData() or from disk through LoadFromFile(), and failures are expected as FileListError.
// Each test creates its own FileList, so no reader state passes from one test or table row to the
// next.
class TestFileList : public QObject {
    Q_OBJECT

private slots:
    void records_data();
    void records();
    void encodings_data();
    void encodings();
    void loadFromFileStreamsALargeList();
    void damaged_data();
    void damaged();
    void failedLoadDropsThePreviousList();
    void missingFile();
    void conversions_data();
    void conversions();
    void badValueFailsWhenReadNotWhenLoaded();
    void valuesOfMegabytesAreKeptCut();
    void fieldLookup();
    void navigation();
    void realAdoFiles_data();
    void realAdoFiles();
    void realServerFiles_data();
    void realServerFiles();
};

// Each row pairs a complete document with the lines dump() should give for it. A document added
// here must declare filename, ver, filesize and createdate, because dump() looks up all four by
// name and a lookup of an undeclared field throws.
void TestFileList::records_data()
{
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<QStringList>("expected");

    // b.exe stands before a.dll to show that records are not sorted. The version 1.10 keeps its
    // last zero because ver is a string column here, and filesize='0' must come out as 0, not as
    // NULL.
    QTest::newRow("committed rows, file order")
        << updaterDoc("\t<z:row filename='b.exe' ver='1.2' filesize='10' "
                      "createdate='2024-05-01T10:20:30'/>\r\n"
                      "\t<z:row filename='a.dll' ver='1.10' filesize='0' "
                      "createdate='1999-12-31T23:59:59'/>\r\n")
        << QStringList { "b.exe|1.2|10|2024-05-01T10:20:30.000",
               "a.dll|1.10|0|1999-12-31T23:59:59.000" };
    QTest::newRow("no records") << updaterDoc("") << QStringList {};
    {
        // Columns inside groupings, and a column after a grouping has ended.
        QByteArray columns = kUpdaterColumns;
        // Opens two groupings before filename. One closes before filesize and the other before
        // createdate, so filename and ver sit two levels deep, filesize one level deep and
        // createdate directly in the row type.
        columns.replace("<s:AttributeType name='filename'",
            "<s:group><s:group><s:AttributeType name='filename'");
        columns.replace(
            "<s:AttributeType name='filesize'", "</s:group><s:AttributeType name='filesize'");
        columns.replace(
            "<s:AttributeType name='createdate'", "</s:group><s:AttributeType name='createdate'");
        QTest::newRow("columns in groupings")
            << doc(columns,
                   "\t<z:row filename='g.exe' ver='1.1' filesize='3' "
                   "createdate='2024-05-01T10:20:30'/>\r\n")
            << QStringList { "g.exe|1.1|3|2024-05-01T10:20:30.000" };
    }
    // The self-closing form has no separate end tag in the text, yet it must count as a complete
    // data section with no rows.
    QTest::newRow("empty data element")
        << doc(kUpdaterColumns, "").replace("<rs:data>\r\n</rs:data>", "<rs:data/>")
        << QStringList {};
    // A recordset built in code and saved without a database holds all rows in rs:insert.
    QTest::newRow("rows of a fabricated recordset")
        << updaterDoc("\t<rs:insert>\r\n"
                      "\t\t<z:row filename='x.exe' ver='2.0' filesize='5' "
                      "createdate='2024-01-02T03:04:05'/>\r\n"
                      "\t\t<z:row filename='y.exe' ver='2.1' filesize='6' "
                      "createdate='2024-01-02T03:04:06'/>\r\n"
                      "\t</rs:insert>\r\n")
        << QStringList { "x.exe|2.0|5|2024-01-02T03:04:05.000",
               "y.exe|2.1|6|2024-01-02T03:04:06.000" };
    // An absent attribute means two things here. In the current row of rs:update it keeps the
    // original value: filename and createdate come from rs:original, ver and filesize from the new
    // row, giving old.exe|1.1|2|2020-01-01. In an inserted row it is NULL, as later.exe shows. The
    // change stays one record and takes its place in document order; gone.exe never appears.
    QTest::newRow("pending changes in document order, deletions left out")
        << updaterDoc("\t<rs:update>\r\n\t\t<rs:original>\r\n"
                      "\t\t\t<z:row filename='old.exe' ver='1.0' filesize='1' "
                      "createdate='2020-01-01T00:00:00'/>\r\n"
                      "\t\t</rs:original>\r\n"
                      "\t\t<z:row ver='1.1' filesize='2'/>\r\n\t</rs:update>\r\n"
                      "\t<z:row filename='plain.exe' ver='3' filesize='3' "
                      "createdate='2020-01-03T00:00:00'/>\r\n"
                      "\t<rs:insert>\r\n\t\t<z:row filename='new.exe' ver='4' filesize='4' "
                      "rs:forcenull='createdate'/>\r\n\t</rs:insert>\r\n"
                      "\t<rs:delete>\r\n\t\t<z:row filename='gone.exe' ver='9' filesize='9' "
                      "createdate='2020-01-09T00:00:00'/>\r\n\t</rs:delete>\r\n"
                      "\t<rs:insert>\r\n\t\t<z:row filename='later.exe' ver='5'/>\r\n"
                      "\t</rs:insert>\r\n")
        << QStringList { "old.exe|1.1|2|2020-01-01T00:00:00.000",
               "plain.exe|3|3|2020-01-03T00:00:00.000", "new.exe|4|4|NULL",
               "later.exe|5|NULL|NULL" };
    // Leaving an attribute out of a change keeps the old value, so setting NULL needs
    // rs:forcenull, a blank-separated list of columns. Here ver and createdate are cleared while
    // filename and filesize still come from the original row, hence f|NULL|1|NULL.
    QTest::newRow("forcenull in the current row of a change")
        << updaterDoc("\t<rs:update>\r\n\t\t<rs:original>\r\n"
                      "\t\t\t<z:row filename='f' ver='1' filesize='1' "
                      "createdate='2020-01-01T00:00:00'/>\r\n"
                      "\t\t</rs:original>\r\n"
                      "\t\t<z:row rs:forcenull='ver createdate'/>\r\n\t</rs:update>\r\n")
        << QStringList { "f|NULL|1|NULL" };
    // The expected line starts with two empty parts: filename and ver are present but empty, which
    // is a value, while filesize and createdate are absent and so NULL.
    QTest::newRow("NULL as an absent attribute, empty text is no NULL")
        << updaterDoc("\t<z:row filename='' ver=''/>\r\n") << QStringList { "||NULL|NULL" };
    // Records are not keyed by file name; a repeated name gives a second record and neither
    // replaces nor merges with the first.
    QTest::newRow("same name twice")
        << updaterDoc("\t<z:row filename='a' ver='1' filesize='1'/>\r\n"
                      "\t<z:row filename='a' ver='2' filesize='2'/>\r\n")
        << QStringList { "a|1|1|NULL", "a|2|2|NULL" };
    // Covers hexadecimal, decimal and named references. They must arrive decoded, so &#x3c; reads
    // as a plain less-than sign inside the file name.
    QTest::newRow("Chinese names and escaped specials")
        << updaterDoc("\t<z:row filename='升级程序.exe' ver='1.0' filesize='7'/>\r\n"
                      "\t<z:row filename='数据&#x26;&#x27;&#x3c;&#x3e;&#x22;.dat' ver='1.0'/>\r\n"
                      "\t<z:row filename='a&amp;b&#39;c' ver='1.0'/>\r\n")
        << QStringList { "升级程序.exe|1.0|7|NULL", "数据&'<>\".dat|1.0|NULL|NULL",
               "a&b'c|1.0|NULL|NULL" };
    // Elements and attributes are recognised by namespace, not by prefix. The columns are also
    // declared in a different order, with filesize before ver, which must not matter because
    // fields are found by name.
    QTest::newRow("other prefixes for the same namespaces")
        << QByteArray("<xml xmlns:a='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882' "
                      "xmlns:b='uuid:C2F41010-65B3-11d1-A29F-00AA00C14882' "
                      "xmlns:c='urn:schemas-microsoft-com:rowset' xmlns:r='#RowsetSchema'>"
                      "<a:Schema id='RowsetSchema'><a:ElementType name='row'>"
                      "<a:AttributeType name='filename'/>"
                      "<a:AttributeType name='filesize'><a:datatype b:type='int'/>"
                      "</a:AttributeType>"
                      "<a:AttributeType name='ver'/><a:AttributeType name='createdate'/>"
                      "</a:ElementType></a:Schema>"
                      "<c:data><r:row filename='p' ver='1' filesize='12' "
                      "createdate='2021-02-03T04:05:06'/></c:data></xml>")
        << QStringList { "p|1|12|2021-02-03T04:05:06.000" };
    // With no datatype, values are held as text and converted when read: ' 2048 ' still gives the
    // integer 2048, and a date-time with a blank in place of the T is accepted.
    QTest::newRow("minimal form: no types, Extends, no dt namespace")
        << QByteArray("<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882' "
                      "xmlns:rs='urn:schemas-microsoft-com:rowset' xmlns:z='#RowsetSchema'>"
                      "<s:Schema id='RowsetSchema'><s:ElementType name='row' content='eltOnly'>"
                      "<s:AttributeType name='filename'/><s:AttributeType name='ver'/>"
                      "<s:AttributeType name='filesize'/><s:AttributeType name='createdate'/>"
                      "<s:Extends type='rs:rowbase'/></s:ElementType></s:Schema>"
                      "<rs:data><z:row filename='m' ver='1.0' filesize=' 2048 ' "
                      "createdate='2021-02-03 04:05:06'/></rs:data></xml>")
        << QStringList { "m|1.0|2048|2021-02-03T04:05:06.000" };
    // The row type refers to filesize, declared before it, and to createdate, declared after it,
    // so a reference may point forward to a column the reader has not met yet. The float
    // 1.1999999999999999 reads as 1.2, and a bare date reads as midnight.
    QTest::newRow("type on the AttributeType and global columns by reference")
        << QByteArray(
               "<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882' "
               "xmlns:dt='uuid:C2F41010-65B3-11d1-A29F-00AA00C14882' "
               "xmlns:rs='urn:schemas-microsoft-com:rowset' xmlns:z='#RowsetSchema'>"
               "<s:Schema id='RowsetSchema'>"
               "<s:AttributeType name='filesize' dt:type='int'/>"
               "<s:ElementType name='row' content='eltOnly'>"
               "<s:AttributeType name='filename'/><s:AttributeType name='ver' dt:type='float'/>"
               "<s:attribute type='filesize'/><s:attribute type='createdate'/>"
               "</s:ElementType>"
               "<s:AttributeType name='createdate' dt:type='date'/>"
               "</s:Schema>"
               "<rs:data><z:row filename='g' ver='1.1999999999999999' filesize='3' "
               "createdate='2022-02-02'/></rs:data></xml>")
        << QStringList { "g|1.2|3|2022-02-02T00:00:00.000" };
    // Names that are no XML names are written as cN with the real name in rs:name.
    QTest::newRow("encoded field names")
        << doc("<s:AttributeType name='c0' rs:name='filename' rs:number='1'/>\r\n"
               "<s:AttributeType name='c1' rs:name='ver' rs:number='2'/>\r\n"
               "<s:AttributeType name='filename' rs:name='file name' rs:number='3'/>\r\n"
               "<s:AttributeType name='c3' rs:name='filesize' rs:number='4'>"
               "<s:datatype dt:type='i8'/></s:AttributeType>\r\n"
               "<s:AttributeType name='c4' rs:name='createdate' rs:number='5'>"
               "<s:datatype dt:type='dateTime' rs:dbtype='timestamp'/></s:AttributeType>\r\n",
               "\t<z:row c0='real.exe' c1='7' filename='decoy' c3='99' "
               "c4='2026-01-02T03:04:05.123000000'/>\r\n")
        << QStringList { "real.exe|7|99|2026-01-02T03:04:05.123" };
    // Unlike the string column above, a numeric column normalises its text: 1.20 becomes 1.2 and
    // .50 becomes 0.5. A version stored this way loses its trailing zero. The sizes come from a
    // string column and are parsed with their sign, so +7 gives 7.
    QTest::newRow("numeric ver reads as its text")
        << doc("<s:AttributeType name='filename'/>"
               "<s:AttributeType name='ver'><s:datatype dt:type='number' rs:dbtype='numeric'"
               " rs:scale='2'/></s:AttributeType>"
               "<s:AttributeType name='filesize'><s:datatype dt:type='string'/>"
               "</s:AttributeType>"
               "<s:AttributeType name='createdate'/>",
               "<z:row filename='n1' ver='1.20' filesize='100'/>"
               "<z:row filename='n2' ver='.50' filesize='-5'/>"
               "<z:row filename='n3' ver='12' filesize='+7'/>")
        << QStringList { "n1|1.2|100|NULL", "n2|0.5|-5|NULL", "n3|12|7|NULL" };
    // The chapter type is nested in the row type and its rows are nested in the z:row. Neither may
    // add a column or a record, so one record comes out even though two Lines elements follow
    // inside it.
    QTest::newRow("undeclared attributes, extra and hidden columns, chapter rows ignored") << doc(
        QByteArray(kUpdaterColumns)
            + "<s:AttributeType name='note' rs:number='5'/>"
              "<s:AttributeType name='ROWID' rs:number='6' rs:hidden='true'/>"
              "<s:ElementType name='Lines'><s:AttributeType name='x'/></s:ElementType>",
        "<z:row filename='e' ver='1' stray='x' note='n' ROWID='AAA' filesize='4'>"
        "<Lines x='1'/><Lines x='2'/></z:row>") << QStringList { "e|1|4|NULL" };
    // rs:forcenull is namespaced: a column may itself be called forcenull.
    QTest::newRow("a column called forcenull") << doc(
        QByteArray(kUpdaterColumns) + "<s:AttributeType name='forcenull'/>",
        "<z:row filename='fn' forcenull='ver' ver='2' rs:forcenull='filesize' "
        "filesize='3'/>") << QStringList { "fn|2|NULL|NULL" };
    // Line breaks and tabs between attributes are only separators, while the blank inside the file
    // name belongs to the value and must be kept.
    QTest::newRow("values written raw with whitespace and line wraps")
        << updaterDoc("\t<z:row filename='with space.txt' ver='1'\r\n\t\t filesize='1'\r\n"
                      "\t\t createdate='2024-05-01T10:20:30'/>\r\n\r\n")
        << QStringList { "with space.txt|1|1|2024-05-01T10:20:30.000" };
}

// Loads each document twice, as given and with the extra sha256 column, and expects the same four
// fields both times. Anything thrown by a load or a read is not caught here and fails the test.
void TestFileList::records()
{
    QFETCH(QByteArray, xml);
    QFETCH(QStringList, expected);
    FileList list;
    list.loadFromData(xml);
    // The count is compared before the contents, so a lost or surplus record is reported as a
    // number first.
    QCOMPARE(list.RecordCount(), expected.size());
    QCOMPARE(dump(list), expected);
    // Holds because dump() has just walked past the last record; for a document without rows it is
    // true from the start.
    QCOMPARE(list.Eof(), true);

    FileList signedList;
    signedList.loadFromData(withSha256Column(xml));
    QCOMPARE(dump(signedList), expected);
}

// One document in five byte forms, which encodings() expects to give the same record. The name
// mixes Chinese characters, the euro sign and an emoji, so it needs three-byte and four-byte
// sequences in UTF-8 and a surrogate pair in UTF-16.
void TestFileList::encodings_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray xml = updaterDoc("\t<z:row filename='升级€😀.exe' ver='1.0' filesize='1' "
                                      "createdate='2024-05-01T10:20:30'/>\r\n");
    QTest::newRow("UTF-8 without BOM (what ADO writes to a file)") << xml;
    QTest::newRow("UTF-8 with BOM") << QByteArray("\xEF\xBB\xBF") + xml;
    QTest::newRow("UTF-16LE with BOM (saved through a text stream)") << utf16(xml, false);
    QTest::newRow("UTF-16BE with BOM") << utf16(xml, true);
    // The declaration has to be the first thing in an XML document, so it is put in front of the
    // finished text.
    QTest::newRow("with an XML declaration")
        << QByteArray("<?xml version='1.0' encoding='UTF-8'?>\r\n") + xml;
}

// Goes through a file instead of loadFromData(), so that recognising the encoding is tested on the
// path that reads from disk.
void TestFileList::encodings()
{
    QFETCH(QByteArray, bytes);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("UPDATE.XML"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    // QFile buffers writes. Without the close, the reader could open a file that is still empty or
    // cut short.
    f.close();
    FileList list;
    list.LoadFromFile(path);
    QCOMPARE(dump(list), QStringList { "升级€😀.exe|1.0|1|2024-05-01T10:20:30.000" });
}

void TestFileList::loadFromFileStreamsALargeList()
{
    // Many records, read through the file in pieces: every record, in order, with its values.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.XML"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QByteArray rows;
    // At about 100 bytes a row this makes a file of roughly 2 MB.
    const int n = 20000;
    // One arg() call fills all three %1 markers, so row 7 is 文件7.dll, version 1.7, size 7. The
    // index can thus be checked again from two of its fields.
    for (int i = 0; i < n; ++i)
        rows += QStringLiteral("\t<z:row filename='文件%1.dll' ver='1.%1' filesize='%1' "
                               "createdate='2024-05-01T10:20:30'/>\r\n")
                    .arg(i)
                    .toUtf8();
    f.write(updaterDoc(rows));
    f.close();
    FileList list;
    list.LoadFromFile(path);
    QCOMPARE(list.RecordCount(), n);
    // Counts in step with the cursor. A dropped, doubled or misplaced record makes the values
    // differ from the index at the first place where it goes wrong.
    int i = 0;
    for (list.First(); !list.Eof(); list.Next(), ++i) {
        // Compared by hand so that the failure can name the record, which a plain comparison
        // inside the loop would not do.
        if (list.FieldByName(QStringLiteral("filename")).AsString()
                != QStringLiteral("文件%1.dll").arg(i)
            || list.FieldByName(QStringLiteral("filesize")).AsInteger() != i)
            QFAIL(qPrintable(QStringLiteral("record %1 is wrong").arg(i)));
    }
    // Guards against a walk that ends early: the loop body alone would also pass if it never ran.
    QCOMPARE(i, n);
}

// Each row is a document that must be refused, with a piece of text the error message has to
// contain. The match is literal, so rewording a message in the reader means changing the row here
// too.
void TestFileList::damaged_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");

    // The sound document from which many rows are made by one change each, so that the change is
    // the cause of the failure. They wrap it in QByteArray(good) because replace() edits in place
    // and good is const.
    const QByteArray good = updaterDoc("\t<z:row filename='a' ver='1' filesize='1'/>\r\n");
    QTest::newRow("empty file") << QByteArray() << "Premature end";
    QTest::newRow("plain text") << QByteArray("hello") << "line 1";
    QTest::newRow("HTML error page") << QByteArray("<html><body>404</body></html>") << "not <xml>";
    // The last 20 bytes are just the two closing tags and their line breaks (2 + 10 + 2 + 6), so
    // the record itself is complete. The load must still fail; a file cut short may not pass as a
    // shorter list.
    QTest::newRow("truncated") << good.left(good.size() - 20) << "line";
    // The row is opened but not closed, so the end tag of rs:data arrives while z:row is still
    // open.
    QTest::newRow("unclosed row") << updaterDoc("\t<z:row filename='a' ver='1'>\r\n") << "line";
    // A default namespace keeps the tag name xml but moves the element into urn:x, so checking the
    // name alone would accept it.
    QTest::newRow("document element in a namespace")
        << QByteArray(good).replace("<xml xmlns:s=", "<xml xmlns='urn:x' xmlns:s=") << "not <xml>";
    QTest::newRow("no schema") << QByteArray(
        "<xml xmlns:rs='urn:schemas-microsoft-com:rowset'><rs:data/></xml>")
                               << "before the schema";
    // Both tags are renamed together, which keeps the XML well formed; the refusal has to come
    // from the check of the structure, not from the parser.
    QTest::newRow("no data section") << QByteArray(good)
                                            .replace("<rs:data>", "<rs:nodata>")
                                            .replace("</rs:data>", "</rs:nodata>")
                                     << "unexpected element";
    QTest::newRow("schema id") << QByteArray(good).replace("id='RowsetSchema'", "id='Other'")
                               << "RowsetSchema";
    // Only the # is missing from the namespace. The prefix z is unchanged, yet the rows no longer
    // count as rows.
    QTest::newRow("wrong row namespace") << QByteArray(good).replace("xmlns:z='#RowsetSchema'",
        "xmlns:z='RowsetSchema'") << "unexpected <z:row>";
    // The counterpart of the accepted document with other prefixes: the familiar prefix s does not
    // help when it is bound to another namespace.
    QTest::newRow("schema namespace by prefix only")
        << QByteArray(good).replace("uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882", "uuid:other")
        << "unexpected element <s:Schema>";
    QTest::newRow("no columns") << doc("", "<z:row/>") << "no columns";
    // The standard columns already contain ver, so one more declaration makes the duplicate.
    QTest::newRow("a column declared twice")
        << doc(QByteArray(kUpdaterColumns) + "<s:AttributeType name='ver'/>", "")
        << "declared twice";
    QTest::newRow("unknown element among the rows")
        << updaterDoc("<z:row filename='a'/><rs:something/>") << "unexpected <rs:something>";
    // The closing tag is taken off and put back after an extra rs:data, so the document stays well
    // formed and only the repetition is at fault.
    QTest::newRow("second data section")
        << QByteArray(good).replace("</xml>", "").append("<rs:data/></xml>")
        << "second data section";
    // Nesting that deep crashed a reader that recursed on it; no writer nests groupings so.
    QTest::newRow("row type nested 50,000 deep") << doc(QByteArray("<s:group>").repeated(50000)
            + "<s:AttributeType name='x'/>" + QByteArray("</s:group>").repeated(50000),
        "<z:row x='1'/>") << "nested more than 64 deep";
    QTest::newRow("content after the document") << good + "<xml/>"
                                                << "Extra content";
    // ADO writes control characters raw, which no XML parser may accept.
    QTest::newRow("control character in a value")
        << updaterDoc("\t<z:row filename='a\x01b' ver='1'/>\r\n") << "Unexpected";
    // The bytes FF and FE cannot occur in UTF-8. The load has to fail instead of putting
    // replacement characters into a file name.
    QTest::newRow("invalid UTF-8")
        << updaterDoc("\t<z:row filename='a\xFF\xFE' ver='1'/>\r\n") << "encoded";
    // This column lacks the rs:nullable='true' of the standard ones, so rs:maybenull='false' takes
    // effect. The first row has a value and the second does not, which also shows that messages
    // count records from 1.
    QTest::newRow("a value missing that may not be NULL") << doc(
        "<s:AttributeType name='filename'><s:datatype rs:maybenull='false'/>"
        "</s:AttributeType>",
        "<z:row filename='a'/><z:row/>") << "record 2 has no value for the field 'filename'";
    // The entity is declared but not used by the rows; the declaration of a document type alone is
    // enough for a refusal.
    QTest::newRow("document type declaration")
        << QByteArray("<!DOCTYPE xml [<!ENTITY a 'aaaa'>]>") + good << "document type";
    // A change stands for one record, and two current rows would leave open which of them supplies
    // its values.
    QTest::newRow("change with two current rows")
        << updaterDoc("<rs:update><z:row filename='a'/><z:row filename='b'/></rs:update>")
        << "two current rows";
}

void TestFileList::damaged()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    FileList list;
    try {
        // The second argument is the name the messages should carry, since data from memory has no
        // path of its own.
        list.loadFromData(bytes, QStringLiteral("UPDATE.XML"));
        // QFAIL records the failure and returns from the function; it throws no FileListError, so
        // the handler below cannot take it for the expected error.
        QFAIL("the list loaded");
    } catch (const FileListError& e) {
        const QString message = QString::fromStdString(e.what());
        QVERIFY2(message.contains(QStringLiteral("UPDATE.XML")), qPrintable(message));
        QVERIFY2(message.contains(reason), qPrintable(message));
    }
    // Some documents fail only after good rows were read, such as the one whose second record
    // lacks a value. Those earlier rows must be gone too, so a refused document never leaves a
    // partial list.
    QCOMPARE(list.RecordCount(), 0);
    QVERIFY(list.Eof());
}

// Loads a good list, then a bad one into the same object, then the good one again. This shows that
// a failure leaves nothing of either list behind and that the object can be used again.
void TestFileList::failedLoadDropsThePreviousList()
{
    QTemporaryDir dir;
    const QString good = dir.filePath(QStringLiteral("good.XML"));
    const QString bad = dir.filePath(QStringLiteral("bad.XML"));
    QFile g(good), b(bad);
    QVERIFY(g.open(QIODevice::WriteOnly) && b.open(QIODevice::WriteOnly));
    g.write(updaterDoc("<z:row filename='a'/><z:row filename='b'/>"));
    // The first row is complete and the second breaks off inside its tag, so the failure comes
    // after a record could already have been stored.
    b.write(updaterDoc("<z:row filename='c'/><z:row filename='d'"));
    // Both files are closed to flush their buffers before the reader opens them.
    g.close();
    b.close();
    FileList list;
    list.LoadFromFile(good);
    QCOMPARE(list.RecordCount(), 2);
    // Moves off the first record so that the last check of this test means something: the later
    // load has to bring the cursor back to a.
    list.Next();
    QVERIFY_THROWS_EXCEPTION(FileListError, list.LoadFromFile(bad));
    QCOMPARE(list.RecordCount(), 0);
    QVERIFY(list.Eof());
    // With no current record the lookup itself throws, so a caller cannot pick up a value left
    // from the earlier list.
    QVERIFY_THROWS_EXCEPTION(FileListError, list.FieldByName(QStringLiteral("filename")));
    // Loading again starts at the first record.
    list.LoadFromFile(good);
    QCOMPARE(list.FieldByName(QStringLiteral("filename")).AsString(), QStringLiteral("a"));
}

void TestFileList::missingFile()
{
    QTemporaryDir dir;
    FileList list;
    try {
        list.LoadFromFile(dir.filePath(QStringLiteral("nothere.XML")));
        QFAIL("a missing file loaded");
    } catch (const FileListError& e) {
        QVERIFY(QString::fromUtf8(e.what()).contains(QStringLiteral("does not exist")));
    }
    // A directory exists but cannot be read as a list, and it has to end in the same exception
    // type as a missing file, so callers need only one handler.
    QVERIFY_THROWS_EXCEPTION(FileListError, list.LoadFromFile(dir.path()));
}

// Each row becomes a document with one column and one record, and one of the three typed reads is
// applied to it. For the value, empty means the attribute is left out (NULL), while two single
// quotes mean it is present and empty. An expected result starting with "error: " is matched as a
// part of the message, not as the whole of it.
void TestFileList::conversions_data()
{
    QTest::addColumn<QByteArray>("type"); // the s:datatype attributes
    QTest::addColumn<QByteArray>("value"); // the attribute as written, or empty for NULL
    QTest::addColumn<QString>("read"); // String, Integer or DateTime
    QTest::addColumn<QString>("expected"); // the result, or "error: ..." when it fails

    const QByteArray str = "dt:type='string'";
    const QByteArray i4 = "dt:type='int'";
    const QByteArray r8 = "dt:type='float'";
    const QByteArray r4 = "dt:type='r4'";
    const QByteArray cur = "dt:type='number' rs:dbtype='currency'";
    const QByteArray num = "dt:type='number' rs:dbtype='numeric' rs:scale='4'";
    const QByteArray boo = "dt:type='boolean'";
    const QByteArray dtm = "dt:type='dateTime' rs:dbtype='variantdate'";
    const QByteArray ts = "dt:type='dateTime' rs:dbtype='timestamp'";
    const QByteArray dat = "dt:type='date'";
    const QByteArray tim = "dt:type='time'";
    const QByteArray hex = "dt:type='bin.hex'";

    // Saves repeating the conversions on each line. The row name is copied by QTest, and the
    // expected text is taken as UTF-8.
    auto row = [](const char* name, const QByteArray& t, const char* v, const char* r,
                   const char* e) {
        QTest::newRow(name) << t << QByteArray(v) << QString::fromLatin1(r) << QString::fromUtf8(e);
    };
    row("text as text", str, "1.2.3", "String", "1.2.3");
    row("text keeps blanks", str, " a b ", "String", " a b ");
    row("int as text", i4, "2", "String", "2");
    row("negative int as text", i4, "-15", "String", "-15");
    // Doubles are shown with 15 significant digits, at which 1.1999999999999999 rounds to 1.2; the
    // next rows show the lower-case exponent and the 7 digits of a single, where 1.10000002
    // becomes 1.1.
    row("double as text, 15 digits", r8, "1.1999999999999999", "String", "1.2");
    row("double with exponent as text", r8, "1.5E+20", "String", "1.5e+20");
    row("single as text, 7 digits", r4, "1.10000002", "String", "1.1");
    row("currency as text", cur, "12.5", "String", "12.5");
    // Only zeros at the end of the fraction go, so 1000.1200 becomes 1000.12 and the zeros before
    // the point stay.
    row("numeric as text drops padding zeros", num, "1000.1200", "String", "1000.12");
    row("numeric without leading zero", num, "-.9999", "String", "-0.9999");
    row("boolean as text", boo, "True", "String", "True");
    row("boolean 0 as text", boo, "0", "String", "False");
    row("date-time as text", dtm, "2024-05-01T10:20:30", "String", "2024-05-01 10:20:30");
    row("binary as text, wrap blanks removed", hex, "0102\r\n\t\t0a0b", "String", "01020a0b");
    // Reading as text still goes through the column's type, so a malformed value in an int column
    // throws instead of being handed on as it was written.
    row("bad int as text", i4, "not-an-int", "String", "error: 'not-an-int' is not an integer");
    row("bad boolean as text", boo, "maybe", "String", "error: is not a boolean");
    // NULL gives empty text here, 0 as an integer and an invalid date-time further down. A caller
    // who needs to tell NULL from a real empty or zero value has to ask isNull().
    row("NULL as text", str, "", "String", "");

    row("int as integer", i4, "1024", "Integer", "1024");
    row("largest int", i4, "2147483647", "Integer", "2147483647");
    row("smallest int", i4, "-2147483648", "Integer", "-2147483648");
    // One more than the largest 32-bit integer. It must fail, since wrapping would turn it into a
    // large negative size.
    row("i8 beyond 32 bits", "dt:type='i8'", "2147483648", "Integer",
        "error: does not fit a 32-bit integer");
    row("text spelling an integer", str, "1024", "Integer", "1024");
    row("padded fixed-length text", "dt:type='string' rs:fixedlength='true'", "1024      ",
        "Integer", "1024");
    row("text with a sign", str, "-1", "Integer", "-1");
    row("text with group separator", str, "1,024", "Integer", "error: is not an integer");
    row("text with a fraction", str, "10.5", "Integer", "error: is not an integer");
    row("text with trailing letters", str, "12abc", "Integer", "error: is not an integer");
    // Present but empty text is an error as an integer, whereas an absent value reads as 0.
    row("empty text", str, "''", "Integer", "error: is not an integer");
    row("hex text", str, "0x10", "Integer", "error: is not an integer");
    // Squeezed into 32 bits this would become -1, so the range has to be checked before the value
    // is narrowed.
    row("text too large", str, "4294967295", "Integer", "error: does not fit");
    // A half goes to the even neighbour: 1024.5 falls to 1024 and 1025.5 rises to 1026. Rounding
    // halves away from zero would give 1025 for the first, so these two rows together pin the rule
    // down.
    row("double rounds half to even (down)", r8, "1024.5", "Integer", "1024");
    row("double rounds half to even (up)", r8, "1025.5", "Integer", "1026");
    row("double rounds to nearest", r8, "7.6", "Integer", "8");
    row("double out of range", r8, "3e10", "Integer", "error: does not fit");
    row("currency as integer", cur, "-7.5", "Integer", "-8");
    row("boolean as integer", boo, "True", "Integer", "error: cannot be read as an integer");
    row("date as integer", dtm, "2024-05-01T00:00:00", "Integer",
        "error: cannot be read as an integer");
    row("NULL as integer", i4, "", "Integer", "0");

    row("date-time", dtm, "2024-05-01T10:20:30", "DateTime", "2024-05-01T10:20:30.000");
    row("before 1900", dtm, "1899-12-29T12:00:00", "DateTime", "1899-12-29T12:00:00.000");
    // The fraction is cut, not rounded: .987654321 gives 987 ms, where rounding would give 988.
    row("timestamp fraction cut to ms", ts, "2026-01-02T03:04:05.987654321", "DateTime",
        "2026-01-02T03:04:05.987");
    // A zone suffix is accepted but not applied. 13:04 with +08:00 stays 13:04 and is not shifted
    // to 05:04.
    row("zone suffix Z", dtm, "2008-01-25T13:04:00Z", "DateTime", "2008-01-25T13:04:00.000");
    row("zone offset kept as written", dtm, "2008-01-25T13:04:00+08:00", "DateTime",
        "2008-01-25T13:04:00.000");
    row("date only", dat, "2024-05-01", "DateTime", "2024-05-01T00:00:00.000");
    // A time without a date is placed on 1899-12-30, day zero of the OLE date type; the row for
    // the time before 1900 covers the day before it.
    row("time only is day 0", tim, "10:20:30", "DateTime", "1899-12-30T10:20:30.000");
    row("text spelling a date-time", str, "2024-05-01 10:20:30", "DateTime",
        "2024-05-01T10:20:30.000");
    row("text with a T", str, "2024-05-01T10:20", "DateTime", "2024-05-01T10:20:00.000");
    // February 2024 has 29 days. The value must be refused, not carried over into March.
    row("no such day", dtm, "2024-02-30T00:00:00", "DateTime", "error: is not a date-time");
    row("hour 24", dtm, "2024-02-01T24:00:00", "DateTime", "error: is not a date-time");
    row("locale form", str, "6/12/2026 2:30:15 PM", "DateTime", "error: is not a date-time");
    row("trailing garbage", dtm, "2024-05-01T10:20:30x", "DateTime", "error: is not a date-time");
    row("integer as date-time", i4, "5", "DateTime", "error: cannot be read as a date-time");
    row("NULL as date-time", dtm, "", "DateTime", "NULL");
}

void TestFileList::conversions()
{
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, value);
    QFETCH(QString, read);
    QFETCH(QString, expected);
    QByteArray attr;
    // Turns the table's notation into the attribute: two quotes give v='', other text is quoted,
    // and an empty value leaves the attribute out.
    if (value == "''")
        attr = "v=''";
    else if (!value.isEmpty())
        attr = "v='" + value + "'";
    // The column is declared nullable so that the NULL rows load at all.
    const QByteArray xml = doc(
        "<s:AttributeType name='v' rs:nullable='true'><s:datatype " + type + "/></s:AttributeType>",
        "<z:row " + attr + "/>");
    FileList list;
    list.loadFromData(xml);
    QCOMPARE(list.RecordCount(), 1);
    // The load and the lookup stand outside the try block because neither may fail, even for a
    // malformed value; only the typed read below may throw.
    const FileListField f = list.FieldByName(QStringLiteral("v"));
    QString got;
    try {
        if (read == QLatin1String("String")) {
            got = f.AsString();
        } else if (read == QLatin1String("Integer")) {
            got = QString::number(f.AsInteger());
        } else {
            const QDateTime dt = f.AsDateTime();
            got = dt.isValid() ? dt.toString(kIso) : QStringLiteral("NULL");
            // The time is expected as UTC so that no local offset or daylight saving change can
            // move a value that was taken as written.
            QVERIFY(!dt.isValid() || dt.timeSpec() == Qt::UTC);
        }
    } catch (const FileListError& e) {
        const QString message = QString::fromUtf8(e.what());
        // An exception on a row that expects a value fails the test here, with the message as the
        // explanation.
        QVERIFY2(expected.startsWith(QLatin1String("error: ")),
            qPrintable(QStringLiteral("unexpected failure: ") + message));
        // mid(7) drops the leading "error: ", which is 7 characters long, and leaves the part to
        // look for.
        QVERIFY2(message.contains(expected.mid(7)), qPrintable(message));
        // The message names the record and the field.
        QVERIFY2(message.contains(QLatin1String("record 1, field 'v'")), qPrintable(message));
        return;
    }
    // This also catches a missing failure: if a row expects an error but the read succeeds, the
    // value differs from the "error: ..." text.
    QCOMPARE(got, expected);
    QCOMPARE(f.isNull(), value.isEmpty());
}

void TestFileList::badValueFailsWhenReadNotWhenLoaded()
{
    FileList list;
    list.loadFromData(updaterDoc("<z:row filename='good' ver='1' filesize='10'/>"
                                 "<z:row filename='bad' ver='1' filesize='ten'/>"
                                 "<z:row filename='after' ver='1' filesize='30'/>"));
    QCOMPARE(list.RecordCount(), 3);
    QCOMPARE(list.FieldByName(QStringLiteral("filesize")).AsInteger(), 10);
    list.Next();
    QCOMPARE(list.FieldByName(QStringLiteral("filename")).AsString(), QStringLiteral("bad"));
    try {
        list.FieldByName(QStringLiteral("filesize")).AsInteger();
        QFAIL("a bad value converted");
    } catch (const FileListError& e) {
        // The whole message is compared here, not just a part. After one Next() the cursor is on
        // the second record, which the message calls record 2.
        QCOMPARE(QString::fromUtf8(e.what()),
            QStringLiteral("file list record 2, field 'filesize': 'ten' is not an integer"));
    }
    // The bad value is reported as often as it is read; the walk goes on.
    QVERIFY_THROWS_EXCEPTION(
        FileListError, list.FieldByName(QStringLiteral("filesize")).AsInteger());
    // The failed reads did not move or disturb the cursor, so one step leads to the third record.
    list.Next();
    QCOMPARE(list.FieldByName(QStringLiteral("filesize")).AsInteger(), 30);
}

// A hostile list's values of megabytes are kept cut: as text they stay longer than any name (so
// the walk refuses them as names), as numbers or date-times they fail even where the whole value
// would have converted, so a cut never turns into another number.
void TestFileList::valuesOfMegabytesAreKeptCut()
{
    const QByteArray longName(1000000, 'n');
    // As a whole this number is 5, but the part that is kept holds only zeros and would read as 0.
    // The read below must therefore fail instead of returning either.
    const QByteArray longSize = QByteArray(kLongestListValue + 10, '0') + "5";
    FileList list;
    list.loadFromData(updaterDoc("<z:row filename='" + longName + "' ver='1' filesize='" + longSize
        + "' createdate='2024-05-01T10:20:30'/>"
          "<z:row filename='after' ver='1' filesize='30'/>"));
    QCOMPARE(list.RecordCount(), 2);
    const QString name = list.FieldByName(QStringLiteral("filename")).AsString();
    // One character more than the limit is kept, so a value that was cut can still be told from
    // one that is exactly as long as the limit.
    QCOMPARE(name.size(), kLongestListValue + 1);
    QCOMPARE(name, QString(kLongestListValue + 1, QLatin1Char('n')));
    QVERIFY_THROWS_EXCEPTION(
        FileListError, list.FieldByName(QStringLiteral("filesize")).AsInteger());
    // An ordinary value after the two oversized ones in the same row is read normally, and the
    // next record is intact as well.
    QCOMPARE(list.FieldByName(QStringLiteral("createdate")).AsDateTime(),
        QDateTime(QDate(2024, 5, 1), QTime(10, 20, 30), Qt::UTC));
    list.Next();
    QCOMPARE(list.FieldByName(QStringLiteral("filesize")).AsInteger(), 30);
}

void TestFileList::fieldLookup()
{
    FileList list;
    list.loadFromData(doc("<s:AttributeType name='FileName'/>"
                          "<s:AttributeType name='ver'/>"
                          "<s:AttributeType name='secret' rs:hidden='true'/>",
        "<z:row FileName='x' ver='1' secret='s'/>"));
    // ADO finds fields regardless of letter case.
    QCOMPARE(list.FieldByName(QStringLiteral("filename")).AsString(), QStringLiteral("x"));
    QCOMPARE(list.FieldByName(QStringLiteral("VER")).AsString(), QStringLiteral("1"));
    // The names come back in declared order and with their declared spelling, although lookups
    // ignore case. The hidden column is left out.
    QCOMPARE(list.fieldNames(), (QStringList { "FileName", "ver" }));
    try {
        list.FieldByName(QStringLiteral("filesize"));
        QFAIL("a missing field was found");
    } catch (const FileListError& e) {
        QVERIFY(QString::fromUtf8(e.what()).contains(QLatin1String("no field 'filesize'")));
    }
    // Hidden columns are no fields of the recordset.
    QVERIFY_THROWS_EXCEPTION(FileListError, list.FieldByName(QStringLiteral("secret")));
    // A missing field fails also on a list without records.
    FileList empty;
    // The document declares filename but has no rows, so the lookup below has no current record to
    // read from.
    empty.loadFromData(updaterDoc(""));
    QVERIFY(empty.Eof());
    QVERIFY_THROWS_EXCEPTION(FileListError, empty.FieldByName(QStringLiteral("filename")));
}

void TestFileList::navigation()
{
    FileList list;
    QVERIFY(list.Eof()); // nothing loaded
    list.loadFromData(updaterDoc("<z:row filename='1'/><z:row filename='2'/>"));
    QVERIFY(!list.Eof());
    list.Next();
    QCOMPARE(list.FieldByName(QStringLiteral("filename")).AsString(), QStringLiteral("2"));
    list.Next();
    QVERIFY(list.Eof());
    list.Next(); // stays at the end
    QVERIFY(list.Eof());
    // The index counts from 0, so after the last of two records it equals the record count; the
    // extra Next() did not push it further.
    QCOMPARE(list.recordIndex(), 2);
    list.First();
    QCOMPARE(list.FieldByName(QStringLiteral("filename")).AsString(), QStringLiteral("1"));
}

// The values are read as text without asking isNull(), so an empty string in an expected list can
// stand for NULL.
void TestFileList::realAdoFiles_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("field"); // read as text from every record
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("fabricated recordset, rows in rs:insert")
        << "tablegram__generated__types_basic.xml"
        << "WHEN_AT" << QStringList { "2001-02-03 04:05:06", "1999-12-31 23:59:58" };
    QTest::newRow("currency") << "tablegram__generated__types_basic.xml"
                              << "AMOUNT" << QStringList { "1234.56", "-7.89" };
    QTest::newRow("double") << "tablegram__generated__types_basic.xml"
                            << "RATIO" << QStringList { "3.14159", "-0.25" };
    QTest::newRow("boolean") << "tablegram__generated__types_basic.xml"
                             << "FLAG" << QStringList { "True", "False" };
    // The two records show the difference in text form: the NULL reads as empty and the stored
    // zero as "0".
    QTest::newRow("NULL by forcenull vs empty") << "tablegram__generated__nulls.xml"
                                                << "MAYBE_INT" << QStringList { "", "0" };
    QTest::newRow("no rows") << "tablegram__generated__empty.xml"
                             << "NAME" << QStringList {};
    QTest::newRow("changes: merged, inserted, deleted left out")
        << "tablegram__fuzz__multi_changes.xml"
        << "ID" << QStringList { "1", "3", "4", "6", "7", "8" };
    QTest::newRow("changes: unchanged value kept from the original")
        << "tablegram__fuzz__multi_changes.xml"
        << "M02_INT" << QStringList { "100", "300", "400", "600", "703", "804" };
    QTest::newRow("changes: numeric") << "tablegram__fuzz__multi_changes.xml"
                                      << "M03_NUM"
                                      << QStringList { "1001.1234", "3002.1234", "4000.1234",
                                             "6000.1234", "7003.1234", "8004.1234" };
    QTest::newRow("encoded names")
        << "tablegram__fuzz__name_mapping.xml"
        << "Name-With-Dash" << QStringList { "dash-one-updated", "dash-three", "dash-four" };
    QTest::newRow("encoded Hangul name")
        << "tablegram__fuzz__name_mapping.xml" << QString::fromUtf8("한글 필드")
        << QStringList { QString::fromUtf8("한글_4_값"), QString::fromUtf8("한글_3_값"),
               QString::fromUtf8("한글_5_값") };
    QTest::newRow("key missing from the current row") << "tablegram__fuzz__fractional_timestamp.xml"
                                                      << "ID" << QStringList { "1", "3", "4" };
    // A fraction is shown with three digits, so .250 keeps its last zero, while a date-time on a
    // whole second is written without any fraction.
    QTest::newRow("fractions") << "tablegram__fuzz__fractional_timestamp.xml"
                               << "TS"
                               << QStringList { "2026-01-02 03:04:05.987", "",
                                      "2026-04-05 06:07:08.250" };
    // At 15 digits the largest double is rounded up to slightly more than a double can hold, so
    // this text is for display and would not convert back to the same number.
    QTest::newRow("float extremes")
        << "tablegram__fuzz__float_extremes.xml"
        << "DOUBLE_VALUE"
        << QStringList { "1.79769313486232e+308", "4.94065645841247e-324", "",
               "-4.94065645841247e-324", "0" };
    QTest::newRow("UTF-16LE") << "tablegram__fuzz__utf16_xml_stream.xml"
                              << "TXT"
                              << QStringList { QString::fromUtf8("€ updated"), "inserted" };
    QTest::newRow("shaped recordset") << "tablegram__shape__orders_lines_shape.xml"
                                      << "Freight" << QStringList { "7.35", "9.7", "12.05" };
    QTest::newRow("Hangul values") << "tablegram__generated__strings_korean_unicode.xml"
                                   << "ID" << QStringList { "1", "2", "3" };
    QTest::newRow("names with whitespace") << "tablegram__fuzz__whitespace_field_names.xml"
                                           << "ID" << QStringList { "1", "3", "4" };
}

void TestFileList::realAdoFiles()
{
    QFETCH(QString, file);
    QFETCH(QString, field);
    QFETCH(QStringList, expected);
    const QString path = sharedSamples() + QLatin1Char('/') + file;
    // A missing sample skips the row instead of failing it, so the tests also run where the shared
    // directory is not available.
    if (!QFile::exists(path))
        QSKIP("the shared ADO samples are not beside this checkout");
    FileList list;
    list.LoadFromFile(path);
    QStringList got;
    for (list.First(); !list.Eof(); list.Next())
        got << list.FieldByName(field).AsString();
    QCOMPARE(got, expected);
}

void TestFileList::realServerFiles_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("records");
    QTest::newRow("raw ADO from a production server") << "bibapp__ep__29192.xml" << 7;
    QTest::newRow("re-serialised: UTF-8 BOM, double quotes") << "bibapp__ep__2276.xml" << 148;
}

void TestFileList::realServerFiles()
{
    QFETCH(QString, file);
    QFETCH(int, records);
    const QString path = sharedSamples() + QLatin1Char('/') + file;
    if (!QFile::exists(path))
        QSKIP("the shared ADO samples are not beside this checkout");
    FileList list;
    list.LoadFromFile(path);
    QCOMPARE(list.RecordCount(), records);
    // Every value of every record converts to text (typed columns included).
    const QStringList fields = list.fieldNames();
    // Checked first, so that a file without this column is reported here and not as an exception
    // from the loop.
    QVERIFY(fields.contains(QStringLiteral("UserID")));
    for (list.First(); !list.Eof(); list.Next()) {
        // The texts are thrown away on purpose: a value that does not match its column's type
        // throws, and that alone fails the test.
        for (const QString& f : fields)
            list.FieldByName(f).AsString();
        // Being above zero also rules out NULL, which reads as 0.
        QVERIFY(list.FieldByName(QStringLiteral("UserID")).AsInteger() > 0);
    }
}

// Generates a main() with a QCoreApplication, so no display is needed. The moc output is included
// below because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestFileList)
#include "tst_file_list.moc"
