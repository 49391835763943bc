// UpdateSession: the state of one run and all the logic of the pass, talking to the window only
// through UpdateView and to the world outside only through SessionServices, the FTP client, the
// local table and upconfig.ini.
//
// Where the handlers live:
//   update/update_session.cpp   FormCreate, FormShow, CloseRunningApp, FormCloseQuery,
//                               requestEnd, openLocalTable, the accessors
//   update/update_pass.cpp      Timer1Timer, CheckOnline, ConnectServer, GetTempDir,
//                               GetUpdateInfo, FTP_DOWNWorkBegin, FTP_DOWNWork, FTP_DOWNWorkEnd
//   update/download_files.cpp   DownloadFiles
//   update/system_services.cpp  the real SessionServices
#pragma once

#include "io/file_list.h"
#include "io/ftp_client.h"
#include "io/version_table.h"
#include "release/release_signature.h"
#include "update/install_barrier.h"
#include "update/session_services.h"
#include "update/update_config.h"
#include "update/update_view.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The connection settings as built into the program (or handed in by tests).
struct ConnectionSettings {
    QByteArray EncryptedFtpHost;
    QByteArray EncryptedFtpPassword;
    QByteArray EncryptedFtpUser;
    QByteArray SettingsCipherKey;
    // The minisign public key (the base64 line of a minisign.pub) every release must be signed
    // with; empty: no signatures are asked for.
    QByteArray UpdatePublicKey {};
};

class UpdateSession {
public:
    UpdateSession(UpdateView& view, SessionServices services);
    ~UpdateSession();
    UpdateSession(const UpdateSession&) = delete;
    UpdateSession& operator=(const UpdateSession&) = delete;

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

    // --- the state of the run, read-only ---
    std::uint8_t dataVer() const { return FDataVer; }
    std::uint32_t fileSize() const { return FFileSize; }
    bool finished() const { return FFinished; }
    bool showErrors() const { return FShowErrors; }
    // upconfig.ini is open: from the show step until a confirmed leave releases it.
    bool configOpen() const { return FConfig != nullptr; }
    const QString& localVer() const { return FLocalVer; }
    const QString& serverVer() const { return FServerVer; }
    const QString& serverDate() const { return FServerDate; }
    const QString& exeName() const { return FExeName; }
    const QString& database() const { return FDatabase; }
    const QString& verFile() const { return FVerFile; }
    const QString& listFile() const { return FListFile; }
    const QString& serverPath() const { return FServerPath; }
    const QString& appPath() const { return FAppPath; }
    const QByteArray& ftpHost() const { return FFtpHost; }
    const QByteArray& ftpPassword() const { return FFtpPassword; }
    const QByteArray& ftpUser() const { return FFtpUser; }
    const FtpClient& ftp() const { return FTP_DOWN; }
    const VersionTable& localTable() const { return ado_Coninfo; }
    bool passRunning() const { return m_passRunning; }
    bool endRequested() const { return m_endRequested; }

private:
    // Downloads one listed file into `tempCopy`, stopped once more than `promised` bytes arrived
    // (a folder part of its name made in the temp folder first), each piece also shown to
    // `observer`; the bytes received, -1 when the transfer was stopped.
    qint64 download(const QString& serverPath, const QString& tempCopy, qint64 promised,
        const FtpClient::DataObserver& observer);
    // The SHA-256 of one download (signed releases), hashed while it arrives.
    struct Download {
        qint64 received = 0;
        QString sha256;
    };
    Download downloadHashed(const QString& serverPath, const QString& tempCopy, qint64 promised);

    // A progress event of the FTP client, held back while the next file is fetched ahead.
    struct ProgressEvent {
        enum Kind { Begin, Work, End } kind;
        qint64 value;
    };
    // The next listed file fetched while the one before it is installed, so that the network's
    // waits overlap the disk's: what the walk does for it (the size query, the download and its
    // progress events) is done ahead and kept, and the walk takes it from here in its own order.
    struct FetchedAhead {
        qsizetype record = -1;
        QString fileName;
        qint32 size = -1;
        std::exception_ptr sizeFailure; // the size query failed
        Download download;
        std::exception_ptr downloadFailure; // the download failed
        std::vector<ProgressEvent> progress;
    };
    // Small files only: their transfer is short, while the lines of the file being installed and
    // the progress bar wait for it (the bar shows nothing of a transfer fetched ahead).
    static constexpr qint32 kFetchAheadBytes = 64 * 1024;
    // The walk ends, failed, after this many refused names with no file asked of the server
    // between them.
    static constexpr int kRefusedNamesInARow = 1000;
    // How far past the current record a file to fetch ahead is looked for.
    static constexpr qsizetype kLookAhead = 64;
    // Installs one file on another thread and meanwhile fetches the next file ahead.
    void installFetchingAhead(const QString& tempCopy, const QString& installed,
        const QString& fileName, const QString& ATempDir);
    // The record after the current one that the walk will fetch next, when that can be told now.
    std::optional<qsizetype> nextFetchedRecord(const QString& installing) const;
    void fetchAhead(const QString& installing, const QString& ATempDir);
    void showProgress(const ProgressEvent& event);

    // Takes the program folder's lock for the run: the box that ends the run when another run
    // holds it or it cannot be taken at all, empty when the run may go on.
    QString lockProgramFolder();
    // Removes, once a pass, the staging files a killed install left in `folder`.
    void removeStaleStagingIn(const QString& folder);

    // The failure guard's box of GetUpdateInfo, shown only while FShowErrors holds.
    void reportUpdateInfoFailed();
    // Long local work, run beside the window's thread while that thread handles the window's
    // events (a close request included), the way network waits do. `work` must not touch what
    // those events may change: the window, FConfig, FTP_DOWN, ado_Coninfo.
    void workBesideTheWindow(const std::function<void()>& work);
    // The same for work on ado_Coninfo (and the install barrier): a leave confirmed meanwhile
    // lets the table go only once the work has returned.
    void tableWork(const std::function<void()>& work);
    // What a confirmed leave does to the table: the files installed so far keep their records
    // where their folders can be synced first (no wait for another program's lock), then the
    // connection is closed.
    void leaveTable();
    // Downloads the signature of a server file beside its local copy (signed releases only); a
    // missing one fails like the file's own download.
    void fetchSignature(const QString& serverPath, const QString& localCopy);

    // State of the run (names as the window's fields).
    std::uint8_t FDataVer = 0;
    std::uint32_t FFileSize = 0;
    bool FFinished = false;
    bool FShowErrors = true;
    std::unique_ptr<UpdateConfig> FConfig;
    QString FLocalVer, FServerVer, FServerDate, FExeName, FDatabase, FVerFile, FListFile,
        FServerPath, FAppPath;
    QByteArray FFtpHost, FFtpPassword, FFtpUser;
    ReleaseSignature m_releaseSignature;
    // What the verified version file of a signed release names: its folder and its list.
    ReleaseSignature::Binding m_releaseBinding;

    FtpClient FTP_DOWN;
    VersionTable ado_Coninfo;
    FileList ado_ReadXml;

    UpdateView& m_view;
    SessionServices m_services;
    // The program folder's lock, held from the show step to the end of the run: the table is
    // read at the show step and written by the pass, so no other run may come between.
    std::shared_ptr<void> m_folderLock;
    // This run's folder for downloads inside the private temp folder (GetTempDir).
    QString m_downloadDir;
    // Folders whose stale staging files this pass has removed already.
    QStringList m_stagingCleared;
    bool m_passRunning = false;
    bool m_endRequested = false;
    // The show step defers an end it requests until it has returned, so that a later box of
    // the same step is not closed by the end arriving inside its modal loop.
    bool m_showRunning = false;
    // Between the files installed and their records in ado_Coninfo.
    InstallBarrier m_installBarrier;
    // The file fetched ahead, until the walk reaches its record.
    std::optional<FetchedAhead> m_fetchedAhead;
    // While set, the FTP client's progress events go here instead of to the window.
    std::vector<ProgressEvent>* m_heldProgress = nullptr;
    // ado_Coninfo is in use on another thread (tableWork), and a leave waits for it to let it go.
    bool m_tableBusy = false;
    bool m_tableLeavePending = false;
};
