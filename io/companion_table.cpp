// The SQLite companion of a Jet or ACE table file, seeded once from its `updates` table.
#include "io/companion_table.h"

#include "io/jet_reader.h"
#include "io/version_table.h"

#include <QDateTime>
#include <QFileInfo>
#include <QVariant>
#include <optional>
#include <vector>

namespace {

// The rows of the Jet table as the version table takes them: filename and ver as text, filesize
// a 32-bit integer, createdate a date-time; a value of another type reads as NULL, a row without
// a name is left out (no lookup could find it).
std::vector<QVariantList> seedRows(const JetTable& table)
{
    const auto column = [&](const char* name) -> std::optional<qsizetype> {
        for (qsizetype i = 0; i < table.columns.size(); ++i) {
            if (table.columns.at(i).compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
                return i;
        }
        return std::nullopt;
    };
    const std::optional<qsizetype> filename = column("filename");
    const std::optional<qsizetype> ver = column("ver");
    const std::optional<qsizetype> filesize = column("filesize");
    const std::optional<qsizetype> createdate = column("createdate");
    // A table without one of the four is not the version table the old system kept.
    if (!filename || !ver || !filesize || !createdate)
        throw JetError("the table updates lacks one of filename, ver, filesize, createdate");

    std::vector<QVariantList> rows;
    rows.reserve(table.rows.size());
    for (const QVariantList& row : table.rows) {
        const QVariant name = row.value(*filename);
        if (name.userType() != QMetaType::QString || name.toString().isEmpty())
            continue;
        const QVariant version = row.value(*ver);
        const QVariant size = row.value(*filesize);
        const QVariant date = row.value(*createdate);
        rows.push_back({ name, version.userType() == QMetaType::QString ? version : QVariant(),
            size.userType() == QMetaType::Int ? size : QVariant(),
            date.userType() == QMetaType::QDateTime ? date : QVariant() });
    }
    return rows;
}

} // namespace

QString versionTableFile(const QString& tablePath)
{
    if (jetFormatOf(tablePath) == JetFormat::NotJet)
        return tablePath;
    QString companion = tablePath + QStringLiteral(".sqlite");
    if (QFileInfo::exists(companion) || QFileInfo(companion).isSymLink())
        return companion;
    std::vector<QVariantList> rows;
    try {
        rows = seedRows(readJetTable(tablePath, QStringLiteral("updates")));
    } catch (const JetError&) {
        // Slow but correct: every listed file is fetched once, and the update goes on.
        rows.clear();
    }
    VersionTable::createDatabase(companion, rows);
    return companion;
}
