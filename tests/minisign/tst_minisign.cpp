// Tests of the minisign files and SHA-256: public keys, signatures (both forms) and secret keys
// read, written and checked, damaged texts refused, and interoperability with the stock minisign
// tool in both directions.
#include "fixtures/process_run.h"
#include "fixtures/test_files.h"
#include "sign/minisign_sign.h"
#include "sign/sha256.h"
#include "sign/sha256_pipe.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

using minisign::Algorithm;

// Passes on the array's own address and length, so NUL bytes count as data. An argument such as
// data.mid(at, 4097) is a temporary that dies at the end of the full expression, so use the result
// inside the same call and do not store it.
minisign::Bytes bytes(const QByteArray& data)
{
    return { reinterpret_cast<const unsigned char*>(data.constData()), std::size_t(data.size()) };
}

// Copies by length, not up to the first NUL; the row "NUL inside a line" depends on that.
std::string str(const QByteArray& data)
{
    return data.toStdString();
}

// Cheap scrypt limits, so that a test run does not spend 1 GiB per encrypted key.
minisign::KdfLimits cheapKdf()
{
    // A minisign key file records the limits it was encrypted with, so the stock tool can open a
    // key written with these.
    return { crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_INTERACTIVE,
        crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_INTERACTIVE };
}

// The message of an exception from f, or "" when it succeeds.
template <typename F> QString errorOf(F&& f)
{
    // Only minisign::Error is turned into text. Any other exception leaves the helper and fails
    // the test, so a refusal of the wrong kind cannot pass for the expected one.
    try {
        f();
    } catch (const minisign::Error& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

// One line (0-based) of a signature text replaced.
QByteArray withLine(const QByteArray& text, int index, const QByteArray& line)
{
    QList<QByteArray> lines = text.split('\n');
    lines[index] = line;
    return lines.join('\n');
}

// The base64 signature line re-encoded with one byte changed.
QByteArray withSignatureByte(const QByteArray& text, int offset, char value)
{
    // The decoded line starts with two algorithm bytes (offsets 0 and 1), then the eight-byte key
    // id from offset 2, then the signature. Encoding it again keeps the base64 valid and the
    // length right, so a refusal comes from the changed byte and not from the decoder.
    QByteArray raw = QByteArray::fromBase64(text.split('\n').at(1));
    raw[offset] = value;
    return withLine(text, 1, raw.toBase64());
}

// Empty when the tool is not on the search path; initTestCase stops the run in that case.
QString minisignTool()
{
    return QStandardPaths::findExecutable(QStringLiteral("minisign"));
}

// Input goes to the tool's standard input, where it reads a password. Both output channels are
// merged, so run.out holds the tool's messages whichever channel it wrote them to.
ProcessRun runMinisign(const QStringList& args, const QByteArray& input = QByteArray())
{
    return runProcess(minisignTool(), args, input, QProcess::MergedChannels);
}

} // namespace

// Checks the code against itself, against fixed examples and against the minisign tool. Qt Test
// runs initTestCase first and each _data slot before the test it feeds, so the data slots can
// already sign with the generated keys. Those keys are new in every run, and the signature and
// secret key rows are therefore built from them instead of being written out.
class TestMinisign : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void publicKeys_data();
    void publicKeys();
    void signatures_data();
    void signatures();
    void prehashedFromPieces();
    void secretKeys_data();
    void secretKeys();
    void sha256_data();
    void sha256();
    void sha256Pipe();
    void minisignSignsWeVerify_data();
    void minisignSignsWeVerify();
    void weSignMinisignVerifies_data();
    void weSignMinisignVerifies();
    void minisignUsesOurEncryptedKey();

private:
    // Key files, messages and signatures for the tool go here; the directory is removed with the
    // test object.
    QTemporaryDir m_dir;
    // Empty until initTestCase fills them, and dereferenced without a check everywhere else.
    std::optional<minisign::SecretKey> m_key;
    std::optional<minisign::SecretKey> m_otherKey;
};

// When a check fails here Qt Test runs none of the test functions, so none of them meets an empty
// key or a missing tool.
void TestMinisign::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(!minisignTool().isEmpty(), "the minisign tool is missing (scripts/setup-deps)");
    m_key.emplace(minisign::SecretKey::generate());
    m_otherKey.emplace(minisign::SecretKey::generate());
}

void TestMinisign::publicKeys_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("isFile");
    QTest::addColumn<QString>("expectedBase64"); // "" when the text must be refused
    QTest::addColumn<QString>("error");

    // A key that minisign -G wrote (id 6C1083E2800E34A6).
    const QByteArray line = "RWSmNA6A4oMQbAu+67WYWegiksRKWbLpbLxM/ptGINZ4Sqlso21AZh2s";
    // The layout minisign uses: an untrusted comment on the first line and the base64 key on the
    // second.
    const QByteArray file
        = "untrusted comment: minisign public key 6C1083E2800E34A6\n" + line + "\n";
    QTest::newRow("base64 line") << line << false << QString(line) << QString();
    // Blanks and a line end around a pasted key are dropped. A signature line is stricter, see
    // "signature line with blanks" below.
    QTest::newRow("line with blanks and line end") << " " + line + "\r\n"
                                                   << false << QString(line) << QString();
    QTest::newRow("minisign.pub") << file << true << QString(line) << QString();
    QTest::newRow("minisign.pub, CRLF, no last line end")
        << "untrusted comment: x\r\n" + line << true << QString(line) << QString();
    QTest::newRow("empty") << QByteArray() << false << QString() << "base64";
    // A key is 42 bytes (2 algorithm, 8 id, 32 key), which is exactly 56 base64 characters without
    // padding. 55 characters leave the last group of four incomplete.
    QTest::newRow("one character short") << line.left(55) << false << QString() << "base64";
    // The extra group decodes to one more byte, 43 in all. It is well-formed base64, so the length
    // has to be checked as well.
    QTest::newRow("padded too long") << line + "AA==" << false << QString() << "base64";
    QTest::newRow("not base64") << QByteArray(line).replace(10, 1, "*") << false << QString()
                                << "base64";
    QByteArray otherAlgorithm = QByteArray::fromBase64(line);
    // Changes the mark from "Ed" to "ED". Both occur in signatures, but a public key carries only
    // "Ed".
    otherAlgorithm[1] = 'D';
    QTest::newRow("algorithm ED (a signature's, not a key's)")
        << otherAlgorithm.toBase64() << false << QString() << "not an Ed25519";
    QTest::newRow("file without its key line")
        << QByteArray("untrusted comment: minisign public key\n") << true << QString()
        << "comment line and the key";
    // The first line is taken as the comment whatever it says, so a lone key line leaves no key to
    // read.
    QTest::newRow("file whose key line is the comment") << line
            + "\n" << true << QString() << "comment line and the key";
}

void TestMinisign::publicKeys()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, isFile);
    QFETCH(QString, expectedBase64);
    QFETCH(QString, error);

    std::optional<minisign::PublicKey> key;
    const QString message = errorOf([&] {
        key = isFile ? minisign::PublicKey::fromFile(str(text))
                     : minisign::PublicKey::fromBase64(str(text));
    });
    // Each refused row names a part of its error, so an accepted text, whose message is empty,
    // fails the contains check.
    if (expectedBase64.isEmpty()) {
        QVERIFY2(message.contains(error), qPrintable(message));
        return;
    }
    QCOMPARE(message, QString());
    // The expected text is the bare line, so this also shows that blanks, comment and line ends
    // are not carried into the key.
    QCOMPARE(QString::fromStdString(key->base64()), expectedBase64);
    // The id is printed as a little-endian number, last byte first: the key's id bytes A6 34 0E 80
    // E2 83 10 6C read as 6C1083E2800E34A6.
    QCOMPARE(QString::fromStdString(minisign::keyIdText(key->keyId)),
        QStringLiteral("6C1083E2800E34A6"));
    // What we write reads back as the same key, in minisign's file layout.
    QCOMPARE(minisign::PublicKey::fromFile(key->fileText()).base64(), key->base64());
    // "RW" is how base64 begins for data whose first two bytes are "Ed".
    QVERIFY(QByteArray::fromStdString(key->fileText())
                .startsWith("untrusted comment: minisign public key 6C1083E2800E34A6\nRW"));
}

// A row fails at one stage at most. A parseError means the text is refused before any key is
// involved; a verifyError means it parses and the check against key and message refuses it.
void TestMinisign::signatures_data()
{
    QTest::addColumn<QByteArray>("signatureText");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("otherKey"); // verify with another key pair's public key
    QTest::addColumn<QString>("parseError"); // "" when the text must parse
    QTest::addColumn<QString>("verifyError"); // "" when it must verify

    const QByteArray message = "[COMM]\r\nVER=1.1\r\nLastUpdate=2024-05-01\r\n";
    const std::string trusted = "timestamp:1714557600\tfile:Ver.INI\thashed";
    // Both forms are signed over the same message by the same key, so the rows below can swap
    // labels and lines between two genuine signatures.
    const QByteArray prehashed = QByteArray::fromStdString(
        m_key->sign(bytes(message), trusted, Algorithm::Prehashed).text());
    const QByteArray legacy = QByteArray::fromStdString(
        m_key->sign(bytes(message), "timestamp:1714557600\tfile:Ver.INI", Algorithm::Legacy)
            .text());

    QTest::newRow("prehashed (ED)") << prehashed << message << false << ""
                                    << "";
    QTest::newRow("legacy (Ed)") << legacy << message << false << ""
                                 << "";
    QTest::newRow("CRLF line ends")
        << QByteArray(prehashed).replace("\n", "\r\n") << message << false << ""
        << "";
    QTest::newRow("no line end after the global signature")
        << prehashed.chopped(1) << message << false << ""
        << "";
    QTest::newRow("untrusted comment changed (it is not signed)")
        << withLine(prehashed, 0, "untrusted comment: anything at all") << message << false << ""
        << "";
    QTest::newRow("lines after the fourth are ignored") << prehashed + "whatever\n"
                                                        << message << false << ""
                                                        << "";

    QTest::newRow("prehashed, file changed") << prehashed << message + " " << false << ""
                                             << "does not match the file";
    QTest::newRow("legacy, file changed")
        << legacy << QByteArray(message).replace("1.1", "9.9") << false << ""
        << "does not match the file";
    // The global signature covers the file's signature together with the trusted comment. The
    // file's own signature still matches here, so the error has to name the comment.
    QTest::newRow("trusted comment changed")
        << withLine(prehashed, 2, "trusted comment: timestamp:1714557601\tfile:Ver.INI\thashed")
        << message << false << ""
        << "trusted comment does not verify";
    // The prefix with its blank stays, so the line parses as an empty comment and is refused only
    // when verified.
    QTest::newRow("trusted comment emptied")
        << withLine(prehashed, 2, "trusted comment: ") << message << false << ""
        << "trusted comment does not verify";
    QTest::newRow("another key") << prehashed << message << true << ""
                                 << "was made by the key";
    QTest::newRow("key id forged to the other key's")
        << withSignatureByte(prehashed, 2, char(m_otherKey->keyId()[0])) << message << false << ""
        << "was made by the key";
    // A prehashed signature is made over the BLAKE2b hash of the file and a legacy one over the
    // file itself. With the label switched, the check runs over the wrong one of the two and
    // fails; the next row does the same the other way round.
    QTest::newRow("prehashed relabelled legacy")
        << withSignatureByte(prehashed, 1, 'd') << message << false << ""
        << "does not match the file";
    QTest::newRow("legacy relabelled prehashed")
        << withSignatureByte(legacy, 1, 'D') << message << false << ""
        << "does not match the file";
    // The line taken over is genuine and made by the same key, but it covers the legacy signature
    // and a comment without "hashed".
    QTest::newRow("global signature of another comment")
        << withLine(prehashed, 3, legacy.split('\n').at(3)) << message << false << ""
        << "trusted comment does not verify";

    QTest::newRow("empty") << QByteArray() << message << false << "four lines"
                           << "";
    // The search starts before the final line end, so it finds the one that closes the third line;
    // cutting there removes the fourth.
    QTest::newRow("three lines") << prehashed.left(prehashed.lastIndexOf('\n', -2)) << message
                                 << false << "four lines"
                                 << "";
    QTest::newRow("no untrusted comment prefix")
        << withLine(prehashed, 0, "comment: x") << message << false << "untrusted comment"
        << "";
    QTest::newRow("no trusted comment prefix")
        << withLine(prehashed, 2, "trusted: x") << message << false << "trusted comment"
        << "";
    QTest::newRow("signature line not base64")
        << withLine(prehashed, 1, QByteArray(prehashed.split('\n').at(1)).replace(5, 1, "!"))
        << message << false << "not the base64 text"
        << "";
    // 74 bytes take 100 characters. The first 96 are complete groups that decode to 72 bytes, so
    // the text is valid base64 of the wrong length.
    QTest::newRow("signature line cut short")
        << withLine(prehashed, 1, prehashed.split('\n').at(1).left(96)) << message << false
        << "not the base64 text"
        << "";
    QTest::newRow("signature line with blanks")
        << withLine(prehashed, 1, " " + prehashed.split('\n').at(1)) << message << false
        << "not the base64 text"
        << "";
    // Likewise 64 bytes take 88 characters, and 80 of them decode to only 60 bytes.
    QTest::newRow("global signature cut short")
        << withLine(prehashed, 3, prehashed.split('\n').at(3).left(80)) << message << false
        << "global signature is not the base64"
        << "";
    QTest::newRow("unknown algorithm")
        << withSignatureByte(prehashed, 1, 'C') << message << false << "neither Ed nor ED"
        << "";
    // A CR is accepted just before a line end, as the CRLF row shows, but not within a line.
    QTest::newRow("CR inside a line") << withLine(prehashed, 2, "trusted comment: a\rb") << message
                                      << false << "control character"
                                      << "";
    // The length is given because the constructor would otherwise stop at the NUL: 19 characters
    // of prefix, then a, NUL and b make 22.
    QTest::newRow("NUL inside a line")
        << withLine(prehashed, 0, QByteArray("untrusted comment: a\0b", 22)) << message << false
        << "control character"
        << "";
    QTest::newRow("trusted comment too long")
        << withLine(prehashed, 2, "trusted comment: " + QByteArray(8192, 'x')) << message << false
        << "too long"
        << "";
}

void TestMinisign::signatures()
{
    QFETCH(QByteArray, signatureText);
    QFETCH(QByteArray, message);
    QFETCH(bool, otherKey);
    QFETCH(QString, parseError);
    QFETCH(QString, verifyError);

    std::optional<minisign::Signature> sig;
    const QString parsed = errorOf([&] { sig = minisign::Signature::parse(str(signatureText)); });
    if (!parseError.isEmpty()) {
        // Rows that must not parse end here, since there is no signature to verify.
        QVERIFY2(!parsed.isEmpty() && parsed.contains(parseError), qPrintable(parsed));
        return;
    }
    QCOMPARE(parsed, QString());
    // Only the public half goes to verify. With otherKey set it belongs to a pair that did not
    // sign the row.
    const minisign::PublicKey key = (otherKey ? *m_otherKey : *m_key).publicKey();
    const QString verified = errorOf([&] { minisign::verify(key, *sig, bytes(message)); });
    if (verifyError.isEmpty())
        QCOMPARE(verified, QString());
    else
        QVERIFY2(!verified.isEmpty() && verified.contains(verifyError), qPrintable(verified));
    // What parses writes back to the same four lines.
    QCOMPARE(minisign::Signature::parse(sig->text()).text(), sig->text());
}

// Signing the whole message, hashing it in pieces and signing the finished digest must all agree.
void TestMinisign::prehashedFromPieces()
{
    // A large file is checked from its hash, fed as it arrives.
    QByteArray message(300000, '\0');
    for (int i = 0; i < message.size(); ++i)
        message[i] = char(i * 7);
    const minisign::Signature sig = m_key->sign(bytes(message), "t");
    minisign::Prehash hash;
    // 300000 bytes make four pieces of 65536 and a last one of 37856, which mid() cuts at the end
    // of the data.
    for (qsizetype at = 0; at < message.size(); at += 65536)
        hash.update(bytes(message.mid(at, 65536)));
    const auto digest = hash.final();
    QCOMPARE(
        errorOf([&] { minisign::verifyPrehashed(m_key->publicKey(), sig, digest); }), QString());
    // Ed25519 signatures are deterministic, so the same key and digest give the same bytes and can
    // be compared directly.
    QCOMPARE(m_key->signPrehashed(digest, "t").signature, sig.signature);
    const minisign::Signature legacy = m_key->sign(bytes(message), "t", Algorithm::Legacy);
    // A legacy signature covers the file and not its hash, so a digest alone cannot check it. It
    // must be refused with that reason and not as a mismatch.
    QVERIFY(errorOf([&] {
        minisign::verifyPrehashed(m_key->publicKey(), legacy, digest);
    }).contains("legacy"));
}

void TestMinisign::secretKeys_data()
{
    QTest::addColumn<QByteArray>("fileText");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<QString>("error");

    const QByteArray encrypted = QByteArray::fromStdString(m_key->fileText("s3cret", cheapKdf()));
    // Without a password the key is written in the clear.
    const QByteArray clear = QByteArray::fromStdString(m_key->fileText(std::nullopt));
    QTest::newRow("encrypted, right password") << encrypted << QByteArray("s3cret") << true << "";
    QTest::newRow("encrypted, wrong password")
        << encrypted << QByteArray("s3creT") << true << "wrong password";
    QTest::newRow("encrypted, no password")
        << encrypted << QByteArray() << true << "wrong password";
    QTest::newRow("in the clear") << clear << QByteArray() << false << "";
    QTest::newRow("in the clear, a password is not needed")
        << clear << QByteArray("whatever") << false << "";
    // minisign -G -W writes the checksum of a key in the clear as zeros.
    QByteArray raw = QByteArray::fromBase64(clear.split('\n').at(1));
    // The checksum is the last 32 bytes of the decoded record.
    raw.replace(raw.size() - 32, 32, QByteArray(32, '\0'));
    QTest::newRow("in the clear, zero checksum (minisign -W)")
        << withLine(clear, 1, raw.toBase64()) << QByteArray() << false << "";
    QByteArray damaged = QByteArray::fromBase64(clear.split('\n').at(1));
    damaged[70] = char(damaged[70] ^ 1); // in the key's seed
    QTest::newRow("in the clear, damaged key")
        << withLine(clear, 1, damaged.toBase64()) << QByteArray() << false << "checksum";
    // raw already has its checksum zeroed, so the checksum cannot reveal this damage. The secret
    // key holds its seed and the public key derived from it, and after the flipped bit the two no
    // longer belong together.
    raw[70] = char(raw[70] ^ 1);
    QTest::newRow("in the clear, damaged key, zero checksum")
        << withLine(clear, 1, raw.toBase64()) << QByteArray() << false << "damaged";
    QByteArray otherKdf = QByteArray::fromBase64(clear.split('\n').at(1));
    // Bytes 2 and 3 of the record name the key derivation.
    otherKdf[2] = 'A';
    otherKdf[3] = 'r';
    QTest::newRow("unknown key derivation") << withLine(clear, 1, otherKdf.toBase64())
                                            << QByteArray() << false << "unknown key derivation";
    // The comment line and the base64 are in order, but a public key decodes to fewer bytes than a
    // secret key record.
    QTest::newRow("a public key file") << QByteArray::fromStdString(m_key->publicKey().fileText())
                                       << QByteArray() << false << "not the base64 text";
    QTest::newRow("no key line") << clear.left(clear.indexOf('\n') + 1) << QByteArray() << false
                                 << "comment line and the key";
}

void TestMinisign::secretKeys()
{
    QFETCH(QByteArray, fileText);
    QFETCH(QByteArray, password);
    QFETCH(bool, encrypted);
    QFETCH(QString, error);

    // Asked only where the key line is intact: rows that must load, and rows that fail on the
    // password alone. The other rows do not say what the answer is for a damaged file.
    if (error.isEmpty() || error.contains("password"))
        QCOMPARE(minisign::SecretKey::fileIsEncrypted(str(fileText)), encrypted);
    std::optional<minisign::SecretKey> key;
    const QString message = errorOf(
        [&] { key.emplace(minisign::SecretKey::fromFile(str(fileText), str(password))); });
    if (!error.isEmpty()) {
        QVERIFY2(message.contains(error), qPrintable(message));
        return;
    }
    QCOMPARE(message, QString());
    // The id and the public key must both survive the trip through the file.
    QCOMPARE(key->keyId(), m_key->keyId());
    QCOMPARE(key->publicKey().base64(), m_key->publicKey().base64());
    // The key read back signs what the original's public key accepts.
    const QByteArray data = "payload";
    const minisign::Signature sig = key->sign(bytes(data), "c");
    QCOMPARE(errorOf([&] { minisign::verify(m_key->publicKey(), sig, bytes(data)); }), QString());
}

void TestMinisign::sha256_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("hex");
    // FIPS 180-2 examples.
    QTest::newRow("empty") << QByteArray()
                           << "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    QTest::newRow("abc") << QByteArray("abc")
                         << "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    // A million bytes are exactly 15625 blocks of 64, so the padding needs a block of its own.
    QTest::newRow("a million a") << QByteArray(
        1000000, 'a') << "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
}

void TestMinisign::sha256()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, hex);
    Sha256 whole;
    whole.update(data.constData(), std::size_t(data.size()));
    QCOMPARE(QString::fromStdString(whole.hexFinal()), hex);
    // 4097 is one more than 64 blocks, so each full piece shifts the block boundary by a byte and
    // bytes have to be carried from one update to the next. For the empty row the loop does not
    // run, and hexFinal works without any update.
    Sha256 pieces;
    for (qsizetype at = 0; at < data.size(); at += 4097)
        pieces.update(bytes(data.mid(at, 4097)));
    QCOMPARE(QString::fromStdString(pieces.hexFinal()), hex);

    QVERIFY(Sha256::isHex(hex.toStdString()));
    // Digests compare without regard to case.
    QVERIFY(Sha256::sameHex(hex.toUpper().toStdString(), hex.toStdString()));
    QVERIFY(!Sha256::isHex(hex.left(63).toStdString()));
    QVERIFY(!Sha256::isHex((hex.left(63) + QLatin1Char('g')).toStdString()));
    // Setting the last digit to 0 must make the digests differ, unless it was 0 already, as it is
    // for the million a.
    QVERIFY(!Sha256::sameHex(hex.toStdString(), (hex.left(63) + QLatin1Char('0')).toStdString())
        || hex.endsWith(QLatin1Char('0')));

    // The pipe must give the same digest as the direct hash, with no update at all for the empty
    // row.
    Sha256Pipe piped;
    for (qsizetype at = 0; at < data.size(); at += 4097)
        piped.update(bytes(data.mid(at, 4097)));
    QCOMPARE(QString::fromStdString(piped.hexFinal()), hex);
}

void TestMinisign::sha256Pipe()
{
    // More than the pipe holds at once, in pieces of every size: single bytes, many small pieces
    // that fill it, and one larger than its bound.
    QByteArray data(48 * 1024 * 1024, Qt::Uninitialized);
    // A xorshift generator with a fixed start: the data is the same in every run and has no simple
    // pattern, so a piece lost or hashed out of order changes the digest. The start must not be 0,
    // because the generator would then stay at 0.
    quint32 x = 2463534242u;
    for (char& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    Sha256 whole;
    whole.update(data.constData(), std::size_t(data.size()));
    const std::string expected = whole.hexFinal();

    // Larger than the pipe's bound for waiting bytes. Such a piece must still be taken, not wait
    // forever for room that can never be enough.
    const qsizetype large = qsizetype(Sha256Pipe::kMaxPendingBytes) + 12345;
    Sha256Pipe piped;
    qsizetype at = 0;
    for (; at < 3; ++at)
        piped.update(bytes(data.mid(at, 1)));
    // Stops exactly where the last large bytes begin, with the final small piece cut to fit. This
    // needs the data to be longer than large, so it has to grow if the bound does. Each piece is a
    // temporary that is gone when its statement ends, while earlier pieces may still be waiting.
    while (at < data.size() - large) {
        const qsizetype piece = std::min<qsizetype>(65521, data.size() - large - at);
        piped.update(bytes(data.mid(at, piece)));
        at += piece;
    }
    // Everything left, which is one piece of exactly large bytes.
    piped.update(bytes(data.mid(at)));
    QCOMPARE(piped.hexFinal(), expected);

    // Given up with pieces still queued (a failed download): the destructor neither hangs nor
    // hashes on into freed memory.
    {
        Sha256Pipe abandoned;
        // 48 pieces of 1 MiB and no hexFinal, so the destructor at the end of this block has to
        // finish with whatever is still waiting.
        for (qsizetype from = 0; from < data.size(); from += 1 << 20)
            abandoned.update(bytes(data.mid(from, 1 << 20)));
    }
}

void TestMinisign::minisignSignsWeVerify_data()
{
    QTest::addColumn<QStringList>("signOptions");
    QTest::addColumn<QString>("algorithm");
    QTest::newRow("default (prehashed)") << QStringList() << "ED";
    QTest::newRow("legacy (-l)") << QStringList { QStringLiteral("-l") } << "Ed";
}

void TestMinisign::minisignSignsWeVerify()
{
    QFETCH(QStringList, signOptions);
    QFETCH(QString, algorithm);

    // The first seven characters of the tag give each row its own directory. minisign does not
    // overwrite an existing secret key unless forced, so the rows must not share one.
    const QString dir = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()).left(7));
    QVERIFY(QDir().mkpath(dir));
    const QString pub = dir + "/m.pub", key = dir + "/m.key", file = dir + "/UPDATE.XML";
    // With -W the key has no password, so the tool does not stop to ask for one.
    ProcessRun run = runMinisign({ "-G", "-W", "-p", pub, "-s", key });
    QVERIFY2(run.exitCode == 0, run.out.constData());
    const QByteArray message = "<xml>a list\r\n</xml>";
    writeFile(file, message);
    run = runMinisign(
        QStringList { "-S", "-s", key, "-m", file, "-t", "release 1.1" } + signOptions);
    QVERIFY2(run.exitCode == 0, run.out.constData());

    const minisign::PublicKey publicKey = minisign::PublicKey::fromFile(str(readFile(pub)));
    const minisign::Signature sig = minisign::Signature::parse(str(readFile(file + ".minisig")));
    // Shows that the signing option reached the tool and that the parser tells both forms apart.
    QCOMPARE(sig.algorithm == Algorithm::Legacy ? QStringLiteral("Ed") : QStringLiteral("ED"),
        algorithm);
    QCOMPARE(QString::fromStdString(sig.trustedComment), QStringLiteral("release 1.1"));
    QCOMPARE(errorOf([&] { minisign::verify(publicKey, sig, bytes(message)); }), QString());
    // Refusals are checked too, once for a changed file and once for a key that did not sign it,
    // so that accepting the genuine signature means something.
    QVERIFY(errorOf([&] {
        minisign::verify(publicKey, sig, bytes(message + "x"));
    }).contains("does not match"));
    QVERIFY(errorOf([&] {
        minisign::verify(m_key->publicKey(), sig, bytes(message));
    }).contains("was made by the key"));

    // minisign's secret key in the clear reads in our code and signs for its public key.
    const minisign::SecretKey theirs = minisign::SecretKey::fromFile(str(readFile(key)));
    // This also reads a key file in the clear as the tool itself writes it, the case
    // secretKeys_data imitates with a zero checksum.
    QCOMPARE(theirs.publicKey().base64(), publicKey.base64());
}

void TestMinisign::weSignMinisignVerifies_data()
{
    // Passed as int because Algorithm is not declared as a metatype; the test casts it back.
    QTest::addColumn<int>("algorithm");
    QTest::addColumn<bool>("tamperComment");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("prehashed") << int(Algorithm::Prehashed) << false << true;
    QTest::newRow("legacy") << int(Algorithm::Legacy) << false << true;
    QTest::newRow("prehashed, trusted comment changed")
        << int(Algorithm::Prehashed) << true << false;
}

void TestMinisign::weSignMinisignVerifies()
{
    QFETCH(int, algorithm);
    QFETCH(bool, tamperComment);
    QFETCH(bool, accepted);

    // Both values go into the name, so each row writes to its own directory.
    const QString dir
        = m_dir.filePath(QStringLiteral("ours-%1-%2").arg(algorithm).arg(tamperComment));
    QVERIFY(QDir().mkpath(dir));
    const QString pub = dir + "/ours.pub", file = dir + "/Ver.INI";
    writeFile(pub, QByteArray::fromStdString(m_key->publicKey().fileText()));
    const QByteArray message = "[COMM]\r\nVER=2.0\r\n";
    writeFile(file, message);
    minisign::Signature sig
        = m_key->sign(bytes(message), "timestamp:1\tfile:Ver.INI", Algorithm(algorithm));
    // Changed after signing, so text() writes the new comment beside a global signature made for
    // the old one, and the tool has to refuse it.
    if (tamperComment)
        sig.trustedComment += "!";
    writeFile(file + ".minisig", QByteArray::fromStdString(sig.text()));

    const ProcessRun run = runMinisign({ "-V", "-p", pub, "-m", file });
    // The tool's verdict is its exit code, 0 when it accepts the signature.
    QCOMPARE(run.exitCode == 0, accepted);
    if (accepted)
        QVERIFY2(
            run.out.contains("Trusted comment: timestamp:1\tfile:Ver.INI"), run.out.constData());
    // The key's base64 line works with -P as well.
    const ProcessRun inline_ = runMinisign(
        { "-V", "-P", QString::fromStdString(m_key->publicKey().base64()), "-m", file });
    // The same verdict is expected when the key comes from the command line instead of a file.
    QCOMPARE(inline_.exitCode == 0, accepted);
}

void TestMinisign::minisignUsesOurEncryptedKey()
{
    // A key file we encrypt is one minisign decrypts with the same password (read from its
    // input), and its signature verifies in our code.
    const QString dir = m_dir.filePath(QStringLiteral("encrypted"));
    QVERIFY(QDir().mkpath(dir));
    const QString key = dir + "/k.key", file = dir + "/f";
    // The password contains a blank, which shows that the whole input line is used.
    writeFile(key, QByteArray::fromStdString(m_key->fileText("pass word", cheapKdf())));
    writeFile(file, "data");
    // The wrong password comes first, to show that the file really is encrypted and that the
    // success below depends on the password.
    ProcessRun run = runMinisign({ "-S", "-s", key, "-m", file }, "wrong\n");
    QVERIFY(run.exitCode != 0);
    QVERIFY2(run.out.contains("Wrong password"), run.out.constData());
    run = runMinisign({ "-S", "-s", key, "-m", file }, "pass word\n");
    QVERIFY2(run.exitCode == 0, run.out.constData());
    const minisign::Signature sig = minisign::Signature::parse(str(readFile(file + ".minisig")));
    // The tool signed with the key it decrypted, so a signature that verifies under m_key's public
    // key shows it recovered the same key.
    QCOMPARE(errorOf([&] { minisign::verify(m_key->publicKey(), sig, bytes("data")); }), QString());
}

// Provides a QCoreApplication without a GUI, since the tests run the tool as a child process.
QTEST_GUILESS_MAIN(TestMinisign)
#include "tst_minisign.moc"
