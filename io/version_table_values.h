// The values VersionTable writes (io/ only): which columns the updater writes, what each takes,
// and a value as it is bound to a statement.
#pragma once

#include <QString>
#include <QVariant>
#include <QtGlobal>
#include <optional>

namespace table_values {

// A value bound to a statement.
struct Bound {
    enum Kind : quint8 { Null, Integer, Text } kind = Null;
    qint64 integer = 0;
    QString text;
};

// The columns the updater writes, and what each takes.
enum class ColumnKind { Text, Integer, DateTime };

// The kind of a column the updater writes; nullopt for any other column (names matched without
// regard to case).
std::optional<ColumnKind> kindOf(const QString& column);

// `value` as the column takes it: a text for filename and ver; an integer (or a text spelling
// one) for filesize; a date-time, a date (midnight) or a text spelling one for createdate, stored
// in the table's text form. A null QVariant or an invalid QDateTime is NULL. nullopt for
// anything else.
std::optional<Bound> bind(ColumnKind kind, const QVariant& value);

} // namespace table_values
