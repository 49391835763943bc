// FTP over libcurl: one logged-in control connection for the whole run, SIZE and RETR with
// progress events, run on a transfer thread while the calling thread keeps the window answering.
#pragma once

#include "compat/qt_compat.h"
#include "io/exception.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class FtpError : public Exception {
public:
    using Exception::Exception;
};

// A download that went past the size the caller allowed; it was stopped there.
class FtpOversizeError : public FtpError {
public:
    using FtpError::FtpError;
};

// Every call waits for the server on the client's own transfer thread while the calling thread
// runs the event pump at least every 10 ms, so nothing here blocks on the server: not the
// connection, the login, the reply after the last data byte, nor the goodbye (QUIT) at a
// disconnect or at destruction, which is cut short after 250 ms. A disconnect asked from inside
// the pump makes the waiting call fail once the pump has returned to it.
class FtpClient : public QObject {
    Q_OBJECT
public:
    explicit FtpClient(QObject* parent = nullptr);
    ~FtpClient() override;

    // The decrypted settings, as bytes. The host may carry ":port" (21 otherwise).
    void setHost(const QByteArray& host);
    void setPassword(const QByteArray& password);
    void setUsername(const QByteArray& user);

    // Connects (120 s connection time-out) and logs in. Throws FtpError; the message never holds
    // the credentials. A disconnect() while it waits breaks the attempt off (it then throws).
    void connectAndLogin();
    // Logged in and not disconnected since.
    bool connected() const;
    // A connectAndLogin() is waiting (for the connection, the greeting or the login).
    bool connecting() const;
    // The numeric address and the port of the server the last login reached ("" and 0 before
    // one); further connections to the same server go there, with no name lookup of their own.
    std::string serverAddress() const;
    std::uint16_t serverPort() const;

    // SIZE of a server path relative to the login folder: the number on a 213 reply, -1 on any
    // other reply. Throws FtpError when the connection fails.
    qint32 Size(const QString& serverPath);

    // Sees each piece of a download as it is written to the local file, in order. It runs on the
    // transfer thread while Get waits, so it must not touch widgets; what it leaves behind is
    // the caller's to read once Get has returned or thrown, and it is never called after that.
    using DataObserver = std::function<void(QByteArrayView bytes)>;

    // RETR of a server path into `localPath`, from byte 0, in image type; an existing file there
    // is removed first, never written into (it may share its data with an installed file). Emits
    // workBegin / work / workEnd. A data connection from another address than the server's is
    // refused, and the transfer tried once more over a fresh login. Throws FtpError when the
    // server refuses the file, the connection fails, the local file cannot be created, the
    // second try meets another such data connection too (the client is logged in again
    // afterwards), or disconnect() was called meanwhile; FtpOversizeError when
    // more than `maxBytes` arrive (-1: no limit): the transfer stops there and the file holds
    // at most `maxBytes` bytes.
    void Get(const QString& serverPath, const QString& localPath, qint64 maxBytes = -1,
        const DataObserver& observer = {});

    // Closes the control connection, also one being set up. Safe to call from inside an event
    // handled during a wait: the waiting call then fails cleanly once control returns to it.
    // Never waits for the server: the goodbye goes on on the transfer thread.
    void disconnect();

    // What runs while a call waits (at least every 10 ms, on the calling thread). Default:
    // QCoreApplication::processEvents().
    void setEventPump(std::function<void()> pump);

signals:
    // A transfer begins; workCountMax is the announced total in bytes, 0 when none is announced.
    void workBegin(qint64 workCountMax);
    // Bytes received so far in this transfer.
    void work(qint64 workCount);
    void workEnd();

private:
    struct Data;
    std::unique_ptr<Data> d;
};
