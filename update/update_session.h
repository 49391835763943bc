// UpdateSession: one run of the updater: the window's life cycle (create, show, the close
// question, the end) and the four steps of the pass (check online, connect, the version file and
// the list), talking to the window only through UpdateView and to the world outside only through
// SessionServices, the FTP client, the local table and upconfig.ini. The file walk of the last
// step is FileWalk's.
//
// Where it lives:
//   update/run_state.h          RunState and TableUse: the state of the run and its moves
//   update/update_session.cpp   FormCreate, FormShow, CloseRunningApp, FormCloseQuery,
//                               requestEnd, openLocalTable, the table's work and its leave
//   update/update_pass.cpp      Timer1Timer, CheckOnline, ConnectServer, GetTempDir,
//                               GetUpdateInfo, FTP_DOWNWorkBegin, FTP_DOWNWork, FTP_DOWNWorkEnd
//   update/file_walk.*          DownloadFiles: the walk over the list, the size test, the
//                               install and the record, and the walk's log lines
//   update/fetch_file.*         one file's transfer (fetchFile)
//   update/transfer_scheduler.* the side connections that fetch files ahead of the walk
//   update/record_need.*        recordNeed: whether a listed record is fetched (versions, names)
//   update/install_barrier.*    when the records of installed files may be committed
//   update/work_beside.*        local work on another thread while the window answers
//   update/system_services.cpp  the real SessionServices
//
// A file's bytes, from the socket to the program folder: FtpClient's transfer thread
// (io/ftp_worker.*) writes them into the temp copy, ATempDir + its name, and shows each piece to
// a Sha256Pipe (its own thread) for a signed release; FileWalk tests the size (and the hash),
// then SessionServices::installFile copies the temp copy over the installed file on workBeside's
// thread (a synced copy renamed over it); the install barrier syncs the folder before the record
// in ado_Coninfo is committed. A file fetched ahead on a side connection takes the same way on
// that connection's threads, and the walk takes it from the temp copy.
//
// Threads and what they own:
//   the window's thread   the window, this session and its state, FConfig, FTP_DOWN (every call;
//                         its waits handle the window's events), ado_Coninfo (lookups, edits)
//   workBeside's thread   one piece of local work at a time while the window's thread waits
//                         for it: an install copy, loading the list (ado_ReadXml), and through
//                         tableWork ado_Coninfo itself (open, Post, the barrier's commit); the
//                         window's thread leaves the table alone meanwhile (TableUse::Busy)
//   FtpClient's thread    the libcurl handles, the temp copy being written, the data observer
//   side connections      with several transfer connections, one thread each
//                         (update/transfer_scheduler.h): its own FtpClient (and that client's
//                         transfer thread), the temp copies of the files it fetches ahead; the
//                         walk takes each when it reaches its record
//   Sha256Pipe's thread   the hash of the download under way
// VersionTable checks in debug builds that its calls come from one thread at a time, the thread
// that made the last one or one it handed the table to through workBeside.
//
// What a leave (FormCloseQuery answered Yes) meets, by RunState: Showing or Passing, the step
// that runs goes on silenced and the end comes when it returns (LeavingShow, LeavingPass);
// otherwise the end comes at once (Ended). In every state the connection, the side connections'
// transfers and upconfig.ini go at once, and the table once no work beside the window holds it
// (TableUse).
#pragma once

#include "io/ftp_client.h"
#include "io/version_table.h"
#include "release/release_signature.h"
#include "update/file_walk.h"
#include "update/install_barrier.h"
#include "update/run_state.h"
#include "update/session_services.h"
#include "update/update_config.h"
#include "update/update_view.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>

// The connection settings as built into the program (or handed in by tests).
struct ConnectionSettings {
    QByteArray EncryptedFtpHost;
    QByteArray EncryptedFtpPassword;
    QByteArray EncryptedFtpUser;
    QByteArray SettingsCipherKey;
    // The minisign public key (the base64 line of a minisign.pub) every release must be signed
    // with; empty: no signatures are asked for.
    QByteArray UpdatePublicKey {};
    // Files in transfer ahead of the walk at once, each on a side connection that logs in with
    // the same settings; 1: none, the walk's own connection fetches each file in turn.
    int TransferConnections = 1;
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
    // The show step (Created -> Showing -> Armed); `appPath` is the program folder (a '/' is
    // appended when missing).
    void FormShow(const QString& appPath);
    // true: the update goes on; false: the user declined and the program is to end.
    bool CloseRunningApp(const QString& caption);
    // Every request to close the window: true allows closing.
    bool FormCloseQuery();
    // Requests the program's end; when the show step or the pass is running, the end comes once
    // it has returned.
    void requestEnd();
    // The last step of the show step: open the local table when FDataVer is 0.
    void openLocalTable();

    // --- the pass ---
    // Timer1's tick: the pass (Armed or Passed -> Passing -> Passed).
    void Timer1Timer();
    bool CheckOnline();
    bool ConnectServer();
    bool GetUpdateInfo();
    QString GetTempDir();
    bool DownloadFiles(const QString& ATempDir, const QString& AListFile)
    {
        return m_walk.DownloadFiles(ATempDir, AListFile);
    }
    void FTP_DOWNWorkBegin(qint64 AWorkCountMax);
    void FTP_DOWNWork(qint64 AWorkCount);
    void FTP_DOWNWorkEnd();

    // --- the state of the run ---
    // An end has been requested (it comes once a running step has returned): the window then
    // closes without the close question.
    bool endRequested() const
    {
        return m_state == RunState::LeavingShow || m_state == RunState::LeavingPass
            || m_state == RunState::Ended;
    }

private:
    friend class FileWalk;

    // Hands a progress event of a transfer to the window (FTP_DOWNWork...).
    void showProgress(const ProgressEvent& event);
    // Takes the program folder's lock for the run: the box that ends the run when another run
    // holds it or it cannot be taken at all, none when the run may go on.
    std::optional<MessageId> lockProgramFolder();
    // The end of the show step or the pass: the end comes now when a leave was confirmed.
    void stepReturned(RunState next);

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
    // Boxes of failures are shown: true until a leave is confirmed.
    bool FShowErrors = true;
    std::unique_ptr<UpdateConfig> FConfig;
    QString FLocalVer, FServerVer, FServerDate, FExeName, FDatabase, FVerFile, FListFile,
        FServerPath, FAppPath;
    QByteArray FFtpHost, FFtpPassword, FFtpUser;
    ReleaseSignature m_releaseSignature;
    // What the verified version file of a signed release names: its folder and its list.
    ReleaseSignature::Binding m_releaseBinding;
    // ConnectionSettings::TransferConnections.
    int m_transferConnections = 1;

    FtpClient FTP_DOWN;
    VersionTable ado_Coninfo;

    UpdateView& m_view;
    SessionServices m_services;
    // The program folder's lock, held from the show step to the end of the run: the table is
    // read at the show step and written by the pass, so no other run may come between.
    std::shared_ptr<void> m_folderLock;
    // This run's folder for downloads inside the private temp folder (GetTempDir).
    QString m_downloadDir;
    RunState m_state = RunState::Created;
    TableUse m_table = TableUse::Free;
    // Between the files installed and their records in ado_Coninfo.
    InstallBarrier m_installBarrier;
    // The file walk of the pass (after the fields it works on).
    FileWalk m_walk { *this };
};
