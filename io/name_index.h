// An in-memory index from a name to the first row that holds it, over one column of a value pool.
#pragma once

#include "compat/qt_compat.h"
#include "io/value_pool.h"

#include <cstddef>
#include <vector>

// Open addressing over row numbers (-1: free), so no lookup walks the rows and the index holds no
// copies of the names: a probe compares with the pool. Rows are 32-bit; NULL names are not
// indexed.
class NameIndex {
public:
    using Pool = ValuePool<QByteArray>;

    // Indexes column `column` of every row of `values` (none when column is -1), in row order,
    // so that the first row of each name is the one found.
    void rebuild(const Pool& values, int column);
    // The first row holding `name`, or -1.
    qsizetype find(const Pool& values, QByteArrayView name) const;
    // Indexes a row added to `values` unless an earlier row holds its name.
    void add(const Pool& values, qsizetype row);

private:
    void rehash(const Pool& values, std::size_t minimumBuckets);
    qsizetype findSlot(const Pool& values, QByteArrayView name) const;
    void insert(const Pool& values, qsizetype row);

    int m_column = -1;
    std::vector<qint32> m_buckets;
    qsizetype m_used = 0;
};
