// Reader of ADO recordsets persisted as XML (the server's file list): records in file order,
// fields by name with ADO's conversions.
#pragma once

#include "io/exception.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>

class FileListError : public Exception {
public:
    using Exception::Exception;
};

class FileList;

// No value of a list means anything past this many characters: no path is that long, nor any
// number, version or date. A longer value is kept cut to one character more than this, so that a
// hostile list of values of megabytes costs no more memory than one of short values; read as text
// it is the cut text (still longer than any name, so refused as one), read as a number or a
// date-time it fails.
inline constexpr qsizetype kLongestListValue = 65536;

// One field of the current record. Conversions fail (throw FileListError) when they are asked
// for, not when the list is loaded: a numeric value reads as its text, a text as the number or
// date it spells. A NULL reads as "", 0 and an invalid (null) QDateTime, as the data-access
// layer gives it. Date-times carry no zone in the file; they come back as wall-clock values in a
// QDateTime of spec Qt::UTC, so that no time-zone rule can shift them.
class FileListField {
public:
    QString AsString() const;
    qint32 AsInteger() const;
    QDateTime AsDateTime() const;
    bool isNull() const;

private:
    friend class FileList;
    FileListField(const FileList* list, int column, qsizetype row);
    [[noreturn]] void fail(const QString& why) const;
    // Fails for a value that was kept cut (longer than kLongestListValue).
    void failWhenCut() const;
    const FileList* m_list;
    int m_column;
    qsizetype m_row;
};

class FileList {
public:
    FileList();
    ~FileList();
    FileList(const FileList&) = delete;
    FileList& operator=(const FileList&) = delete;

    // Drops what was loaded and loads the recordset at `path`, streaming. Throws FileListError
    // when the file is missing, not such a recordset, or damaged; the list is then empty.
    void LoadFromFile(const QString& path);
    // The same from bytes in memory (the fuzzer, tests); `origin` names them in messages.
    void loadFromData(const QByteArray& data, const QString& origin = QStringLiteral("<data>"));

    void First();
    bool Eof() const;
    void Next();
    qsizetype RecordCount() const;
    // 0-based position of the current record (RecordCount() at the end).
    qsizetype recordIndex() const { return m_current; }

    // The visible fields, in column order.
    QStringList fieldNames() const;

    // The named field of the current record; names match regardless of letter case, as ADO
    // looks them up. Throws FileListError when the list has no such field or there is no
    // current record.
    FileListField FieldByName(const QString& name) const;
    // The same for the record at 0-based `row`, the current one staying where it is (to look
    // ahead). Throws FileListError also when there is no such row.
    FileListField FieldByName(const QString& name, qsizetype row) const;

    struct Data; // opaque: the loaded records

private:
    friend class FileListField;
    std::unique_ptr<Data> d;
    qsizetype m_current = 0;
};
