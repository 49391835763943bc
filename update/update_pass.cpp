// The timed pass: network check, connection and login, the server's version file and the
// version comparison, the file list, and the progress handlers of the FTP client.
#include "io/profile_file.h"
#include "release/version_compare.h"
#include "update/update_session.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <limits>

namespace {

// Caps on the two files the pass reads whole. The version file holds two short values (the
// profile reader takes no value past 2,047 bytes). The list holds one record of about 150 bytes
// a file: 256 MiB is some 1,700,000 files, room for the 1,000,000-file releases we measure with
// full names, and still a list the reader holds in memory. A server that sends more cannot fill
// the temp folder.
constexpr qint64 kVersionFileMaxBytes = 64 * 1024;
constexpr qint64 kListMaxBytes = 256 * 1024 * 1024;

} // namespace

void UpdateSession::Timer1Timer()
{
    switch (m_state) {
    case RunState::Armed:
    case RunState::Passed:
        break;
    case RunState::Showing:
    case RunState::LeavingShow:
        // A tick handled while the show step still reads the table comes again once it is done.
        m_view.armTimer();
        return;
    case RunState::Created:
    case RunState::Passing:
    case RunState::LeavingPass:
    case RunState::Ended:
        // Timer1 is one-shot, so the pass runs once; a tick nested in the pass's own event
        // handling must not start it again, nor one that comes after the end.
        return;
    }
    moveState(m_state, RunState::Passing, legalRunMove);
    try {
        [this] {
            if (!CheckOnline())
                return;
            m_services.sleepMs(200);
            m_view.enableStep(StepLine::Online);
            m_view.handleEvents(EventTurn::Step);

            if (!ConnectServer())
                return;
            m_services.sleepMs(200);
            m_view.enableStep(StepLine::ConnFtp);
            m_view.handleEvents(EventTurn::Step);

            if (!GetUpdateInfo())
                return;
            m_services.sleepMs(200);
            m_view.enableStep(StepLine::DWVerFile);
            m_view.handleEvents(EventTurn::Step);
        }();
    } catch (...) {
        moveState(m_state, m_state == RunState::LeavingPass ? RunState::Ended : RunState::Passed,
            legalRunMove);
        throw;
    }
    // A leave confirmed while the pass ran ends the program only now that it has returned.
    stepReturned(RunState::Passed);
}

bool UpdateSession::CheckOnline()
{
    bool online = false;
    try {
        online = m_services.isOnline();
    } catch (const Exception&) {
        // A system that cannot say counts as not connected.
        online = false;
    }
    if (online)
        return true;
    if (FShowErrors)
        m_view.messageBox(MessageId::Offline);
    return false;
}

bool UpdateSession::ConnectServer()
{
    FTP_DOWN.setHost(FFtpHost);
    FTP_DOWN.setPassword(FFtpPassword);
    FTP_DOWN.setUsername(FFtpUser);
    // After a confirmed leave the disconnected client stays disconnected: the user asked to go,
    // so no new connection is opened for a pass that is only running out.
    if (!endRequested() && FShowErrors) {
        try {
            FTP_DOWN.connectAndLogin();
            return FTP_DOWN.connected();
        } catch (const Exception&) {
            // reported below, like a connection never tried
        }
    }
    if (FShowErrors)
        m_view.messageBox(MessageId::ServerUnreachable);
    return false;
}

QString UpdateSession::GetTempDir()
{
    // The downloads of this program folder go to a folder of their own in the private temp
    // folder, so runs that update other program folders at the same time never share a file;
    // the program folder's lock keeps other runs of this one out. The next run replaces them.
    if (m_downloadDir.isEmpty()) {
        const QByteArray tag
            = QCryptographicHash::hash(FAppPath.toUtf8(), QCryptographicHash::Sha256)
                  .toHex()
                  .left(16);
        m_downloadDir = QStringLiteral("program-") + QString::fromLatin1(tag) + QLatin1Char('/');
    }
    QString dir = m_services.tempDir() + m_downloadDir;
    if (!QDir().mkpath(dir))
        throw Exception("cannot create the download folder " + dir.toStdString());
    return dir;
}

bool UpdateSession::GetUpdateInfo()
{
    bool result = false;
    // Side connections opened for the walk end with this step, however it ends.
    const auto endTransfers = qScopeGuard([this] { m_walk.endTransfers(); });
    const QString verServerPath = FServerPath + QLatin1Char('/') + FVerFile;
    const QString listServerPath = FServerPath + QLatin1Char('/') + FListFile;
    try {
        // Inside the guard: a temp folder that cannot be had safely is a failure of this step.
        const QString tempDir = GetTempDir();
        const QString verCopy = tempDir + FVerFile;
        const QString listCopy = tempDir + FListFile;
        // Filever and FileXML may name a subfolder: it is made inside the temp folder, as for a
        // listed name with a folder part.
        for (const QString& copy : { verCopy, listCopy }) {
            const QString folder = QFileInfo(copy).absolutePath();
            if (!QDir().mkpath(folder))
                throw Exception("cannot create " + folder.toStdString());
        }

        FTP_DOWN.Get(verServerPath, verCopy, kVersionFileMaxBytes);
        if (m_releaseSignature.required())
            fetchSignature(verServerPath, verCopy);
        m_services.sleepMs(500);
        m_view.handleEvents(EventTurn::Step);
        if (!QFileInfo::exists(verCopy))
            return result;

        {
            // A signed release's version file is read from the very bytes that verified; one
            // that does not verify fails this step before anything of it is read.
            const ProfileFile versionFile = m_releaseSignature.required()
                ? ProfileFile::fromData(m_releaseSignature.readVerified(verCopy))
                : ProfileFile(verCopy);
            // It must also be this folder's version file, and name the list that goes with it:
            // each file of another release verifies as well as those of this one.
            if (m_releaseSignature.required())
                m_releaseBinding = ReleaseSignature::bindingOf(versionFile, FServerPath);
            FServerVer = versionFile.readString(
                QStringLiteral("COMM"), QStringLiteral("VER"), QStringLiteral("1.0"));
            FServerDate
                = versionFile.readString(QStringLiteral("COMM"), QStringLiteral("LastUpdate"),
                    m_services.today().toString(QStringLiteral("yyyy-MM-dd")));
        }
        // A copy of the version file in the program folder is stale by definition; whether it
        // could be removed does not matter to the pass.
        QFile::remove(FAppPath + FVerFile);

        if (!IsNewVersion(FLocalVer, FServerVer)) {
            m_view.messageBox(MessageId::AlreadyCurrent);
            FFinished = true;
            return false;
        }
        result = true;
        // The side connections, if any, log in while the list comes; they end with this step.
        m_walk.openTransfers();
        m_view.enableStep(StepLine::DWVerFile);
        m_view.repaintNow();

        FTP_DOWN.Get(listServerPath, listCopy, kListMaxBytes);
        if (m_releaseSignature.required()) {
            // A list that does not verify, or is not the one the version file names, fails
            // here, as its download failing would; the walk checks it again and reads it from
            // the bytes that were checked.
            fetchSignature(listServerPath, listCopy);
            if (QFileInfo::exists(listCopy))
                workBesideTheWindow([this, listCopy] {
                    m_releaseSignature.readVerifiedList(listCopy, m_releaseBinding);
                });
        }
        m_view.enableStep(StepLine::DOWFile);
        m_view.repaintNow();
        m_services.sleepMs(1000);
        if (!QFileInfo::exists(listCopy))
            return result;

        m_view.showLogArea();
        m_view.repaintNow();
        m_view.handleEvents(EventTurn::Step);

        if (DownloadFiles(tempDir, FListFile)) {
            m_view.markFinished();
            FFinished = true;
            // After a confirmed leave the configuration is gone: nothing may be written then,
            // and the write-back fails like a refused write.
            if (FConfig)
                FConfig->writeBack(FServerVer, FServerDate, m_services.writeMachineRecord);
            else
                reportUpdateInfoFailed();
        }
    } catch (const Exception&) {
        reportUpdateInfoFailed();
    }
    return result;
}

void UpdateSession::fetchSignature(const QString& serverPath, const QString& localCopy)
{
    FTP_DOWN.Get(ReleaseSignature::signaturePath(serverPath),
        ReleaseSignature::signaturePath(localCopy), ReleaseSignature::kMaxSignatureBytes);
}

void UpdateSession::reportUpdateInfoFailed()
{
    if (FShowErrors)
        m_view.messageBox(MessageId::UpdateInfoFailed);
}

void UpdateSession::FTP_DOWNWorkBegin(qint64 AWorkCountMax)
{
    if (AWorkCountMax > 0) {
        const qint64 top = std::numeric_limits<quint32>::max();
        m_view.setProgressMaximum(quint32(AWorkCountMax > top ? top : AWorkCountMax));
    } else {
        m_view.setProgressMaximum(FFileSize);
    }
}

void UpdateSession::FTP_DOWNWork(qint64 AWorkCount)
{
    m_view.setProgressPosition(AWorkCount);
}

void UpdateSession::FTP_DOWNWorkEnd()
{
    m_view.setProgressPosition(0);
}
