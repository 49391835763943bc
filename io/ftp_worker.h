// The FTP client's transfer thread: it owns the libcurl handles and runs one job at a time, so
// that no wait on the server (connect, login, the reply after the last data byte, the goodbye)
// ever blocks the thread that handles the window. Its queue is its own rather than a
// SerialExecutor's: abort() must find the running job under the lock that guards the connection's
// sockets, and stop() may leave the thread behind, detached, when the server's goodbye hangs.
#pragma once

#include "compat/qt_compat.h"

#include <QByteArray>
#include <QList>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

class QFile;

// One command sent on the control connection and the reply lines that came back to it. Only the
// verb is kept, so nothing here can hold the password.
struct FtpExchange {
    QByteArray verb;
    QList<QByteArray> lines;
    int code() const;
};

// One piece of work for the transfer thread. The submitting thread fills in the request, hands
// the job over and reads the results once `done` is set (FtpWorker::waitFor says so).
struct FtpJob {
    enum class Kind {
        Connect, // new handles, then the request (the login happens on the way)
        Request, // one request on the logged-in handle
        Release, // closes the connection (QUIT) and frees the handles
        Quit, // Release, then the thread ends
    };
    Kind kind = Kind::Request;

    // Connect and Request.
    QByteArray url;
    bool noBody = true;
    QList<QByteArray> quote; // commands sent before the transfer ("*" prefix: failure allowed)
    QByteArray user, password; // Connect only

    // Where the body goes (Request with a body). output and observer are guarded by sinkLock:
    // the submitting thread clears them when it gives up on the job, and the transfer thread
    // never touches them after that.
    bool wantsBody = false;
    std::mutex sinkLock;
    QFile* output = nullptr;
    std::function<void(QByteArrayView)> observer;
    qint64 maxBytes = -1;

    // Live state, read by the submitting thread while it waits.
    std::atomic<qint64> received { 0 };
    std::atomic<bool> dataStarted { false };
    std::atomic<bool> abort { false };

    // Results, valid once done (which the worker's lock guards).
    bool done = false;
    CURLcode result = CURLE_OK;
    long responseCode = 0;
    std::vector<FtpExchange> exchanges;
    bool writeFailed = false;
    bool exceeded = false; // more than maxBytes arrived
    bool foreignPeer = false; // a data connection came from another address than the server's
    bool aborted = false;
    std::string serverAddress; // the server's numeric address and port (Connect)
    long serverPort = 0;

    // Transfer thread only.
    QByteArray pending; // received data not yet written to output
    QByteArray partialLine;
};

class FtpWorker {
public:
    // A started thread; shared by the client and the thread itself, so a thread that has to be
    // left behind at the end still finds its state.
    static std::shared_ptr<FtpWorker> start();
    ~FtpWorker();

    void submit(std::shared_ptr<FtpJob> job);
    // Waits at most `timeout` for the job to end; true when it has.
    bool waitFor(const FtpJob& job, std::chrono::milliseconds timeout);
    // Breaks the job off: the transfer thread stops at its next turn, and every socket of the
    // connection is shut down so that a wait inside libcurl ends too.
    void abort(FtpJob& job);
    // Gives up on a job: its output and observer are never touched again once this returns.
    static void abandon(FtpJob& job);
    // A goodbye (QUIT) that the server has not answered within kGoodbye is cut short by shutting
    // the connection down. The waiting thread calls this between its turns.
    void cutShortOverdueGoodbye();
    // Asks the thread to say goodbye and end; waits for it up to `limit`, cutting the goodbye
    // short on the way. A thread that has not ended by then is left to end on its own.
    static void stop(std::shared_ptr<FtpWorker> worker, std::chrono::milliseconds limit);

    static constexpr std::chrono::milliseconds kGoodbye { 250 };

private:
    FtpWorker() = default;
    void loop();
    void execute(FtpJob& job);
    void createHandles(FtpJob& job);
    void releaseHandles();
    void perform(FtpJob& job);
    bool writePending(FtpJob& job);
    void shutdownSocketsLocked();

    static size_t onWrite(char* ptr, size_t size, size_t count, void* user);
    static int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user);
    static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    static int onSocketOptions(void* user, curl_socket_t socket, curlsocktype purpose);
    static int onCloseSocket(void* user, curl_socket_t socket);

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::shared_ptr<FtpJob>> m_queue;
    std::shared_ptr<FtpJob> m_current; // guarded by m_lock
    // When the goodbye of the connection began; unset while none is under way.
    std::optional<std::chrono::steady_clock::time_point> m_goodbyeSince;
    std::set<curl_socket_t> m_sockets; // open sockets of the connection, guarded by m_lock
    CURLM* m_wakeable = nullptr; // the multi handle while it may be woken, guarded by m_lock
    std::thread m_thread;

    // Transfer thread only.
    CURLM* m_multi = nullptr;
    CURL* m_easy = nullptr;
    FtpJob* m_job = nullptr; // the job running, for the callbacks
};
