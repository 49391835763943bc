// The streaming reader of ADO's XML persistence format (Microsoft's rowset schema): schema and
// rows, pending changes applied, into the records of a file list.
#pragma once

#include "io/file_list_records.h"

class QIODevice;

// Reads the whole recordset from `device` into `records` (empty before). Throws FileListError
// naming `origin`, with the line and column, when the bytes are not such a recordset or a
// required value is missing; `records` is then unusable.
void readAdoXml(QIODevice* device, const QString& origin, FileList::Data& records);
