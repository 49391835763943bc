// A read-only reader of one table of a Jet 4 / ACE (Access) database file, for installations
// whose version table still lives in such a file.
#pragma once

#include "io/exception.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <vector>

class JetError : public Exception {
public:
    using Exception::Exception;
};

enum class JetFormat { NotJet, Jet3, Jet4, Ace };

// From the header alone: bytes 4..18 read "Standard Jet DB" or "Standard ACE DB", the version
// byte at 0x14 tells Jet3 (0), Jet4 (1) or ACE (2 and up). NotJet for a missing, short or other
// file. Opens the file read-only and shared.
JetFormat jetFormatOf(const QString& path);
JetFormat jetFormatOfData(const QByteArray& bytes);

struct JetTable {
    QStringList columns; // in the table's column order (column number), names as stored
    std::vector<QVariantList> rows; // one QVariantList per row, same order as columns
};

// The largest file the reader accepts; a version table is a few pages.
inline constexpr qint64 kJetMaxFileSize = qint64(1) << 30;

// Reads every row of the user table `tableName` (matched in any letter case) of a Jet 4 or ACE
// file, opened read-only and shared (never written or locked), in page and row order. Values:
// text and memo -> QString; byte, 16-bit and 32-bit integers -> int; 64-bit integer -> qint64;
// date-time -> QDateTime of spec Qt::UTC carrying the stored wall-clock time (Access keeps no
// zone) to the millisecond; currency -> QString with four decimals, as mdb-export prints it
// ("1995.5000"); boolean -> bool; single and double -> double; GUID -> QString "{...}" in upper
// case; binary, OLE, decimal and other types -> QByteArray of the stored bytes; null -> QVariant().
// Throws JetError on anything it cannot read: a missing or unreadable file, a file over
// kJetMaxFileSize, no such table, a damaged or encrypted file, a Jet 3 (Access 97) file, which
// it refuses, or any other format.
JetTable readJetTable(const QString& path, const QString& tableName);
// The same from the bytes of a file held in memory.
JetTable readJetTableData(const QByteArray& bytes, const QString& tableName);
