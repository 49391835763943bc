// The sqlite3 helpers: statement lifetime, text columns, journal mode.
#include "io/sqlite_statement.h"

namespace sqlite {

Statement::Statement(sqlite3* db, const QString& sql)
{
    const QByteArray utf8 = sql.toUtf8();
    m_rc = sqlite3_prepare_v2(db, utf8.constData(), int(utf8.size()), &m_stmt, nullptr);
}

Statement::~Statement()
{
    // Finalizing a null statement does nothing, so a failed prepare needs no check here.
    sqlite3_finalize(m_stmt);
}

QString columnText(sqlite3_stmt* stmt, int i)
{
    if (sqlite3_column_type(stmt, i) == SQLITE_NULL)
        return QString();
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
    // Asked only after sqlite3_column_text, which may convert the value to UTF-8 and so change its
    // byte count.
    const int size = sqlite3_column_bytes(stmt, i);
    QString s = QString::fromUtf8(text, size);
    if (s.isNull())
        s = QLatin1String(""); // empty, not NULL
    return s;
}

QString switchJournalMode(sqlite3* db, const char* pragma)
{
    Statement st(db, QString::fromLatin1(pragma));
    // A refused switch can still return a row, naming the old mode, so callers must compare the
    // name.
    if (!st.ok() || sqlite3_step(st.get()) != SQLITE_ROW)
        return QString();
    return columnText(st.get(), 0).toLower();
}

} // namespace sqlite
