// Tests of updtool encrypt, decrypt and settings, end to end through the built program.
#include "des/des.h"
#include "fixtures/updtool_run.h"

#include <QProcess>
#include <QTest>

namespace {

// Runs the encrypt, decrypt and settings commands as separate processes and checks them against
// DecryptHexText, the decryption the updater uses. Text goes through encrypt and back through
// decrypt, while damaged hex must give the same result in the tool as in the library. The settings
// line is split by a real shell before its values are decrypted, which tests its quoting as well
// as its encryption. The remaining cases check that wrong command lines exit with 2, print nothing
// on standard output and do not repeat the password.
UpdtoolRun updtool(const QList<QByteArray>& args)
{
    return runUpdtool(localArgs(args));
}

// The words a POSIX shell makes of a line.
QList<QByteArray> shellWords(const QByteArray& line)
{
    // The line is put into the script as it stands, so the shell itself removes the quotes and
    // escapes. Each resulting word is printed with a NUL after it, a byte no shell word can hold,
    // so blanks and newlines inside a word survive the split.
    QProcess shell;
    shell.start(QStringLiteral("/bin/sh"),
        { QStringLiteral("-c"),
            QStringLiteral("for w in %1; do printf '%s\\0' \"$w\"; done")
                .arg(QString::fromUtf8(line)) });
    // Also reached when the shell cannot be started. The function returns a value and so cannot
    // use QVERIFY; it ends the whole run instead.
    if (!shell.waitForFinished(60000))
        qFatal("sh did not finish");
    QList<QByteArray> words = shell.readAllStandardOutput().split('\0');
    words.removeLast(); // after the last terminator
    return words;
}

// DES works on blocks of 8 bytes, each written as 16 digits. Empty text and lower-case digits are
// refused, so a caller that expects an empty value must skip this check.
bool isUpperHexBlocks(const QByteArray& hex)
{
    if (hex.isEmpty() || hex.size() % 16 != 0)
        return false;
    for (const char c : hex) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

} // namespace

class TestUpdtoolCrypto : public QObject {
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void decryptIsWhatTheUpdaterDecrypts_data();
    void decryptIsWhatTheUpdaterDecrypts();
    void settingsFeedBackThroughDecrypt_data();
    void settingsFeedBackThroughDecrypt();
    void settingsRefusesUncompilableKeys_data();
    void settingsRefusesUncompilableKeys();
    void badUsage_data();
    void badUsage();
    void helpOnEachCommand_data();
    void helpOnEachCommand();
};

// The third column picks one of two spellings, `--key KEY` as two arguments or `--key=KEY` as one;
// the test builds the command from it.
void TestUpdtoolCrypto::roundTrip_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("keyOption"); // how the key is passed
    QTest::newRow("demo host") << QByteArray("KarvoUpdKey") << QByteArray("127.0.0.1:2121")
                               << QByteArray("--key");
    QTest::newRow("--key=KEY") << QByteArray("KarvoUpdKey") << QByteArray("update2024")
                               << QByteArray("--key=");
    // A length that is a whole number of blocks: 16 bytes must give 32 digits, with no extra block
    // of padding.
    QTest::newRow("exactly 16 bytes")
        << QByteArray("k") << QByteArray("0123456789abcdef") << QByteArray("--key");
    // 33 bytes, one more than four blocks, so the result has five blocks, or 80 digits.
    QTest::newRow("longer than two blocks")
        << QByteArray("a key") << QByteArray("ftp.example.com.cn:2121 with more")
        << QByteArray("--key");
    // Lengths count UTF-8 bytes, not characters: the five characters of the text are 15 bytes,
    // which fill two blocks.
    QTest::newRow("Chinese UTF-8 text and key")
        << QByteArray("更新密钥") << QByteArray("更新服务器") << QByteArray("--key");
    // An empty key is a valid value as long as the option is given; leaving the option out is an
    // error, as badUsage checks.
    QTest::newRow("empty key") << QByteArray() << QByteArray("update") << QByteArray("--key");
    QTest::newRow("spaces and quotes")
        << QByteArray("k 'q\"") << QByteArray("p a's\"s w") << QByteArray("--key");
}

void TestUpdtoolCrypto::roundTrip()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, keyOption);
    // Both commands take the key in the same way, so one helper builds them. The `--` before the
    // last argument ends the options, so the text after it is taken as text whatever it starts
    // with.
    const auto withKey = [&](const QByteArray& command, const QByteArray& positional) {
        QList<QByteArray> args { command };
        if (keyOption == "--key=")
            args << "--key=" + key;
        else
            args << "--key" << key;
        return updtool(args << "--" << positional);
    };

    const UpdtoolRun encrypted = withKey("encrypt", text);
    QCOMPARE(encrypted.exitCode, 0);
    QVERIFY(encrypted.out.endsWith('\n'));
    const QByteArray hex = encrypted.out.chopped(1);
    QVERIFY2(isUpperHexBlocks(hex), hex.constData());
    // The length is rounded up to whole blocks: 14 bytes give (14 + 7) / 8 = 2 blocks and so 32
    // digits, 6 bytes give one block and 16 digits.
    QCOMPARE(hex.size(), (text.size() + 7) / 8 * 16);
    // The updater's own decryption gives the text back.
    QCOMPARE(QByteArray::fromStdString(DecryptHexText(hex.toStdString(), key.toStdString())), text);

    // The hex is what the tool has just printed, so this closes the circle with the same key and
    // the same option form. An exact match also shows that no padding is left at the end.
    const UpdtoolRun decrypted = withKey("decrypt", hex);
    QCOMPARE(decrypted.exitCode, 0);
    QCOMPARE(decrypted.out, text); // raw, nothing added
    QCOMPARE(decrypted.err, QByteArray());
}

// The second column says whether the tool must warn. Apart from the first two rows the hex is
// damaged in some way.
void TestUpdtoolCrypto::decryptIsWhatTheUpdaterDecrypts_data()
{
    QTest::addColumn<QByteArray>("hex");
    QTest::addColumn<bool>("warns");
    QTest::newRow("demo password") << QByteArray("3B61DD5F6D100C9FA0CF6EC8E0551473") << false;
    QTest::newRow("lower case") << QByteArray("3b47696b2cabe70dda555c0587d32c55") << false;
    QTest::newRow("odd digit") << QByteArray("3B61DD5F6D100C9FA0CF6EC8E0551473F") << true;
    // 20 digits are 10 bytes: one full block and 2 bytes that do not fill another.
    QTest::newRow("partial block") << QByteArray("3B47696B2CABE70DDA55") << true;
    QTest::newRow("non-hex characters") << QByteArray("3B47696B2CABE70Dxx555C0587D32C55") << true;
    QTest::newRow("too short for a block") << QByteArray("3B47") << true;
}

void TestUpdtoolCrypto::decryptIsWhatTheUpdaterDecrypts()
{
    QFETCH(QByteArray, hex);
    QFETCH(bool, warns);
    // Damaged hex is not an error for decrypt: it exits 0, prints what the updater would get from
    // the same input and warns on standard error. A change in how DecryptHexText treats bad digits
    // therefore has to show in both places alike.
    const UpdtoolRun run = updtool({ "decrypt", "--key", "KarvoUpdKey", hex });
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QByteArray::fromStdString(DecryptHexText(hex.toStdString(), "KarvoUpdKey")));
    QCOMPARE(run.err.contains("warning"), warns);
}

void TestUpdtoolCrypto::settingsFeedBackThroughDecrypt_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("key");
    QTest::newRow("demo server") << QByteArray("127.0.0.1:2121") << QByteArray("update")
                                 << QByteArray("update2024") << QByteArray("KarvoUpdKey");
    // Blank, quote, dollar, backquote, semicolon and star all mean something to a shell. Without
    // right quoting in the printed line the word count or the values would change.
    QTest::newRow("key needing quotes") << QByteArray("ftp.example.cn") << QByteArray("u s'r")
                                        << QByteArray("p$w`d'!") << QByteArray("it's a $key; *");
    QTest::newRow("empty password and key")
        << QByteArray("h:21") << QByteArray("anonymous") << QByteArray() << QByteArray();
    QTest::newRow("Chinese key") << QByteArray("10.0.0.2") << QByteArray("用户")
                                 << QByteArray("密码") << QByteArray("钥匙");
}

void TestUpdtoolCrypto::settingsFeedBackThroughDecrypt()
{
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, key);
    // The test follows the line as a user would: printed by settings, split by a shell, then each
    // value decrypted with the key taken from that same line.
    const UpdtoolRun run = updtool(
        { "settings", "--host", host, "--user", user, "--password", password, "--key", key });
    QCOMPARE(run.exitCode, 0);
    QVERIFY(run.out.endsWith('\n'));
    QCOMPARE(run.out.count('\n'), 1);

    // Four words must come out even when a value holds blanks, because the quoting has to keep
    // each definition in one piece.
    const QList<QByteArray> words = shellWords(run.out.chopped(1));
    QCOMPARE(words.size(), 4);
    // In the order the tool prints them, with the password before the user. The list of expected
    // values below keeps the same order, since both are read by one index.
    const QByteArrayList names { "-DEncryptedFtpHost=", "-DEncryptedFtpPassword=",
        "-DEncryptedFtpUser=", "-DSettingsCipherKey=" };
    for (int i = 0; i < 4; ++i)
        QVERIFY2(words[i].startsWith(names[i]), words[i].constData());
    // The key travels in plain text, so it is compared directly. It is then used for decrypting,
    // which ties the three encrypted values to the key printed beside them.
    const QByteArray keyBack = words[3].mid(names[3].size());
    QCOMPARE(keyBack, key);

    const QByteArrayList expected { host, password, user };
    for (int i = 0; i < 3; ++i) {
        const QByteArray hex = words[i].mid(names[i].size());
        // An empty password has no block to check, so for it only the decrypted result counts.
        if (!expected[i].isEmpty())
            QVERIFY2(isUpperHexBlocks(hex), hex.constData());
        const UpdtoolRun back = updtool({ "decrypt", "--key", keyBack, "--", hex });
        QCOMPARE(back.exitCode, 0);
        QCOMPARE(back.out, expected[i]);
    }
}

// Each key holds a character that cannot stand unescaped in an ordinary C++ string literal.
void TestUpdtoolCrypto::settingsRefusesUncompilableKeys_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::newRow("double quote") << QByteArray("ab\"cd");
    QTest::newRow("backslash") << QByteArray("ab\\cd");
    QTest::newRow("newline") << QByteArray("ab\ncd");
    QTest::newRow("tab") << QByteArray("ab\tcd");
}

void TestUpdtoolCrypto::settingsRefusesUncompilableKeys()
{
    QFETCH(QByteArray, key);
    const UpdtoolRun run = updtool(
        { "settings", "--host", "h", "--user", "u", "--password", "TopSecret77", "--key", key });
    // Refused like a wrong command line, with no partial line on standard output that a script
    // might use.
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.out, QByteArray());
    QVERIFY(run.err.contains("KEY"));
    // The password was on the command line, but the message may name only the key.
    QVERIFY(!run.err.contains("TopSecret77"));
}

// Every row starts with the command's name, because the test builds the expected start of the
// message from it.
void TestUpdtoolCrypto::badUsage_data()
{
    QTest::addColumn<QByteArrayList>("args");
    QTest::newRow("encrypt without key") << QByteArrayList { "encrypt", "text" };
    QTest::newRow("encrypt without text") << QByteArrayList { "encrypt", "--key", "k" };
    QTest::newRow("encrypt key without value") << QByteArrayList { "encrypt", "text", "--key" };
    QTest::newRow("encrypt two texts") << QByteArrayList { "encrypt", "--key", "k", "a", "b" };
    // A repeated option is refused instead of letting the last value win.
    QTest::newRow("encrypt key twice")
        << QByteArrayList { "encrypt", "--key", "k", "--key", "l", "a" };
    QTest::newRow("encrypt unknown option")
        << QByteArrayList { "encrypt", "--key", "k", "-x", "a" };
    QTest::newRow("decrypt without key") << QByteArrayList { "decrypt", "00" };
    QTest::newRow("decrypt without hex") << QByteArrayList { "decrypt", "--key", "k" };
    QTest::newRow("settings without password")
        << QByteArrayList { "settings", "--host", "h", "--user", "u", "--key", "k" };
    QTest::newRow("settings without key")
        << QByteArrayList { "settings", "--host", "h", "--user", "u", "--password", "TopSecret77" };
    QTest::newRow("settings without host")
        << QByteArrayList { "settings", "--user", "u", "--password", "TopSecret77", "--key", "k" };
    // For host and user an empty value is as wrong as a missing one. The password may be empty, as
    // the settings rows above show.
    QTest::newRow("settings with empty host") << QByteArrayList { "settings", "--host", "",
        "--user", "u", "--password", "TopSecret77", "--key", "k" };
    QTest::newRow("settings with empty user") << QByteArrayList { "settings", "--host", "h",
        "--user", "", "--password", "TopSecret77", "--key", "k" };
    QTest::newRow("settings with a stray argument") << QByteArrayList { "settings", "--host", "h",
        "--user", "u", "--password", "TopSecret77", "--key", "k", "extra" };
}

void TestUpdtoolCrypto::badUsage()
{
    QFETCH(QByteArrayList, args);
    const UpdtoolRun run = updtool(args);
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.out, QByteArray());
    QVERIFY(run.err.startsWith("updtool " + args.first() + ": "));
    // The rows that pass this password check that the error text does not quote it; in the others
    // the check holds anyway.
    QVERIFY(!run.err.contains("TopSecret77"));
}

void TestUpdtoolCrypto::helpOnEachCommand_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::newRow("encrypt") << QByteArray("encrypt");
    QTest::newRow("decrypt") << QByteArray("decrypt");
    QTest::newRow("settings") << QByteArray("settings");
}

void TestUpdtoolCrypto::helpOnEachCommand()
{
    QFETCH(QByteArray, command);
    const UpdtoolRun run = updtool({ command, "--help" });
    QCOMPARE(run.exitCode, 0);
    QVERIFY(run.out.startsWith("usage: updtool " + command + " "));
    const UpdtoolRun overview = updtool({ "--help" });
    // The line break and two blanks before the name match an entry in the command list, not a
    // mention of the word elsewhere in the text.
    QVERIFY(overview.out.contains("\n  " + command));
}

QTEST_GUILESS_MAIN(TestUpdtoolCrypto)
#include "tst_updtool_crypto.moc"
