// FTP over libcurl: one logged-in control connection for the whole run, SIZE and RETR with
// progress events, and waits that keep the window answering.
#pragma once

#include "io/exception.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class FtpError : public Exception {
public:
    using Exception::Exception;
};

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
    // the credentials.
    void connectAndLogin();
    bool connected() const;

    // SIZE of a server path relative to the login folder: the number on a 213 reply, -1 on any
    // other reply. Throws FtpError when the connection fails.
    qint32 Size(const QString& serverPath);

    // RETR of a server path into `localPath`, replacing it, from byte 0, in image type. Emits
    // workBegin / work / workEnd. Throws FtpError when the server refuses the file, the
    // connection fails, the local file cannot be created, or disconnect() was called meanwhile.
    void Get(const QString& serverPath, const QString& localPath);

    // Closes the control connection. Safe to call from inside an event handled during a wait:
    // the waiting call then fails cleanly once control returns to it.
    void disconnect();

    // What runs between network polls (at least every 100 ms while waiting). Default:
    // QCoreApplication::processEvents(). Never called from inside a libcurl callback.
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
