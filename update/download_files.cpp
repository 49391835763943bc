// The file update: walk the server's file list, fetch every new or newer file, check its size,
// install it into the program folder and record it in the local version table.
#include "release/file_names.h"
#include "release/version_compare.h"
#include "sign/sha256_pipe.h"
#include "update/update_session.h"
#include "update/work_beside.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QScopeGuard>
#include <algorithm>
#include <exception>
#include <limits>
#include <optional>

namespace {

// The size line shows kilobytes, rounded up, so a small file never reads as 0KB.
QString sizeFigure(std::uint32_t bytes)
{
    return QString::number((quint64(bytes) + 1023) / 1024);
}

} // namespace

qint64 UpdateSession::download(const QString& serverPath, const QString& tempCopy, qint64 promised,
    const FtpClient::DataObserver& observer)
{
    // A name with a folder part lands in that folder of the private temp folder.
    const QString tempFolder = QFileInfo(tempCopy).absolutePath();
    if (!QDir().mkpath(tempFolder))
        throw Exception("cannot create " + tempFolder.toStdString());
    try {
        FTP_DOWN.Get(serverPath, tempCopy, promised, observer);
    } catch (const FtpOversizeError&) {
        return -1;
    }
    return QFileInfo(tempCopy).size();
}

UpdateSession::Download UpdateSession::downloadHashed(
    const QString& serverPath, const QString& tempCopy, qint64 promised)
{
    // A signed release's file is hashed while it arrives, not read a second time, and on a
    // thread of its own, so the transfer does not wait for the hash.
    if (!m_releaseSignature.required())
        return { download(serverPath, tempCopy, promised, {}), QString() };
    Sha256Pipe hash;
    const qint64 received = download(serverPath, tempCopy, promised,
        [&hash](QByteArrayView bytes) { hash.update(bytes.data(), std::size_t(bytes.size())); });
    return { received, QString::fromStdString(hash.hexFinal()) };
}

std::optional<qsizetype> UpdateSession::nextFetchedRecord(const QString& installing) const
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
    if (ado_Coninfo.hasPendingChange())
        return std::nullopt;
    const qsizetype end
        = std::min(ado_ReadXml.RecordCount(), ado_ReadXml.recordIndex() + 1 + kLookAhead);
    try {
        for (qsizetype row = ado_ReadXml.recordIndex() + 1; row < end; ++row) {
            const QString name
                = ado_ReadXml.FieldByName(QStringLiteral("filename"), row).AsString();
            // A name no platform can hold is refused by the walk without a transfer: looked past
            // before it is cleaned or looked up, which would cost time in proportion to it.
            if (name.size() > kLongestFileName)
                continue;
            if (sameFile(name))
                return std::nullopt;
            const std::optional<QString> installedVer = ado_Coninfo.versionOf(name);
            if (installedVer
                && !IsNewVersion(
                    *installedVer, ado_ReadXml.FieldByName(QStringLiteral("ver"), row).AsString()))
                continue;
            return row;
        }
    } catch (const Exception&) {
        // The walk itself will meet what failed here, in its own order.
    }
    return std::nullopt;
}

void UpdateSession::fetchAhead(const QString& installing, const QString& ATempDir)
{
    m_fetchedAhead.reset();
    if (!FTP_DOWN.connected())
        return;
    const std::optional<qsizetype> row = nextFetchedRecord(installing);
    if (!row)
        return;
    FetchedAhead ahead;
    ahead.record = *row;
    qint32 listSize = -1;
    try {
        ahead.fileName = ado_ReadXml.FieldByName(QStringLiteral("filename"), *row).AsString();
        listSize = ado_ReadXml.FieldByName(QStringLiteral("filesize"), *row).AsInteger();
    } catch (const Exception&) {
        return;
    }
    // Only a file the walk will surely ask the server for, and only a small one.
    const QString& fileName = ahead.fileName;
    if (listSize < 0 || listSize > kFetchAheadBytes
        || fileNameRefusal(fileName, FDatabase, { ATempDir, FAppPath }) != NameRefusal::None)
        return;

    m_heldProgress = &ahead.progress;
    const auto showAgain = qScopeGuard([this] { m_heldProgress = nullptr; });
    const QString serverPath = FServerPath + QLatin1Char('/') + fileName;
    try {
        ahead.size = FTP_DOWN.Size(serverPath);
        try {
            ahead.download = downloadHashed(serverPath, ATempDir + fileName, listSize);
        } catch (const Exception&) {
            ahead.downloadFailure = std::current_exception();
        }
    } catch (const Exception&) {
        ahead.sizeFailure = std::current_exception();
    }
    m_fetchedAhead = std::move(ahead);
}

void UpdateSession::installFetchingAhead(const QString& tempCopy, const QString& installed,
    const QString& fileName, const QString& ATempDir)
{
    // The install runs on another thread; its inputs are values. The fetch ahead runs here,
    // with the window's events handled during its network waits as during any other.
    workBeside([this] { m_view.handleEventsDuringLocalWork(); },
        [install = m_services.installFile, tempCopy, installed] { install(tempCopy, installed); },
        [&] { fetchAhead(fileName, ATempDir); });
}

void UpdateSession::removeStaleStagingIn(const QString& folder)
{
    if (m_stagingCleared.contains(folder))
        return;
    m_stagingCleared << folder;
    try {
        m_services.removeStaleStaging(folder);
    } catch (const Exception&) {
        // What cannot be removed now is tried again by the next run.
    }
}

bool UpdateSession::DownloadFiles(const QString& ATempDir, const QString& AListFile)
{
    bool outcome = true;
    m_fetchedAhead.reset();
    // Staging files of an install that was killed part way (the run holds the folder's lock,
    // so no copy of another run is under way here).
    removeStaleStagingIn(QFileInfo(FAppPath + QStringLiteral("x")).absolutePath());

    // A list of many records takes a while to verify and read: the window answers meanwhile. No
    // handler of its events touches ado_ReadXml. A signed release's list is verified again and
    // read from the very bytes that verified.
    const QString listCopy = GetTempDir() + AListFile;
    workBesideTheWindow([this, listCopy] {
        if (m_releaseSignature.required())
            ado_ReadXml.loadFromData(
                m_releaseSignature.readVerifiedList(listCopy, m_releaseBinding), listCopy);
        else
            ado_ReadXml.LoadFromFile(listCopy);
    });
    ado_ReadXml.First();

    m_view.appendLog(QStringLiteral("升级到：V") + FServerVer);
    m_view.appendLog(
        QStringLiteral("日  期：") + m_services.today().toString(QStringLiteral("yyyy-MM-dd")));
    m_view.appendLog(QStringLiteral("开始下载文件-------------------------"));

    // The records of installed files wait for the barrier that makes those files durable: one
    // before a file starts once the earliest of them has waited long enough, one at the end, and
    // one on the way out when the walk ends with an error.
    m_installBarrier.begin();
    const auto passBarrier = [this] { tableWork([this] { m_installBarrier.pass(); }); };
    const auto passBarrierOnError = qScopeGuard([this] {
        if (std::uncaught_exceptions() == 0)
            return;
        try {
            m_installBarrier.pass();
        } catch (const Exception&) {
        }
    });
    // A walk over many records that need nothing fetched still lets the window answer.
    QElapsedTimer turn;
    turn.start();
    // Names refused since the last file asked of the server (current records do not count).
    int refusedInARow = 0;
    while (!ado_ReadXml.Eof()) {
        if (turn.hasExpired(kWorkTurn.count())) {
            m_view.handleEventsDuringLocalWork();
            turn.start();
        }
        // Outside the per-file handling: a barrier that fails ends the walk, as a record that
        // cannot be stored at the next lookup does.
        if (m_installBarrier.due())
            passBarrier();
        // The lookup and the version comparison stand outside the per-file handling: a table
        // that is not open, or a version that cannot be compared, ends the whole walk.
        const QString fileName = ado_ReadXml.FieldByName(QStringLiteral("filename")).AsString();
        // A name no platform can hold was never installed, so it is not looked up (which would
        // convert and hash all of it): it fails below, before anything else is done with it.
        const bool found = fileName.size() <= kLongestFileName && ado_Coninfo.Locate(fileName);
        if (found
            && !IsNewVersion(ado_Coninfo.FieldAsString(QStringLiteral("ver")),
                ado_ReadXml.FieldByName(QStringLiteral("ver")).AsString())) {
            ado_ReadXml.Next();
            continue;
        }

        FFileSize = 0;
        // A hostile list may hold a name of a million characters: the log shows it cut short.
        const QString shownName = loggedFileName(fileName);
        m_view.appendLog(QStringLiteral("下载文件：") + shownName);
        const auto fileFailed = [&] {
            m_view.setProgressPosition(0);
            FFileSize = 0;
            outcome = false;
            m_view.appendLog(QStringLiteral("错误：文件") + shownName + QStringLiteral("下载失败"));
        };
        // Names that lead outside the program folder, that the platform cannot hold, that name
        // a device or the local table (or a file SQLite keeps beside it) are that file's
        // failure, before anything is sent or fetched.
        if (fileNameRefusal(fileName, FDatabase, { ATempDir, FAppPath }) != NameRefusal::None) {
            fileFailed();
        } else {
            const QString tempCopy = ATempDir + fileName;
            const QString installed = FAppPath + fileName;
            try {
                refusedInARow = -1; // asked of the server: the count starts over after it
                const QString serverPath = FServerPath + QLatin1Char('/') + fileName;
                // This file may have been fetched while the one before it was installed: its
                // size query, download and progress then come from there, in the same order.
                std::optional<FetchedAhead> ahead;
                if (m_fetchedAhead && m_fetchedAhead->record == ado_ReadXml.recordIndex()
                    && m_fetchedAhead->fileName == fileName)
                    ahead = std::move(m_fetchedAhead);
                m_fetchedAhead.reset();

                if (ahead && ahead->sizeFailure)
                    std::rethrow_exception(ahead->sizeFailure);
                FFileSize
                    = static_cast<std::uint32_t>(ahead ? ahead->size : FTP_DOWN.Size(serverPath));
                Download fetched;
                if (ahead) {
                    for (const ProgressEvent& event : ahead->progress)
                        showProgress(event);
                    if (ahead->downloadFailure)
                        std::rethrow_exception(ahead->downloadFailure);
                    fetched = ahead->download;
                } else {
                    // The list's size is what the release promised: the transfer stops once more
                    // than that has arrived, so a server cannot fill the temp folder. Where the
                    // list's size cannot be read (the file fails after the transfer then), the
                    // server's size stands in.
                    qint64 promised = FFileSize <= std::uint32_t(std::numeric_limits<qint32>::max())
                        ? FFileSize
                        : 0;
                    try {
                        promised = std::max<qint64>(
                            0, ado_ReadXml.FieldByName(QStringLiteral("filesize")).AsInteger());
                    } catch (const Exception&) {
                    }
                    fetched = downloadHashed(serverPath, tempCopy, promised);
                }
                const qint64 received = fetched.received;
                m_view.appendLog(
                    QStringLiteral("文件大小：") + sizeFigure(FFileSize) + QStringLiteral("KB"));

                // The size test: the list's size, the server's SIZE answer and the bytes received
                // are one number. A server that sends more or fewer bytes than it announced (and
                // ends with 226 all the same) has delivered a damaged file.
                const qint32 listSize
                    = ado_ReadXml.FieldByName(QStringLiteral("filesize")).AsInteger();
                const bool sizeMatches = listSize >= 0
                    && static_cast<std::uint32_t>(listSize) == FFileSize && received == listSize;
                // A signed release installs a file only when its SHA-256 is the one its record
                // publishes; a record without one is a damaged file like a wrong size.
                if (sizeMatches
                    && (!m_releaseSignature.required()
                        || ReleaseSignature::publishedHashMatches(
                            ado_ReadXml, fetched.sha256.toStdString()))) {
                    m_view.appendLog(QStringLiteral("下载成功..."));
                    m_view.appendLog(QStringLiteral("开始更新..."));
                    removeStaleStagingIn(QFileInfo(installed).absolutePath());
                    // One step (a synced copy beside the target, renamed over it): a crash or a
                    // full disk leaves the old file or the new one; the replaced file's permissions
                    // carry over (an executable stays executable). The rename becomes durable at
                    // the next install barrier, which syncs the folder.
                    installFetchingAhead(tempCopy, installed, fileName, ATempDir);
                    m_installBarrier.installed(installed);
                    m_view.appendLog(QStringLiteral("更新完成"));
                    // Only an installed file is recorded: a record for a damaged download would
                    // make the next run skip a file that was never installed.
                    if (found) {
                        ado_Coninfo.Edit();
                        ado_Coninfo.SetField(QStringLiteral("ver"),
                            ado_ReadXml.FieldByName(QStringLiteral("ver")).AsString());
                        ado_Coninfo.SetField(QStringLiteral("filesize"),
                            ado_ReadXml.FieldByName(QStringLiteral("filesize")).AsInteger());
                        ado_Coninfo.SetField(QStringLiteral("createdate"),
                            ado_ReadXml.FieldByName(QStringLiteral("createdate")).AsDateTime());
                    } else {
                        ado_Coninfo.Append();
                        ado_Coninfo.SetField(QStringLiteral("filename"), fileName);
                        ado_Coninfo.SetField(QStringLiteral("filesize"),
                            ado_ReadXml.FieldByName(QStringLiteral("filesize")).AsInteger());
                        ado_Coninfo.SetField(QStringLiteral("ver"),
                            ado_ReadXml.FieldByName(QStringLiteral("ver")).AsString());
                        ado_Coninfo.SetField(QStringLiteral("createdate"),
                            ado_ReadXml.FieldByName(QStringLiteral("createdate")).AsDateTime());
                    }
                    // A table that another program holds locked makes Post wait.
                    tableWork([this] { ado_Coninfo.Post(); });
                } else {
                    m_view.appendLog(QStringLiteral("文件已损坏..."));
                    m_view.appendLog(QStringLiteral("升级失败"));
                    outcome = false;
                }
            } catch (const Exception&) {
                fileFailed();
            }
        }
        m_view.appendLog(QStringLiteral(" "));
        ado_ReadXml.Next();
        // A list that names thousands of files the walk refuses, one after the other, is no
        // release but a way to keep the window busy: the walk ends there, failed, as it would
        // once it had refused them all.
        if (++refusedInARow >= kRefusedNamesInARow) {
            outcome = false;
            break;
        }
    }
    m_fetchedAhead.reset();
    passBarrier();
    return outcome;
}
