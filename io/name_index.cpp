// The name index: linear probing over a power-of-two table kept at most half full.
#include "io/name_index.h"

#include <QHash>
#include <algorithm>

void NameIndex::rebuild(const Pool& values, int column)
{
    m_column = column;
    rehash(values, 0);
}

void NameIndex::rehash(const Pool& values, std::size_t minimumBuckets)
{
    std::size_t size = 64;
    // Sized by all rows, nulls and duplicates included, to stay at most half full: 31 rows fit 64
    // buckets, 32 rows need 66 and get 128.
    while (size < std::max<std::size_t>(minimumBuckets, std::size_t(values.rowCount()) * 2 + 2))
        size *= 2;
    m_buckets.assign(size, -1);
    m_used = 0;
    if (m_column < 0)
        return;
    for (qsizetype r = 0; r < values.rowCount(); ++r)
        insert(values, r);
}

qsizetype NameIndex::findSlot(const Pool& values, QByteArrayView name) const
{
    if (m_buckets.empty())
        return -1;
    const std::size_t mask = m_buckets.size() - 1;
    // The half-full limit leaves free buckets, so the walk for an absent name ends; the mask wraps
    // it from the last bucket to 0.
    for (std::size_t h = qHash(name) & mask;; h = (h + 1) & mask) {
        const qint32 row = m_buckets[h];
        if (row < 0 || values.value(row, std::size_t(m_column)) == name)
            return qsizetype(h);
    }
}

qsizetype NameIndex::find(const Pool& values, QByteArrayView name) const
{
    if (m_column < 0)
        return -1;
    const qsizetype slot = findSlot(values, name);
    return slot < 0 ? -1 : m_buckets[std::size_t(slot)];
}

void NameIndex::insert(const Pool& values, qsizetype row)
{
    if (values.isNull(row, std::size_t(m_column)))
        return;
    const qsizetype slot = findSlot(values, values.value(row, std::size_t(m_column)));
    // A taken slot means an earlier row has this name and keeps it, so m_used counts distinct
    // names.
    if (m_buckets[std::size_t(slot)] < 0) {
        m_buckets[std::size_t(slot)] = qint32(row);
        ++m_used;
    }
}

void NameIndex::add(const Pool& values, qsizetype row)
{
    if (m_column < 0 || values.isNull(row, std::size_t(m_column)))
        return;
    if (std::size_t(m_used + 1) * 2 > m_buckets.size()) {
        // The row must already be in the pool: the rehash indexes it with the rest. With 32 of 64
        // buckets used, the next non-null row, even a duplicate, comes here, as 33 * 2 > 64.
        rehash(values, std::max<std::size_t>(64, m_buckets.size() * 2));
        return;
    }
    insert(values, row);
}
