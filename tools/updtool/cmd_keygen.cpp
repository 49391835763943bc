// updtool keygen: a minisign key pair for signing releases.
#include "command.h"
#include "compat/qt_compat.h"
#include "platform/platform.h"
#include "signing.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Declared ahead of its body because kKeygenCommand takes its address, while the body hands
// kKeygenCommand back to usageError.
int runKeygen(const QStringList& args);

const UpdtoolCommand kKeygenCommand("keygen", "make a key pair for signing releases (minisign)",
    "usage: updtool keygen PUBLIC SECRET [--password-file FILE | --unencrypted]\n"
    "\n"
    "Makes a new Ed25519 key pair in minisign's format: PUBLIC (a minisign.pub: a comment\n"
    "line and the key's base64 line) and SECRET (a minisign.key, readable by its owner only).\n"
    "The stock minisign tool reads both: 'minisign -S -s SECRET -m FILE' signs with it.\n"
    "\n"
    "The secret key is encrypted with a password, as minisign does (scrypt, 1 GiB of memory):\n"
    "asked twice on the terminal, or the first line of FILE with --password-file.\n"
    "--unencrypted stores it in the clear (minisign -W), for automation; anyone who can read\n"
    "SECRET can then sign releases that every updater built with PUBLIC installs.\n"
    "\n"
    "Neither file may exist yet. Prints the public key's base64 line, which\n"
    "'updtool settings --public-key PUBLIC' turns into the updater's -DUpdatePublicKey=...\n"
    "\n"
    "Exit status: 0 on success, 1 when the keys cannot be made or written, 2 on bad usage.\n",
    runKeygen);

// Creates the file with the given mode and writes the text, or throws SigningFailure with a
// message that names the path. On a failed write the partial file is removed before the throw, so
// that a truncated key does not stay behind and block the next run.
void writeNewFile(const QString& path, const std::string& text, QFileDevice::Permissions mode)
{
    QFile file(path);
    if (!qtcompat::openNewFile(file, mode))
        throw SigningFailure {
            QStringLiteral("cannot create %1: %2").arg(path, file.errorString())
        };
    // QFile buffers its writes, so a full disk may show up at flush() and not at write(); both
    // must succeed before the file counts as written.
    if (file.write(text.data(), qint64(text.size())) != qint64(text.size()) || !file.flush()) {
        // The reason is copied first, because close() and remove() can reset the file's error
        // text.
        const QString why = file.errorString();
        file.close();
        file.remove();
        throw SigningFailure { QStringLiteral("cannot write %1: %2").arg(path, why) };
    }
}

// The secret key's file is its owner's alone from its first instant (POSIX: mode 0600; Windows:
// an access list granting this user only, nothing taken from the folder), and is never a file or
// link that was at the name.
void writeSecretFile(const QString& path, const std::string& text)
{
    // PlatformError becomes SigningFailure here, so that runKeygen reports it through the same
    // handler as its other failures and returns 1.
    try {
        platform::createPrivateFile(QDir::toNativeSeparators(path).toStdString(), text);
    } catch (const platform::PlatformError& e) {
        throw SigningFailure { QString::fromStdString(e.what()) };
    }
}

// Usage mistakes return through usageError before anything is generated or written. After that,
// failures travel as SigningFailure or minisign::Error to the two handlers at the end, which print
// one line and return 1.
int runKeygen(const QStringList& args)
{
    QStringList positional;
    QString passwordFile;
    bool unencrypted = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args.at(i);
        if (a == QLatin1String("--unencrypted")) {
            unencrypted = true;
        } else if (a == QLatin1String("--password-file")) {
            if (i + 1 >= args.size())
                return usageError(kKeygenCommand, QStringLiteral("--password-file needs a value"));
            // The index moves past the value, which would otherwise be read again as a positional
            // argument or an option.
            passwordFile = args.at(++i);
        } else if (a.startsWith(QLatin1String("--password-file="))) {
            // 16 is the length of "--password-file=", so "--password-file=pw.txt" leaves "pw.txt".
            passwordFile = a.mid(16);
        } else if (a.startsWith(QLatin1String("--"))) {
            return usageError(kKeygenCommand, QStringLiteral("unknown option %1").arg(a));
        } else {
            positional << a;
        }
    }
    if (positional.size() != 2 || positional.at(0).isEmpty() || positional.at(1).isEmpty())
        return usageError(kKeygenCommand, QStringLiteral("expects PUBLIC and SECRET"));
    if (unencrypted && !passwordFile.isEmpty())
        return usageError(
            kKeygenCommand, QStringLiteral("--unencrypted and --password-file exclude each other"));
    const QString publicPath = positional.at(0);
    const QString secretPath = positional.at(1);
    // Absolute paths are compared so that two spellings of one place match: run in /tmp, "k" and
    // "/tmp/k" both become /tmp/k.
    if (QFileInfo(publicPath).absoluteFilePath() == QFileInfo(secretPath).absoluteFilePath())
        return usageError(kKeygenCommand, QStringLiteral("PUBLIC and SECRET must differ"));

    try {
        for (const QString& path : { publicPath, secretPath }) {
            // exists() follows links and says no for a link whose target is gone, hence the
            // separate isSymLink() test. Both names are checked before the key is made and the
            // password asked.
            if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
                throw SigningFailure {
                    QStringLiteral("%1 exists already; keys are never overwritten").arg(path)
                };
        }
        const minisign::SecretKey key = minisign::SecretKey::generate();
        std::string secretText;
        if (unencrypted) {
            err() << "updtool keygen: warning: the secret key is stored without a password; "
                     "anyone who can read "
                  << secretPath << " can sign releases\n";
            err().flush();
            // std::nullopt selects the unencrypted form; the other branch passes a string.
            secretText = key.fileText(std::nullopt);
        } else {
            // The second argument is true when no password file was given, the case in which the
            // usage text promises to ask twice.
            std::string password = readPassword(passwordFile, passwordFile.isEmpty());
            secretText = key.fileText(password);
            // sodium_memzero is used because a plain memset on a buffer that is not read again may
            // be optimized away.
            sodium_memzero(password.data(), password.size());
        }
        // The secret file goes first: if it cannot be written, no public key is left without its
        // secret half.
        writeSecretFile(secretPath, secretText);
        sodium_memzero(secretText.data(), secretText.size());
        const minisign::PublicKey publicKey = key.publicKey();
        try {
            writeNewFile(publicPath, publicKey.fileText(),
                QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                    | QFileDevice::ReadOther);
        } catch (const SigningFailure&) {
            // The secret file was made by this run a moment ago, so removing it destroys no older
            // key. Without this, a failed public file would leave half a pair, and the next run
            // would refuse the existing name. The exception then goes on to the outer handler.
            QFile::remove(secretPath);
            throw;
        }
        out() << "key id " << QString::fromStdString(minisign::keyIdText(key.keyId()))
              << "\npublic key " << QString::fromStdString(publicKey.base64()) << "\n";
        return 0;
    } catch (const SigningFailure& f) {
        err() << "updtool keygen: " << f.message << "\n";
        return 1;
    } catch (const minisign::Error& e) {
        err() << "updtool keygen: " << e.what() << "\n";
        return 1;
    }
}

} // namespace
