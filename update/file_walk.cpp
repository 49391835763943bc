// The file update: walk the server's file list, fetch every new or newer file, check its size,
// install it into the program folder and record it in the local version table.
#include "update/file_walk.h"

#include "release/file_names.h"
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

FileWalk::FileWalk(UpdateSession& session)
    : s(session)
{
}

void FileWalk::openTransfers()
{
    if (s.m_transferConnections <= 1 || m_side || !s.FTP_DOWN.connected())
        return;
    m_side = std::make_unique<TransferScheduler>(
        TransferScheduler::Login {
            s.FTP_DOWN.serverAddress(), s.FTP_DOWN.serverPort(), s.FFtpUser, s.FFtpPassword },
        s.m_transferConnections, kBytesAhead);
}

void FileWalk::stopTransfers()
{
    if (m_side)
        m_side->stop();
}

void FileWalk::planAhead(const WalkPlaces& places)
{
    if (s.m_transferConnections <= 1 || !s.FTP_DOWN.connected())
        return;
    const qsizetype current = ado_ReadXml.recordIndex();
    const qsizetype end = std::min(ado_ReadXml.RecordCount(), current + 1 + kPlanAhead);
    for (; m_planned < end; ++m_planned) {
        const qsizetype row = m_planned;
        QString name, key;
        TransferRequest request;
        try {
            name = ado_ReadXml.FieldByName(QStringLiteral("filename"), row).AsString();
            // A name no platform can hold is refused before it is cleaned or looked up.
            if (name.size() > kLongestFileName)
                continue;
            key = QDir::cleanPath(QDir::fromNativeSeparators(name)).toCaseFolded();
            if (row <= current || m_plannedNames.contains(key)) {
                m_plannedNames.insert(key);
                continue;
            }
            const RecordNeed need = recordNeed(
                name, places, [&] { return s.ado_Coninfo.versionOf(name); },
                [&] { return ado_ReadXml.FieldByName(QStringLiteral("ver"), row).AsString(); });
            const qint32 listSize
                = ado_ReadXml.FieldByName(QStringLiteral("filesize"), row).AsInteger();
            if (need != RecordNeed::Fetch || listSize < 0) {
                m_plannedNames.insert(key);
                continue;
            }
            request = { row, places.serverPath + QLatin1Char('/') + name, places.tempDir + name,
                listSize, s.m_releaseSignature.required() };
        } catch (const Exception&) {
            // The walk meets what failed here in its own order.
            if (!key.isEmpty())
                m_plannedNames.insert(key);
            continue;
        }
        openTransfers();
        // Declined: too many bytes ahead (offered again once the walk has taken some), or no side
        // connection left.
        if (!m_side || !m_side->offer(request))
            return;
        m_plannedNames.insert(key);
    }
}

void FileWalk::removeStaleStagingIn(const QString& folder)
{
    if (m_stagingCleared.contains(folder))
        return;
    m_stagingCleared << folder;
    try {
        s.m_services.removeStaleStaging(folder);
    } catch (const Exception&) {
        // What cannot be removed now is tried again by the next run.
    }
}

bool FileWalk::DownloadFiles(const QString& ATempDir, const QString& AListFile)
{
    bool outcome = true;
    m_planned = 0;
    m_plannedNames.clear();
    // The side connections end with the walk, however it ends.
    const auto endTransfers = qScopeGuard([this] { m_side.reset(); });
    // Staging files of an install that was killed part way (the run holds the folder's lock,
    // so no copy of another run is under way here).
    removeStaleStagingIn(QFileInfo(s.FAppPath + QStringLiteral("x")).absolutePath());

    // A list of many records takes a while to verify and read: the window answers meanwhile. No
    // handler of its events touches ado_ReadXml. A signed release's list is verified again and
    // read from the very bytes that verified.
    const QString listCopy = s.GetTempDir() + AListFile;
    s.workBesideTheWindow([this, listCopy] {
        if (s.m_releaseSignature.required())
            ado_ReadXml.loadFromData(
                s.m_releaseSignature.readVerifiedList(listCopy, s.m_releaseBinding), listCopy);
        else
            ado_ReadXml.LoadFromFile(listCopy);
    });
    ado_ReadXml.First();

    s.m_view.appendLog(logLine(LogLineId::UpdateTo, s.FServerVer));
    s.m_view.appendLog(
        logLine(LogLineId::Date, s.m_services.today().toString(QStringLiteral("yyyy-MM-dd"))));
    s.m_view.appendLog(logLine(LogLineId::WalkStart));

    const WalkPlaces places { s.FServerPath, ATempDir, s.FAppPath, s.FDatabase };
    // The records of installed files wait for the barrier that makes those files durable: one
    // before a file starts once the earliest of them has waited long enough, one at the end, and
    // one on the way out when the walk ends with an error.
    s.m_installBarrier.begin();
    const auto passBarrier = [this] { s.tableWork([this] { s.m_installBarrier.pass(); }); };
    const auto passBarrierOnError = qScopeGuard([this] {
        if (std::uncaught_exceptions() == 0)
            return;
        try {
            s.m_installBarrier.pass();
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
            s.m_view.handleEvents(EventTurn::LocalWork);
            turn.start();
        }
        // Outside the per-file handling: a barrier that fails ends the walk, as a record that
        // cannot be stored at the next lookup does.
        if (s.m_installBarrier.due())
            passBarrier();
        planAhead(places);
        // The lookup and the version comparison stand outside the per-file handling: a table
        // that is not open, or a version that cannot be compared, ends the whole walk.
        const QString fileName = ado_ReadXml.FieldByName(QStringLiteral("filename")).AsString();
        bool found = false;
        const RecordNeed need = recordNeed(
            fileName, places,
            [&]() -> std::optional<QString> {
                found = s.ado_Coninfo.Locate(fileName);
                if (!found)
                    return std::nullopt;
                return s.ado_Coninfo.FieldAsString(QStringLiteral("ver"));
            },
            [&] { return ado_ReadXml.FieldByName(QStringLiteral("ver")).AsString(); });
        if (need == RecordNeed::Current) {
            ado_ReadXml.Next();
            continue;
        }
        if (!updateFile(fileName, need, found, places, refusedInARow))
            outcome = false;
        s.m_view.appendLog(logLine(LogLineId::FileEnd));
        ado_ReadXml.Next();
        // A list that names thousands of files the walk refuses, one after the other, is no
        // release but a way to keep the window busy: the walk ends there, failed, as it would
        // once it had refused them all.
        if (++refusedInARow >= kRefusedNamesInARow) {
            outcome = false;
            break;
        }
    }
    passBarrier();
    return outcome;
}

bool FileWalk::updateFile(const QString& fileName, RecordNeed need, bool found,
    const WalkPlaces& places, int& refusedInARow)
{
    UpdateView& view = s.m_view;
    s.FFileSize = 0;
    // A hostile list may hold a name of a million characters: the log shows it cut short.
    const QString shownName = loggedFileName(fileName);
    view.appendLog(logLine(LogLineId::Downloading, shownName));
    const auto fileFailed = [&] {
        view.setProgressPosition(0);
        s.FFileSize = 0;
        view.appendLog(logLine(LogLineId::DownloadFailed, shownName));
        return false;
    };
    // A refused name is that file's failure, before anything is sent or fetched.
    if (need == RecordNeed::Refused)
        return fileFailed();

    const QString tempCopy = places.tempDir + fileName;
    const QString installed = places.appPath + fileName;
    try {
        refusedInARow = -1; // asked of the server: the count starts over after it
        const QString serverPath = places.serverPath + QLatin1Char('/') + fileName;
        // Fetched on a side connection, shown as it goes on: its size first (the bar's maximum),
        // then its progress. A side connection that failed at it leaves it to the walk's own.
        std::optional<TransferResult> side;
        if (m_side)
            side = m_side->take(
                ado_ReadXml.recordIndex(),
                [this] { s.m_view.handleEvents(EventTurn::NetworkWait); },
                [this](qint32 size) { s.FFileSize = static_cast<std::uint32_t>(size); },
                [this](const ProgressEvent& event) { s.showProgress(event); });
        s.FFileSize = static_cast<std::uint32_t>(side ? side->size : s.FTP_DOWN.Size(serverPath));
        Download fetched;
        if (side) {
            fetched = side->download;
        } else {
            // The list's size is what the release promised: the transfer stops once more than
            // that has arrived, so a server cannot fill the temp folder. Where the list's size
            // cannot be read (the file fails after the transfer then), the server's size stands
            // in.
            qint64 promised = s.FFileSize <= std::uint32_t(std::numeric_limits<qint32>::max())
                ? s.FFileSize
                : 0;
            try {
                promised = std::max<qint64>(
                    0, ado_ReadXml.FieldByName(QStringLiteral("filesize")).AsInteger());
            } catch (const Exception&) {
            }
            fetched = fetchFile(
                s.FTP_DOWN, serverPath, tempCopy, promised, s.m_releaseSignature.required());
        }
        const qint64 received = fetched.received;
        view.appendLog(logLine(LogLineId::FileSize, sizeFigure(s.FFileSize)));

        // The size test: the list's size, the server's SIZE answer and the bytes received are
        // one number. A server that sends more or fewer bytes than it announced (and ends with
        // 226 all the same) has delivered a damaged file.
        const qint32 listSize = ado_ReadXml.FieldByName(QStringLiteral("filesize")).AsInteger();
        const bool sizeMatches = listSize >= 0
            && static_cast<std::uint32_t>(listSize) == s.FFileSize && received == listSize;
        // A signed release installs a file only when its SHA-256 is the one its record
        // publishes; a record without one is a damaged file like a wrong size.
        if (!sizeMatches
            || (s.m_releaseSignature.required()
                && !ReleaseSignature::publishedHashMatches(
                    ado_ReadXml, fetched.sha256.toStdString()))) {
            view.appendLog(logLine(LogLineId::Damaged));
            view.appendLog(logLine(LogLineId::NotInstalled));
            return false;
        }
        view.appendLog(logLine(LogLineId::Downloaded));
        view.appendLog(logLine(LogLineId::Installing));
        removeStaleStagingIn(QFileInfo(installed).absolutePath());
        // One step (a synced copy beside the target, renamed over it): a crash or a full disk
        // leaves the old file or the new one; the replaced file's permissions carry over (an
        // executable stays executable). A download that its fetching thread already synced
        // (Download::durable) is not synced again here: the sync left the walk's path for the
        // thread that fetched it. The rename becomes durable at the next install barrier, which
        // syncs the folder. The walk's own connection fetches nothing meanwhile: a transfer of
        // the next file would hold this file's lines and record back for as long as it took,
        // and a leave during it would lose the record.
        s.workBesideTheWindow(
            [install = s.m_services.installFile, tempCopy, installed, durable = fetched.durable] {
                install(tempCopy, installed, durable);
            });
        s.m_installBarrier.installed(installed);
        view.appendLog(logLine(LogLineId::Installed));
        // Only an installed file is recorded: a record for a damaged download would make the
        // next run skip a file that was never installed.
        recordInstalled(fileName, found);
    } catch (const Exception&) {
        return fileFailed();
    }
    return true;
}

void FileWalk::recordInstalled(const QString& fileName, bool found)
{
    VersionTable& table = s.ado_Coninfo;
    if (found) {
        table.Edit();
        table.SetField(
            QStringLiteral("ver"), ado_ReadXml.FieldByName(QStringLiteral("ver")).AsString());
        table.SetField(QStringLiteral("filesize"),
            ado_ReadXml.FieldByName(QStringLiteral("filesize")).AsInteger());
        table.SetField(QStringLiteral("createdate"),
            ado_ReadXml.FieldByName(QStringLiteral("createdate")).AsDateTime());
    } else {
        table.Append();
        table.SetField(QStringLiteral("filename"), fileName);
        table.SetField(QStringLiteral("filesize"),
            ado_ReadXml.FieldByName(QStringLiteral("filesize")).AsInteger());
        table.SetField(
            QStringLiteral("ver"), ado_ReadXml.FieldByName(QStringLiteral("ver")).AsString());
        table.SetField(QStringLiteral("createdate"),
            ado_ReadXml.FieldByName(QStringLiteral("createdate")).AsDateTime());
    }
    // A table that another program holds locked makes Post wait.
    s.tableWork([&table] { table.Post(); });
}
