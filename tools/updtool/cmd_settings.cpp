// updtool settings: the CMake arguments that compile a deployment's connection settings in.
#include "command.h"
#include "raw_options.h"

#include "signing.h"

#include "des/des_encrypt.h"

namespace {

// Declared early because kSettingsCommand stores its address and the body refers to
// kSettingsCommand.
int runSettings(const QStringList& args);

const UpdtoolCommand kSettingsCommand("settings",
    "print the CMake -D arguments for the connection settings",
    "usage: updtool settings --host HOST --user USER --password PASSWORD --key KEY\n"
    "                        [--public-key PUBLIC]\n"
    "\n"
    "Encrypts HOST (host or host:port), USER and PASSWORD under KEY as 'updtool encrypt' does\n"
    "and prints, on one line, the four CMake arguments that build them into the updater:\n"
    "  -DEncryptedFtpHost=HEX -DEncryptedFtpPassword=HEX -DEncryptedFtpUser=HEX\n"
    "  -DSettingsCipherKey=KEY\n"
    "KEY is quoted for a POSIX shell where it needs it. Only its first 8 bytes take effect.\n"
    "HOST and USER must not be empty. KEY must not hold '\"', '\\' or control characters, which\n"
    "would not reach the compiled-in text unchanged.\n"
    "\n"
    "With --public-key, PUBLIC is a minisign public key file (from 'updtool keygen' or\n"
    "'minisign -G') and a fifth argument follows: -DUpdatePublicKey=BASE64, the key releases\n"
    "must be signed with: an updater built with it installs only releases that verify (see\n"
    "README, \"Signing releases\").\n"
    "\n"
    "Exit status: 0 on success, 1 when PUBLIC is not a readable public key, 2 on bad usage.\n",
    runSettings);

// Single quotes keep everything but a single quote, which is closed, escaped and reopened.
std::string shellQuoted(const std::string& text)
{
    // Text made up wholly of these characters means the same to a POSIX shell with or without
    // quotes. Empty text does not count as plain and comes out as two quotes, so that it remains
    // visible as a value.
    const bool plain = !text.empty()
        && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                  "0123456789_@%+=:,./-")
            == std::string::npos;
    if (plain)
        return text;
    std::string quoted = "'";
    for (const char ch : text) {
        // A single quote cannot be escaped inside single quotes, so the quoted part ends, an
        // escaped quote follows and a new part begins: it's becomes 'it'\''s'.
        if (ch == '\'')
            quoted += "'\\''";
        else
            quoted += ch;
    }
    return quoted + "'";
}

// The parameter is unnamed because the values are taken from rawArgs(), and remain std::string
// bytes up to the encryption. The checks come first and the output last, so a failed run prints no
// partial line of arguments.
int runSettings(const QStringList&)
{
    const RawOptions options
        = parseRawOptions(rawArgs(), { "--host", "--user", "--password", "--key", "--public-key" });
    if (!options.error.isEmpty())
        return usageError(kSettingsCommand, options.error);
    for (const char* name : { "--host", "--user", "--password", "--key" }) {
        // This tests for presence, not content: an option given with an empty value passes, and
        // the test further down refuses that for HOST and USER alone.
        if (options.values.count(name) == 0)
            return usageError(kSettingsCommand, QStringLiteral("%1 is missing").arg(name));
    }
    if (!options.positional.empty())
        return usageError(kSettingsCommand, QStringLiteral("takes no arguments besides options"));

    const std::string& host = options.values.at("--host");
    const std::string& user = options.values.at("--user");
    const std::string& password = options.values.at("--password");
    const std::string& key = options.values.at("--key");
    if (host.empty() || user.empty())
        return usageError(kSettingsCommand, QStringLiteral("HOST and USER must not be empty"));
    for (const char ch : key) {
        // Where char is signed, a byte such as 0xE9 is negative and would fall below 0x20; the
        // cast keeps bytes from 0x80 up from being refused as control characters.
        const auto byte = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\' || byte < 0x20 || byte == 0x7F)
            return usageError(kSettingsCommand,
                QStringLiteral("KEY holds a character that cannot be compiled in"));
    }

    // Stays empty without --public-key. Otherwise it brings its own leading blank, so it can be
    // appended to the line in either case.
    std::string publicKeyArgument;
    if (options.values.count("--public-key") != 0) {
        // The key file is loaded before anything is printed, so an unreadable one gives status 1
        // and an empty standard output.
        try {
            // Base64 consists of letters, digits, '+', '/' and '=', which shellQuoted() counts as
            // plain, so the value is added without quoting.
            publicKeyArgument = " -DUpdatePublicKey="
                + loadPublicKey(QString::fromLocal8Bit(
                                    QByteArray::fromStdString(options.values.at("--public-key"))))
                      .base64();
        } catch (const SigningFailure& f) {
            err() << "updtool settings: " << f.message << "\n";
            return 1;
        }
    }

    // The line goes out in one write, ended by a line break. The key alone passes through
    // shellQuoted(), because it is free text, while the three encrypted values are hex digits.
    writeRawStdout("-DEncryptedFtpHost=" + EncryptHexText(host, key) + " -DEncryptedFtpPassword="
        + EncryptHexText(password, key) + " -DEncryptedFtpUser=" + EncryptHexText(user, key)
        + " -DSettingsCipherKey=" + shellQuoted(key) + publicKeyArgument + "\n");
    return 0;
}

} // namespace
