// A grid of text values, rows by columns, kept in one pool of characters: two integers per value
// and no allocation per value, so a list or table of 100,000 records stays small. The file list
// keeps UTF-16 (QString), the version table UTF-8 (QByteArray).
#pragma once

#include "compat/qt_compat.h"

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <vector>

template <typename Text> class ValuePool {
public:
    using View = std::conditional_t<std::is_same_v<Text, QString>, QStringView, QByteArrayView>;

    // The number of values in a row; set before the first row.
    void setColumnCount(std::size_t columns) { m_columns = columns; }
    std::size_t columnCount() const { return m_columns; }
    qsizetype rowCount() const
    {
        return m_columns == 0 ? 0 : qsizetype(m_cells.size() / m_columns);
    }

    // Adds a row of NULLs.
    void appendRow() { m_cells.resize(m_cells.size() + m_columns, Cell { 0, kNull }); }
    // Adds a value to the row being built (values arrive in column order). False when the pool
    // is full (4 GiB of characters); nothing is added then.
    bool append(View value)
    {
        Cell c { 0, kNull };
        if (!store(c, value))
            return false;
        m_cells.push_back(c);
        return true;
    }
    void appendNull() { m_cells.push_back(Cell { 0, kNull }); }

    // Replaces a value. The old characters stay in the pool, unused. False when the pool is full.
    bool set(qsizetype row, std::size_t column, View value)
    {
        return store(cell(row, column), value);
    }
    void setNull(qsizetype row, std::size_t column) { cell(row, column) = Cell { 0, kNull }; }

    bool isNull(qsizetype row, std::size_t column) const
    {
        return cell(row, column).length == kNull;
    }
    // The value; an empty view for NULL (isNull tells the two apart).
    View value(qsizetype row, std::size_t column) const
    {
        const Cell& c = cell(row, column);
        return c.length == kNull ? View() : View(m_pool.constData() + c.offset, c.length);
    }

    // Gives back what loading reserved beyond its need.
    void squeeze()
    {
        m_pool.squeeze();
        m_cells.shrink_to_fit();
    }
    void clear()
    {
        m_pool.clear();
        m_cells.clear();
    }

private:
    static constexpr quint32 kNull = std::numeric_limits<quint32>::max();
    struct Cell {
        quint32 offset;
        quint32 length; // kNull: NULL
    };

    Cell& cell(qsizetype row, std::size_t column)
    {
        return m_cells[std::size_t(row) * m_columns + column];
    }
    const Cell& cell(qsizetype row, std::size_t column) const
    {
        return m_cells[std::size_t(row) * m_columns + column];
    }
    bool store(Cell& c, View value)
    {
        const qsizetype offset = m_pool.size();
        if (quint64(offset) + quint64(value.size()) >= kNull)
            return false;
        m_pool.append(value.data(), value.size());
        c = Cell { quint32(offset), quint32(value.size()) };
        return true;
    }

    std::size_t m_columns = 0;
    std::vector<Cell> m_cells;
    Text m_pool;
};
