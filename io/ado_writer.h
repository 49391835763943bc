// Writes a file list the way ADO persists a recordset as XML, for the release tools.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <vector>

struct FileListEntry {
    QString filename;
    QString ver;
    qint32 filesize = 0;
    QDateTime createdate; // wall-clock time; an invalid one is written as NULL
    QString sha256; // 64 hex digits; written only into a list with the sha256 column
};

// The whole document: UTF-8 without BOM or declaration, the four namespaces, a schema with the
// typed columns filename (string), ver (string), filesize (int) and createdate (dateTime),
// one committed row per entry, single-quoted values with ADO's character references, CRLF
// line ends and TAB indentation. Control characters other than TAB, CR and LF cannot be carried
// by XML and must not be passed. With `withSha256`, a fifth column sha256 (string of 64) carries
// each file's SHA-256 for updaters that check signed releases; readers that do not know the
// column ignore it.
QByteArray adoFileListXml(const std::vector<FileListEntry>& entries, bool withSha256 = false);
