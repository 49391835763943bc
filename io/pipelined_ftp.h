// The FTP client of a side connection: one logged-in control connection, driven on the calling
// thread, that sends a file's SIZE, EPRT and RETR in one write and then reads their replies in
// order. Over a wide-area line a file then costs about two round trips (the three replies, then
// the data and the 226) instead of four, one command after the other. Servers read a control
// connection's commands in order and answer each in turn, so the server sees the same commands
// as from FtpClient; only their timing differs.
//
// Every wait asks `stopped` at least every 20 ms; once it says yes, the waiting call closes the
// connection and throws FtpError. Nothing here waits for the server without that test.
#pragma once

#include "io/ftp_client.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class PipelinedFtp {
public:
    explicit PipelinedFtp(std::function<bool()> stopped);
    // Says goodbye (QUIT) without waiting for the answer and closes the connection.
    ~PipelinedFtp();
    PipelinedFtp(const PipelinedFtp&) = delete;
    PipelinedFtp& operator=(const PipelinedFtp&) = delete;

    // Connects to the numeric `address` at `port` (at most 120 s), logs in with USER and PASS,
    // sets image type and asks FEAT: a server that lists UTF8 gets OPTS UTF8 ON and UTF-8 paths,
    // any other GBK paths, as FtpClient does. Throws FtpError (a refused login, a greeting of
    // 421, a closed connection); the message never holds the credentials.
    void connectAndLogin(const std::string& address, std::uint16_t port, const QByteArray& user,
        const QByteArray& password);
    // Logged in, and no failure has closed the connection since.
    bool connected() const;

    // Progress of one transfer, as FtpClient's signals: begin once the server has said the
    // transfer begins (its 150 or 125 to RETR), work with the bytes received so far, end once
    // the transfer is over (failed or not) if it began.
    struct Progress {
        std::function<void(qint64 workCountMax)> begin;
        std::function<void(qint64 workCount)> work;
        std::function<void()> end;
    };

    // SIZE, EPRT (PORT once a server refused EPRT) and RETR of `serverPath`, relative to the
    // login folder, in one write. `sized` is given the SIZE answer as soon as it is read: the
    // number of a 213 reply, -1 for any other. The data goes into a new file `localPath` (an
    // existing one is removed first, never written into), each piece shown to `observer`. The
    // data connection must come from the server's address; any other is refused and fails the
    // transfer. Throws FtpError when the server refuses the file or ends the transfer with an
    // error (the connection stays logged in), when the connection fails, a data connection
    // comes from elsewhere or none comes within 60 s (then it is closed); FtpOversizeError when
    // more than `maxBytes` arrive (-1: no limit): the file then holds at most `maxBytes` bytes.
    void retrieve(const QString& serverPath, const QString& localPath, qint64 maxBytes,
        const std::function<void(qint32 size)>& sized, const FtpClient::DataObserver& observer,
        const Progress& progress);

    struct Data;

private:
    std::unique_ptr<Data> d;
};
