// Key files, passwords and file hashes for updtool's keygen, publish --sign and verify.
#include "signing.h"

#include "platform/platform.h"
#include "sign/sha256.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

// Key files, password files and release files are read here, and each failure of these reads is
// turned into a SigningFailure that carries the path. The key loaders pass small whole files to
// minisign and translate its errors; loadSecretKey calls readPassword only for an encrypted key
// and wipes the texts it held. digestFile reads in pieces instead, so a large file is never held
// in memory.
QByteArray readWholeFile(const QString& path, qint64 maxBytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw SigningFailure { QStringLiteral("cannot read %1: %2").arg(path, file.errorString()) };
    // The limit is tested before readAll, so an oversized file is refused without being loaded.
    if (file.size() > maxBytes)
        throw SigningFailure { QStringLiteral("%1 is too large").arg(path) };
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw SigningFailure { QStringLiteral("cannot read %1: %2").arg(path, file.errorString()) };
    return bytes;
}

std::string readPassword(const QString& passwordFile, bool confirm)
{
    if (!passwordFile.isEmpty()) {
        QByteArray text = readWholeFile(passwordFile, 4096);
        // The first line, as minisign takes a password from its input.
        const qsizetype lf = text.indexOf('\n');
        // No line feed means that the whole file is the password.
        if (lf >= 0)
            text.truncate(lf);
        // A file with CRLF line ends would otherwise add a carriage return to the password:
        // "abc\r\n" has to give "abc".
        if (text.endsWith('\r'))
            text.chop(1);
        std::string password = text.toStdString();
        text.fill('\0');
        if (password.empty())
            throw SigningFailure {
                QStringLiteral("the password file %1 holds no password").arg(passwordFile)
            };
        return password;
    }
    try {
        std::string password = platform::readPasswordFromTerminal("Password: ");
        if (confirm) {
            std::string again = platform::readPasswordFromTerminal("Password (one more time): ");
            const bool same = again == password;
            // Wiped before the result is acted on, so the second entry is cleared on a mismatch
            // too.
            sodium_memzero(again.data(), again.size());
            if (!same)
                throw SigningFailure { QStringLiteral("the passwords do not match") };
        }
        if (password.empty())
            throw SigningFailure { QStringLiteral("an empty password protects nothing; use "
                                                  "--unencrypted to store the key in the clear") };
        return password;
    } catch (const platform::PlatformError& e) {
        throw SigningFailure { QStringLiteral("%1; give the password with --password-file")
                                   .arg(QString::fromUtf8(e.what())) };
    }
}

minisign::PublicKey loadPublicKey(const QString& path)
{
    const QByteArray text = readWholeFile(path, 64 * 1024);
    try {
        return minisign::PublicKey::fromFile(text.toStdString());
    } catch (const minisign::Error& e) {
        throw SigningFailure { QStringLiteral("%1: %2").arg(path, QString::fromUtf8(e.what())) };
    }
}

minisign::SecretKey loadSecretKey(const QString& path, const QString& passwordFile)
{
    QByteArray text = readWholeFile(path, 64 * 1024);
    // The destructor clears the key text on return and on a throw alike. The view below points
    // into this same buffer, so the text must stay intact until the key is built.
    struct Wipe {
        QByteArray& t;
        ~Wipe() { t.fill('\0'); }
    } wipe { text };
    try {
        const std::string_view view(text.constData(), std::size_t(text.size()));
        // An unencrypted key returns here, and a given password file is not even opened.
        if (!minisign::SecretKey::fileIsEncrypted(view))
            return minisign::SecretKey::fromFile(view);
        std::string password = readPassword(passwordFile, false);
        // The return value is built before locals are destroyed, so fromFile still sees the
        // password that this then clears.
        struct WipePassword {
            std::string& p;
            ~WipePassword() { sodium_memzero(p.data(), p.size()); }
        } wipePassword { password };
        return minisign::SecretKey::fromFile(view, password);
    } catch (const minisign::Error& e) {
        throw SigningFailure { QStringLiteral("%1: %2").arg(path, QString::fromUtf8(e.what())) };
    }
}

FileDigest digestFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw SigningFailure { QStringLiteral("cannot read %1: %2").arg(path, file.errorString()) };
    Sha256 hash;
    FileDigest digest;
    // Left uninitialized because only the n bytes that a read delivered are hashed.
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(buffer.data(), buffer.size());
        if (n < 0)
            throw SigningFailure {
                QStringLiteral("cannot read %1: %2").arg(path, file.errorString())
            };
        if (n == 0)
            break;
        hash.update(buffer.constData(), std::size_t(n));
        // Counted from the reads and not asked of the file system, so size and hash describe the
        // same bytes.
        digest.size += n;
    }
    digest.sha256 = QString::fromStdString(hash.hexFinal());
    return digest;
}

std::string defaultTrustedComment(const QString& fileName)
{
    // The name is inserted last, so a "%1" within it stays as it is.
    return QStringLiteral("timestamp:%1\tfile:%2\thashed")
        .arg(QDateTime::currentSecsSinceEpoch())
        .arg(fileName)
        .toStdString();
}
