// The state of one run and all the logic of the pass: start (FormCreate, FormShow), the close
// question, and the timed pass (Timer1Timer ... DownloadFiles), talking to the window only
// through UpdateView.
#pragma once

#include "io/file_list.h"
#include "io/ftp_client.h"
#include "io/version_table.h"
#include "update/update_config.h"
#include "update/update_view.h"

#include <QByteArray>
#include <QDate>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

// The four connection settings as built into the program (or handed in by tests).
struct ConnectionSettings {
    QByteArray EncryptedFtpHost;
    QByteArray EncryptedFtpPassword;
    QByteArray EncryptedFtpUser;
    QByteArray SettingsCipherKey;
};

// The OS services the run uses, replaceable by tests. Defaults call platform/.
struct SessionServices {
    std::function<bool()> isOnline;
    std::function<QString()> tempDir; // ends in '/'
    std::function<quintptr(const QString& title)> findWindow;
    std::function<void(quintptr window)> closeWindow;
    std::function<void(int ms)> sleepMs; // a plain pause: no events handled
    std::function<QDate()> today;
    static SessionServices system();
};

class UpdateSession {
public:
    UpdateSession(UpdateView& view, SessionServices services = SessionServices::system());
    ~UpdateSession();

    // --- start and ways out (window life cycle) ---
    // FFinished := false; FShowErrors := true; the three settings decrypted, in order.
    void FormCreate(const ConnectionSettings& settings);
    // The show step; `appPath` is the program folder (a '/' is appended when missing).
    void FormShow(const QString& appPath);
    // true: the update goes on; false: the user declined and the program is to end.
    bool CloseRunningApp(const QString& caption);
    // Every request to close the window: true allows closing.
    bool FormCloseQuery();
    // Requests the program's end; when the pass is running, the end comes once it has returned.
    void requestEnd();
    // The last step of the show step: open the local table when FDataVer is 0.
    void openLocalTable();

    // --- the pass ---
    void Timer1Timer();
    bool CheckOnline();
    bool ConnectServer();
    bool GetUpdateInfo();
    QString GetTempDir();
    bool DownloadFiles(const QString& ATempDir, const QString& AListFile);
    void FTP_DOWNWorkBegin(qint64 AWorkCountMax);
    void FTP_DOWNWork(qint64 AWorkCount);
    void FTP_DOWNWorkEnd();

    // State of the run (names as the window's fields).
    std::uint8_t FDataVer = 0;
    std::uint32_t FFileSize = 0;
    bool FFinished = false;
    bool FShowErrors = true;
    std::unique_ptr<UpdateConfig> FConfig;
    QString FLocalVer, FServerVer, FServerDate, FExeName, FDatabase, FVerFile, FListFile,
        FServerPath, FAppPath;
    QByteArray FFtpHost, FFtpPassword, FFtpUser;

    FtpClient FTP_DOWN;
    VersionTable ado_Coninfo;
    FileList ado_ReadXml;

    bool passRunning() const { return m_passRunning; }
    bool endRequested() const { return m_endRequested; }

private:
    UpdateView& m_view;
    SessionServices m_services;
    bool m_passRunning = false;
    bool m_endRequested = false;
    // The show step defers an end it requests until it has returned, so that a later box of
    // the same step is not closed by the end arriving inside its modal loop.
    bool m_showRunning = false;
};
