// FileList: loading a list through the ADO XML reader, the walk over its records, and the
// lookup of a field by name.
#include "io/file_list.h"

#include "io/ado_xml_reader.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>

// Loads a recordset into a Data object and walks it with one index, m_current, which both loads
// and First() set to 0. FieldByName resolves a name to a column index and returns a light handle;
// the text is converted only when that handle is read. d always points to a Data, empty before the
// first load, so the walk and lookups need no null check.
FileList::FileList()
    : d(std::make_unique<Data>())
{
}

FileList::~FileList() = default;

void FileList::LoadFromFile(const QString& path)
{
    // Old records go before anything can throw, so a failed load leaves an empty list, not the
    // previous one.
    d = std::make_unique<Data>();
    m_current = 0;
    QFile file(path);
    if (!file.exists())
        throw FileListError(QStringLiteral("file list %1: the file does not exist")
                                .arg(QDir::toNativeSeparators(path))
                                .toStdString());
    if (QFileInfo(path).isDir() || !file.open(QIODevice::ReadOnly))
        throw FileListError(QStringLiteral("file list %1: cannot open it: %2")
                                .arg(QDir::toNativeSeparators(path), file.errorString())
                                .toStdString());
    // Parsed aside: if the reader throws midway, d keeps the empty Data and no partial list shows.
    auto fresh = std::make_unique<Data>();
    readAdoXml(&file, path, *fresh);
    fresh->values.squeeze();
    d = std::move(fresh);
}

void FileList::loadFromData(const QByteArray& data, const QString& origin)
{
    d = std::make_unique<Data>();
    m_current = 0;
    // QBuffer takes a pointer to a non-const array, which must outlive it.
    QByteArray copy = data;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    auto fresh = std::make_unique<Data>();
    readAdoXml(&buffer, origin, *fresh);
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
    // With three records the index stops at 3, however often this is called.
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
    for (const FileListColumn& c : d->columns) {
        if (!c.hidden)
            names.append(c.fieldName);
    }
    return names;
}

FileListField FileList::FieldByName(const QString& name) const
{
    return FieldByName(name, m_current);
}

FileListField FileList::FieldByName(const QString& name, qsizetype row) const
{
    int found = -1;
    // Callers nearly always spell the name as the list does; that exact match is cheap.
    for (size_t i = 0; i < d->columns.size() && found < 0; ++i) {
        if (!d->columns[i].hidden && d->columns[i].fieldName == name)
            found = int(i);
    }
    // Runs only without an exact match: given columns "Name" and "NAME", "NAME" finds the second,
    // "name" the first.
    for (size_t i = 0; i < d->columns.size() && found < 0; ++i) {
        const FileListColumn& c = d->columns[i];
        if (!c.hidden && c.fieldName.compare(name, Qt::CaseInsensitive) == 0)
            found = int(i);
    }
    if (found < 0)
        throw FileListError(
            QStringLiteral("file list: there is no field '%1'").arg(name).toStdString());
    if (row < 0 || row >= d->rowCount())
        throw FileListError(
            QStringLiteral("file list: no current record (field '%1')").arg(name).toStdString());
    // The handle keeps its row when Next() moves on, but reads through this list, so it must not
    // be used after another load or the list's end.
    return FileListField(this, found, row);
}
