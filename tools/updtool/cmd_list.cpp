// updtool list: prints the records of a file list as the updater reads them.
#include "command.h"

#include "io/file_list.h"

namespace {

// Declared early for kListCommand, which stores it as its handler and is in turn needed by the
// body for usageError.
int runList(const QStringList& args);

const UpdtoolCommand kListCommand("list", "print the records of a file list (UPDATE.XML)",
    "usage: updtool list FILE.XML\n"
    "\n"
    "Reads FILE.XML as the updater reads its file list (an ADO recordset persisted as XML)\n"
    "and prints one line per record, in file order, tab-separated, after the header line\n"
    "  filename<TAB>ver<TAB>filesize<TAB>createdate\n"
    "with filename and ver as text, filesize as a 32-bit integer and createdate as\n"
    "YYYY-MM-DDTHH:MM:SS. A NULL value prints as an empty field; tabs, line breaks and other\n"
    "control characters inside a value print as \\t, \\n, \\r or \\xHH.\n"
    "\n"
    "Exit status: 0 on success; 1 when the file cannot be loaded, lacks one of the four fields,\n"
    "or holds a value that does not convert (the records before it are printed, then a\n"
    "message naming the record and the field); 2 on bad usage.\n",
    runList);

// Escapes control characters so that a value can neither end its line nor add a column: a tab
// inside a file name comes out as a backslash and "t", the character 0x1B as \x1b.
QString printable(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (QChar c : value) {
        // Tab, line feed and carriage return are below 0x20 too, so their short forms must be
        // tested before the general range.
        if (c == QLatin1Char('\t'))
            out += QLatin1String("\\t");
        else if (c == QLatin1Char('\n'))
            out += QLatin1String("\\n");
        else if (c == QLatin1Char('\r'))
            out += QLatin1String("\\r");
        else if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

// Loads the whole list, checks its fields, then prints record by record. A load error or a lacking
// field ends the run with nothing on standard output, while a value that does not convert ends it
// after the records before it.
int runList(const QStringList& args)
{
    if (args.size() != 1 || args.at(0).isEmpty())
        return usageError(kListCommand, QStringLiteral("expects one FILE.XML"));
    FileList list;
    try {
        list.LoadFromFile(args.at(0));
    } catch (const FileListError& e) {
        err() << "updtool list: " << QString::fromStdString(e.what()) << "\n";
        return 1;
    }
    // A list without one of the fields fails whole, before the first line.
    const QStringList fields = list.fieldNames();
    for (const char* name : { "filename", "ver", "filesize", "createdate" }) {
        // Letter case is ignored, so a list whose field is called FILENAME passes. The test is on
        // the list's fields and not on its records, so it also catches a lacking field in a list
        // without records.
        if (!fields.contains(QString::fromLatin1(name), Qt::CaseInsensitive)) {
            err() << "updtool list: " << args.at(0) << ": there is no field '" << name << "'\n";
            return 1;
        }
    }
    out() << "filename\tver\tfilesize\tcreatedate\n";
    try {
        // An empty list is at its end right after First(), so the header line is then the whole
        // output and the status is 0.
        for (list.First(); !list.Eof(); list.Next()) {
            const FileListField name = list.FieldByName(QStringLiteral("filename"));
            const FileListField ver = list.FieldByName(QStringLiteral("ver"));
            // filesize and createdate are tested for NULL before conversion, so that a NULL size
            // prints as nothing and not as a number. A record with both NULL still has its three
            // tabs, which keeps the columns in place.
            const FileListField size = list.FieldByName(QStringLiteral("filesize"));
            const FileListField date = list.FieldByName(QStringLiteral("createdate"));
            // Each value is converted before anything of its line is printed.
            const QString line = printable(name.AsString()) + QLatin1Char('\t')
                + printable(ver.AsString()) + QLatin1Char('\t')
                + (size.isNull() ? QString() : QString::number(size.AsInteger()))
                + QLatin1Char('\t')
                + (date.isNull()
                        ? QString()
                        : date.AsDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")));
            out() << line << "\n";
        }
    } catch (const FileListError& e) {
        // The records printed so far are flushed before the message, so that they come ahead of it
        // where both streams end up in one terminal or log.
        out().flush();
        err() << "updtool list: " << QString::fromStdString(e.what()) << "\n";
        return 1;
    }
    return 0;
}

} // namespace
