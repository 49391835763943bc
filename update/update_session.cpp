// The start of a run and its ways out: creation, the show step, closing the running
// application, the close question and the program's end.
#include "update/update_session.h"

#include "des/des.h"
#include "io/companion_table.h"
#include "update/work_beside.h"

#include <QDir>
#include <QFileInfo>
#include <QObject>
#include <QScopeGuard>
#include <algorithm>
#include <string_view>

namespace {

std::string_view bytesView(const QByteArray& bytes)
{
    return std::string_view(bytes.constData(), static_cast<size_t>(bytes.size()));
}

QByteArray decryptSetting(const QByteArray& hex, const QByteArray& key)
{
    return QByteArray::fromStdString(DecryptHexText(bytesView(hex), bytesView(key)));
}

} // namespace

UpdateSession::UpdateSession(UpdateView& view, SessionServices services)
    : m_view(view)
    , m_services(std::move(services))
    , m_installBarrier(ado_Coninfo, [this](const QString& folder) {
        if (m_services.syncFolder)
            m_services.syncFolder(folder);
    })
{
    // Waits of the FTP client handle the window's events through the view, so a close request
    // can run nested inside any transfer.
    FTP_DOWN.setEventPump([this] { m_view.handleEvents(EventTurn::NetworkWait); });
    QObject::connect(&FTP_DOWN, &FtpClient::workBegin, &FTP_DOWN, [this](qint64 workCountMax) {
        showProgress({ ProgressEvent::Begin, workCountMax });
    });
    QObject::connect(&FTP_DOWN, &FtpClient::work, &FTP_DOWN, [this](qint64 workCount) {
        showProgress({ ProgressEvent::Work, workCount });
    });
    QObject::connect(&FTP_DOWN, &FtpClient::workEnd, &FTP_DOWN, [this] {
        showProgress({ ProgressEvent::End, 0 });
    });
}

void UpdateSession::showProgress(const ProgressEvent& event)
{
    switch (event.kind) {
    case ProgressEvent::Begin:
        FTP_DOWNWorkBegin(event.value);
        break;
    case ProgressEvent::Work:
        FTP_DOWNWork(event.value);
        break;
    case ProgressEvent::End:
        FTP_DOWNWorkEnd();
        break;
    }
}

UpdateSession::~UpdateSession() = default;

void UpdateSession::FormCreate(const ConnectionSettings& settings)
{
    FFinished = false;
    FShowErrors = true;
    FFtpHost = decryptSetting(settings.EncryptedFtpHost, settings.SettingsCipherKey);
    FFtpPassword = decryptSetting(settings.EncryptedFtpPassword, settings.SettingsCipherKey);
    FFtpUser = decryptSetting(settings.EncryptedFtpUser, settings.SettingsCipherKey);
    m_releaseSignature = ReleaseSignature(settings.UpdatePublicKey);
    m_transferConnections = std::clamp(settings.TransferConnections, 1, 16);
}

void UpdateSession::FormShow(const QString& appPath)
{
    moveState(m_state, RunState::Showing, legalRunMove);

    FAppPath = QDir::fromNativeSeparators(appPath);
    if (!FAppPath.endsWith(QLatin1Char('/')))
        FAppPath += QLatin1Char('/');

    // One run per program folder: a second start while another run holds the folder would share
    // its table and its downloads, so it says so once and ends without touching anything.
    if (const std::optional<MessageId> refusal = lockProgramFolder()) {
        m_view.messageBox(*refusal);
        requestEnd();
        stepReturned(RunState::Armed);
        return;
    }

    const QString iniPath = FAppPath + QStringLiteral("upconfig.ini");
    // A folder of that name is no configuration file either. Without one every value keeps
    // its default: nothing is read, so a folder gives no second box.
    const bool iniMissing = !QFileInfo(iniPath).isFile();
    if (iniMissing) {
        m_view.messageBox(MessageId::ConfigMissing);
        requestEnd();
    }

    ConfigValues values;
    try {
        if (!iniMissing) {
            FConfig = std::make_unique<UpdateConfig>(iniPath);
            FConfig->read(values);
        }
    } catch (const Exception&) {
        m_view.messageBox(MessageId::ConfigUnreadable);
        requestEnd();
    }
    FLocalVer = values.FLocalVer;
    FServerPath = values.FServerPath;
    FVerFile = values.FVerFile;
    FListFile = values.FListFile;
    FExeName = values.FExeName;
    FDatabase = values.FDatabase;
    FDataVer = values.FDataVer;

    if (CloseRunningApp(FExeName)) {
        // An end already requested comes before any tick; not arming the timer then makes
        // sure that no pass can start in the meantime.
        if (m_state == RunState::Showing)
            m_view.armTimer();
    } else {
        requestEnd();
    }

    if (FDataVer == 0)
        openLocalTable();

    stepReturned(RunState::Armed);
}

void UpdateSession::stepReturned(RunState next)
{
    if (m_state == RunState::LeavingShow || m_state == RunState::LeavingPass) {
        moveState(m_state, RunState::Ended, legalRunMove);
        m_view.quitApplication();
        return;
    }
    moveState(m_state, next, legalRunMove);
}

std::optional<MessageId> UpdateSession::lockProgramFolder()
{
    try {
        m_folderLock = m_services.lockFolder(FAppPath);
        if (!m_folderLock)
            return MessageId::FolderInUse;
    } catch (const Exception&) {
        // A missing folder holds no other run either; the missing configuration file says what
        // is wrong with it. A folder there whose lock cannot be taken (no right to write it, a
        // lock file that is a link) would let two runs share it, so the run ends.
        if (QFileInfo(FAppPath).isDir())
            return MessageId::FolderNotLockable;
    }
    return std::nullopt;
}

bool UpdateSession::CloseRunningApp(const QString& caption)
{
    if (caption.isEmpty())
        return true;
    const quintptr window = m_services.findWindow(caption);
    if (window == 0)
        return true;
    const MessageAnswer answer = m_view.messageBox(MessageId::CloseRunningProgram, FExeName);
    if (answer == MessageAnswer::No)
        return false;
    m_services.closeWindow(window);
    return true;
}

bool UpdateSession::FormCloseQuery()
{
    if (FFinished)
        return true;
    const MessageAnswer answer = m_view.messageBox(MessageId::ConfirmLeave);
    if (answer == MessageAnswer::No)
        return false;
    // Errors are silenced before the disconnect, so the transfer that the disconnect breaks
    // (possibly running beneath us) fails without a box.
    FShowErrors = false;
    // A client that is still connecting or logging in counts as connected: the attempt is
    // broken off, so the pass runs out without the login the user left.
    if (FTP_DOWN.connected() || FTP_DOWN.connecting())
        FTP_DOWN.disconnect();
    m_walk.stopTransfers();
    FConfig.reset();
    // The user does not wait for another program's lock on the table: a wait under way (on the
    // thread of a tableWork) ends at once, and that work lets the table go when it returns.
    ado_Coninfo.stopWaiting();
    if (m_table == TableUse::Free)
        leaveTable();
    else
        moveState(m_table, TableUse::BusyLeaving, legalTableMove);
    return true;
}

void UpdateSession::leaveTable()
{
    try {
        m_installBarrier.pass();
    } catch (const Exception&) {
    }
    if (ado_Coninfo.isConnected())
        ado_Coninfo.close();
}

void UpdateSession::workBesideTheWindow(const std::function<void()>& work)
{
    workBeside([this] { m_view.handleEvents(EventTurn::LocalWork); }, work);
}

void UpdateSession::tableWork(const std::function<void()>& work)
{
    moveState(m_table, TableUse::Busy, legalTableMove);
    const auto release = qScopeGuard([this] {
        const bool leave = m_table == TableUse::BusyLeaving;
        moveState(m_table, TableUse::Free, legalTableMove);
        if (leave)
            leaveTable();
    });
    workBesideTheWindow(work);
}

void UpdateSession::requestEnd()
{
    // Running code is never cut short: the pass and the show step call quitApplication
    // themselves once they return.
    switch (m_state) {
    case RunState::Showing:
    case RunState::LeavingShow:
        moveState(m_state, RunState::LeavingShow, legalRunMove);
        return;
    case RunState::Passing:
    case RunState::LeavingPass:
        moveState(m_state, RunState::LeavingPass, legalRunMove);
        return;
    case RunState::Created:
    case RunState::Armed:
    case RunState::Passed:
    case RunState::Ended:
        moveState(m_state, RunState::Ended, legalRunMove);
        m_view.quitApplication();
        return;
    }
}

void UpdateSession::openLocalTable()
{
    // A table that cannot be opened stays closed without a word; the first lookup of the pass
    // reports it. A large table, or one that another program holds locked, is read while the
    // window goes on answering.
    // A Jet or ACE file of the system this one replaces is only read: the table lives in a
    // SQLite companion beside it, made (and seeded from it) here on the first run.
    const QString path = FAppPath + FDatabase;
    tableWork([this, path] {
        try {
            ado_Coninfo.open(versionTableFile(path));
        } catch (const Exception&) {
            // No companion could be made: the table stays closed, as one that cannot be opened.
        }
    });
}
