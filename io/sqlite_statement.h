// Small helpers over the sqlite3 C API: a prepared statement that finalizes itself, a column read
// as text, and a journal-mode switch.
#pragma once

#include <QString>
#include <sqlite3.h>

namespace sqlite {

class Statement {
public:
    Statement(sqlite3* db, const QString& sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return m_rc == SQLITE_OK && m_stmt; }
    int prepareResult() const { return m_rc; }
    sqlite3_stmt* get() const { return m_stmt; }

private:
    sqlite3_stmt* m_stmt = nullptr;
    int m_rc = SQLITE_OK;
};

// Column `i` of the statement's current row as text: a null QString for NULL, an empty (not
// null) one for an empty text.
QString columnText(sqlite3_stmt* stmt, int i);

// Runs a journal_mode pragma and returns the mode the file is in afterwards, in lower case
// (empty on failure).
QString switchJournalMode(sqlite3* db, const char* pragma);

} // namespace sqlite
