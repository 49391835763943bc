// The transfer of one listed file, and the fetch ahead of the next one while the walk installs.
#include "update/fetch_ahead.h"

#include "release/file_names.h"
#include "sign/sha256_pipe.h"

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <algorithm>

namespace {

qint64 download(FtpClient& ftp, const QString& serverPath, const QString& tempCopy, qint64 promised,
    const FtpClient::DataObserver& observer)
{
    // A name with a folder part lands in that folder of the private temp folder.
    const QString tempFolder = QFileInfo(tempCopy).absolutePath();
    if (!QDir().mkpath(tempFolder))
        throw Exception("cannot create " + tempFolder.toStdString());
    try {
        ftp.Get(serverPath, tempCopy, promised, observer);
    } catch (const FtpOversizeError&) {
        return -1;
    }
    return QFileInfo(tempCopy).size();
}

} // namespace

Download fetchFile(FtpClient& ftp, const QString& serverPath, const QString& tempCopy,
    qint64 promised, bool hashed)
{
    // A signed release's file is hashed while it arrives, not read a second time.
    if (!hashed)
        return { download(ftp, serverPath, tempCopy, promised, {}), QString() };
    Sha256Pipe hash;
    const qint64 received = download(ftp, serverPath, tempCopy, promised,
        [&hash](QByteArrayView bytes) { hash.update(bytes.data(), std::size_t(bytes.size())); });
    return { received, QString::fromStdString(hash.hexFinal()) };
}

std::optional<Transfer> FetchAhead::take(qsizetype record, const QString& fileName)
{
    std::optional<Transfer> ahead;
    if (m_ahead && m_ahead->record == record && m_ahead->fileName == fileName)
        ahead = std::move(m_ahead);
    m_ahead.reset();
    return ahead;
}

bool FetchAhead::holdProgress(const ProgressEvent& event)
{
    if (!m_heldProgress)
        return false;
    m_heldProgress->push_back(event);
    return true;
}

std::optional<qsizetype> FetchAhead::nextFetchedRecord(
    const QString& installing, const WalkPlaces& places) const
{
    // Exact as long as no record it passes over can change before the walk gets there: those it
    // skips stay skipped, since the only record the walk writes before then is the one of the
    // file being installed, and a record of that name (in any spelling a file system may take
    // for the same file) ends the look.
    const auto cleaned
        = [](const QString& name) { return QDir::cleanPath(QDir::fromNativeSeparators(name)); };
    const QString installingFile = cleaned(installing);
    const auto sameFile = [&](const QString& name) {
        return cleaned(name).compare(installingFile, Qt::CaseInsensitive) == 0;
    };
    if (m_table.hasPendingChange())
        return std::nullopt;
    const qsizetype end = std::min(m_list.RecordCount(), m_list.recordIndex() + 1 + kLookAhead);
    try {
        for (qsizetype row = m_list.recordIndex() + 1; row < end; ++row) {
            const QString name = m_list.FieldByName(QStringLiteral("filename"), row).AsString();
            // A name no platform can hold is refused by the walk without a transfer: looked past
            // before it is cleaned or looked up, which would cost time in proportion to it.
            if (name.size() > kLongestFileName)
                continue;
            if (sameFile(name))
                return std::nullopt;
            const RecordNeed need = recordNeed(
                name, places, [&] { return m_table.versionOf(name); },
                [&] { return m_list.FieldByName(QStringLiteral("ver"), row).AsString(); });
            switch (need) {
            case RecordNeed::Current:
                continue;
            case RecordNeed::Refused:
                // Fails in the walk without a transfer; nothing is fetched ahead past it.
                return std::nullopt;
            case RecordNeed::Fetch:
                return row;
            }
        }
    } catch (const Exception&) {
        // The walk itself will meet what failed here, in its own order.
    }
    return std::nullopt;
}

void FetchAhead::fetchNext(const QString& installing, const WalkPlaces& places, bool hashed)
{
    m_ahead.reset();
    if (!m_ftp.connected())
        return;
    const std::optional<qsizetype> row = nextFetchedRecord(installing, places);
    if (!row)
        return;
    Transfer ahead;
    ahead.record = *row;
    qint32 listSize = -1;
    try {
        ahead.fileName = m_list.FieldByName(QStringLiteral("filename"), *row).AsString();
        listSize = m_list.FieldByName(QStringLiteral("filesize"), *row).AsInteger();
    } catch (const Exception&) {
        return;
    }
    // Only a small one.
    if (listSize < 0 || listSize > kFetchAheadBytes)
        return;

    m_heldProgress = &ahead.progress;
    const auto showAgain = qScopeGuard([this] { m_heldProgress = nullptr; });
    const QString serverPath = places.serverPath + QLatin1Char('/') + ahead.fileName;
    try {
        ahead.size = m_ftp.Size(serverPath);
        try {
            ahead.download
                = fetchFile(m_ftp, serverPath, places.tempDir + ahead.fileName, listSize, hashed);
        } catch (const Exception&) {
            ahead.downloadFailure = std::current_exception();
        }
    } catch (const Exception&) {
        ahead.sizeFailure = std::current_exception();
    }
    m_ahead = std::move(ahead);
}
