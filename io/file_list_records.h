// The records of a loaded file list: the columns the schema declares and every record's values
// as the file spells them, shared by the XML reader that fills them and the reads of a field.
#pragma once

#include "io/ado_values.h"
#include "io/file_list.h"
#include "io/value_pool.h"

#include <QString>
#include <vector>

struct FileListColumn {
    QString wireName; // the attribute name in z:row
    QString fieldName; // rs:name, or the wire name
    ado::ColumnType type = ado::ColumnType::String;
    bool hidden = false; // added by the cursor engine; not a field of the recordset
    bool required = false; // neither nullable nor maybenull: a missing value is damage
    qint64 number = 0; // rs:number; 0 when absent
    qsizetype order = 0; // position in the schema
};

struct FileList::Data {
    std::vector<FileListColumn> columns;
    // Record r's value of column c, in file order; NULL where the record has none.
    ValuePool<QString> values;

    qsizetype rowCount() const { return values.rowCount(); }
};
