// TransferScheduler: files fetched ahead of the walk on side connections.
//
// Over the Internet a file's time is its round trips (SIZE, the data connection, RETR, the 226),
// not its bytes. Once the list is read, the walk may hand files it will fetch later to up to N
// further logged-in connections to the same server, each driven by a thread of its own, and take
// each result when it reaches that file's record. Nothing of this is visible: the walk still
// shows a file's lines, its bar and its record in list order when it gets there, and a side
// connection that cannot log in, or fails, only leaves its files to the walk's own connection.
//
// Threads: offer, take, stop and the accessors belong to the walk's thread (the window's). Each
// side connection is a PipelinedFtp created, used and destroyed on its own thread; a signed
// release's file is hashed on one more thread per transfer (Sha256Pipe). The two meet only in
// the shared state below, under its lock.
//
// Bytes go from the side connection's socket to the request's temp copy in the private temp
// folder (its folder made first), never anywhere else; the walk installs them from there.
#pragma once

#include "update/fetch_file.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// One file for a side connection.
struct TransferRequest {
    qsizetype record = -1; // the list's record: the key the walk takes it by
    QString serverPath; // relative to the login folder
    QString tempCopy; // where the download goes
    qint64 promised = 0; // the list's size: the transfer stops once more has arrived
    bool hashed = false; // SHA-256 while it arrives (signed releases)
};

// A transfer a side connection finished.
struct TransferResult {
    qint32 size = -1; // the SIZE answer (-1: not a 213 reply)
    Download download;
};

class TransferScheduler {
public:
    // The server the walk's own connection reached (its numeric address: no name lookup that
    // could hold a side connection's thread) and the login.
    struct Login {
        std::string address;
        std::uint16_t port = 0;
        QByteArray user;
        QByteArray password;
    };

    // Starts `sideConnections` threads, each logging in on its own; none when it is 0 or less.
    // At most `bytesAhead` bytes (the promised sizes) are offered and not yet taken, beyond the
    // one file always allowed.
    TransferScheduler(Login login, int sideConnections, qint64 bytesAhead);
    // stop(), then waits for the threads.
    ~TransferScheduler();
    TransferScheduler(const TransferScheduler&) = delete;
    TransferScheduler& operator=(const TransferScheduler&) = delete;

    // Queues a transfer behind those offered before. false when it is not taken: no side
    // connection is left, the run is stopping, the record is offered already, or the bytes ahead
    // would pass the bound (offer it again once the walk has taken some).
    bool offer(const TransferRequest& request);
    // Offered and not taken yet.
    bool offered(qsizetype record) const;

    // The walk has reached `record`. Not offered, or not begun by any side connection: withdrawn
    // and nullopt, and the walk fetches the file itself. Begun: waits for its end with `pump` run
    // at least every 10 ms, `sized` given the SIZE answer once it is known, and after it
    // `progress` given each of the download's progress events in order (those from before the
    // call first, consecutive Work events of one pause as the last of them). Its result; nullopt
    // when the side connection failed at it (refused, dropped, stopped): its temp copy is removed
    // and the walk fetches the file itself, which shows the failure, if any, as its own
    // connection meets it (the size line and the bar then come again, from there).
    std::optional<TransferResult> take(qsizetype record, const std::function<void()>& pump,
        const std::function<void(qint32 size)>& sized,
        const std::function<void(const ProgressEvent&)>& progress);

    // Breaks off every transfer at once and lets the side connections go (a leave, the walk's
    // end); nothing more is begun. Does not wait.
    void stop();

    // Side connections logged in or logging in (those that failed or were refused are gone).
    int liveConnections() const;
    // Side connections that have logged in so far.
    int loggedIn() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};
