// Tests of the DES unit: published known answers, OpenSSL as a second opinion, the key schedule's
// shared table, and the decryption of hex texts.
#include "des/des.h"
#include "des/des_encrypt.h"
#include "fixtures/test_skip.h"

#include "connection_settings.h"

#include <QRandomGenerator>
#include <QTest>
#if __has_include(<openssl/des.h>)
#include <openssl/des.h>
// Decides two things further down: whether REQUIRE_REFERENCE does nothing or skips, and whether
// opensslEcb calls the library or is a stub that returns an empty array.
#define HAVE_OPENSSL_REFERENCE 1
#endif

#include <array>
#include <cctype>
#include <cstring>

#ifdef HAVE_OPENSSL_REFERENCE
// With the reference present the macro expands to nothing and the test simply goes on.
#define REQUIRE_REFERENCE()
#else
// Belongs at the start of a test or data function, before the first call that needs opensslEcb;
// past that point the stub's empty results would be compared as if they were ciphertext.
#define REQUIRE_REFERENCE()                                                                        \
    SKIP_MISSING_TOOL("OpenSSL, the reference, is not built for this system")
#endif

namespace {

// A literal with embedded NULs, without its terminating NUL.
template <std::size_t N> QByteArray raw(const char (&s)[N])
{
    // N counts the literal's terminating NUL, hence N - 1. raw("ab\0\0cd") has 6 bytes, while
    // QByteArray("ab\0\0cd") would stop at the first NUL and hold 2.
    return QByteArray(s, static_cast<qsizetype>(N - 1));
}

// The view owns nothing. Passing a temporary, as in view(cipher + "xyz"), works because the
// temporary lives until the end of the full expression; storing such a view would leave it
// dangling.
std::string_view view(const QByteArray& a)
{
    return std::string_view(a.constData(), static_cast<std::size_t>(a.size()));
}

QByteArray fromStd(const std::string& s)
{
    // The explicit size keeps NUL bytes inside the string, which several rows of hexText depend
    // on.
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

// Gives the unit its byte pointer without copying. As with view(), the array must live through the
// call that uses the pointer.
const std::uint8_t* u8(const QByteArray& a)
{
    return reinterpret_cast<const std::uint8_t*>(a.constData());
}

// The generators are passed in with fixed seeds, so a failing round comes back on the next run.
// Adding or moving a call changes all values drawn after it. The bound 256 is exclusive, so bytes
// cover 0 to 255, NUL included.
QByteArray randomBytes(QRandomGenerator& rng, int n)
{
    QByteArray a(n, '\0');
    for (int i = 0; i < n; ++i)
        a[i] = static_cast<char>(rng.bounded(256));
    return a;
}

// The key as the text decryption uses it: first 8 bytes, NUL-filled.
QByteArray desKeyOf(QByteArray key)
{
    // Both steps are needed for a fixed size: an 11-byte key is cut to its first 8 bytes, "abc"
    // gets five NULs, and an empty key becomes eight NULs.
    key.truncate(8);
    while (key.size() < 8)
        key.append('\0');
    return key;
}

#ifdef HAVE_OPENSSL_REFERENCE
// OpenSSL's DES-ECB over whole blocks: the reference the unit is checked against.
QByteArray opensslEcb(const QByteArray& data, const QByteArray& key8, bool encrypt)
{
    // Callers pad the data and fix the key size first. A partial block would make the copies in
    // the loop run past the end of the arrays.
    Q_ASSERT(key8.size() == 8 && data.size() % 8 == 0);
    DES_cblock key;
    std::memcpy(key, key8.constData(), 8);
    DES_key_schedule schedule;
    // The unchecked variant accepts keys with wrong parity and weak keys. Random bytes and text
    // keys rarely have the odd parity that the checking variant asks for.
    DES_set_key_unchecked(&key, &schedule);
    QByteArray out(data.size(), '\0');
    // In ECB the blocks are independent, so one schedule serves them all and nothing is carried
    // from one block to the next.
    for (qsizetype b = 0; b < data.size(); b += 8) {
        DES_cblock in;
        DES_cblock result;
        std::memcpy(in, data.constData() + b, 8);
        DES_ecb_encrypt(&in, &result, &schedule, encrypt ? DES_ENCRYPT : DES_DECRYPT);
        std::memcpy(out.data() + b, result, 8);
    }
    return out;
}

// How a deployment encrypts a setting: NUL-filled blocks, ECB, hex.
#else
// No OpenSSL for MinGW: the cases that compare with it are skipped there (REQUIRE_REFERENCE); the
// known answers still check the Windows build of the unit.
QByteArray opensslEcb(const QByteArray&, const QByteArray&, bool)
{
    return {};
}
#endif

// Fills up only when the length is not a multiple of 8: 14 bytes become 16 and give 32 digits, 16
// bytes stay 16, and an empty text gives an empty result. Upper case matches what EncryptHexText
// is compared with.
QByteArray opensslHex(QByteArray plain, const QByteArray& key)
{
    while (plain.size() % 8 != 0)
        plain.append('\0');
    return opensslEcb(plain, desKeyOf(key), true).toHex().toUpper();
}

// What decrypting the given ciphertext bytes must give: OpenSSL's plaintext less trailing NULs.
QByteArray opensslPlain(const QByteArray& cipher, const QByteArray& key)
{
    QByteArray plain = opensslEcb(cipher, desKeyOf(key), false);
    // Removes all trailing NULs, not just the fill, since the two look alike after decryption.
    // NULs before the last other byte stay.
    while (plain.endsWith('\0'))
        plain.chop(1);
    return plain;
}

using SubKeys = std::array<std::uint8_t, sizeof SubKeyTable>;

// Takes a copy because the next BuildSubKeys writes to the same global table; comparing the table
// with itself later would show nothing. The size comes from sizeof, so the copy covers the whole
// table in bytes.
SubKeys subKeysNow()
{
    SubKeys copy;
    std::memcpy(copy.data(), SubKeyTable, sizeof SubKeyTable);
    return copy;
}

// Uses whatever sub-keys the last BuildSubKeys left in the shared table, so a test must build its
// key first. `block` must hold 8 bytes. The result goes to a separate buffer, which leaves the
// input as it was for later comparisons.
QByteArray desBlock(DesMode mode, const QByteArray& block)
{
    QByteArray out(8, '\0');
    DesBlock(mode, u8(block), reinterpret_cast<std::uint8_t*>(out.data()));
    return out;
}

// The values go in as hex text and are decoded in knownAnswers(), so a failure prints them in
// readable form. Their order must match the columns that knownAnswers_data() adds.
void addKat(const char* tag, const char* key, const char* plain, const char* cipher)
{
    QTest::newRow(tag) << QByteArray(key) << QByteArray(plain) << QByteArray(cipher);
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and a slot ending in _data
// supplies the rows for the test of the same name. All tests share the unit's one sub-key table,
// so the zero check has to stay first, and tests that use DesBlock directly build their own key
// instead of relying on an earlier one.
class TestDes : public QObject {
    Q_OBJECT

private slots:
    void subKeyTableStartsZero();
    void knownAnswers_data();
    void knownAnswers();
    void sBoxLookup_data();
    void sBoxLookup();
    void rotateHalfKey_data();
    void rotateHalfKey();
    void agreesWithOpenSsl();
    void parityBitsHaveNoEffect();
    void oneBufferAsInputAndOutput();
    void secondKeyReplacesFirst();
    void hexPairValue_data();
    void hexPairValue();
    void hexText_data();
    void hexText();
    void decryptTextIgnoresPartialBlock();
    void encryptHexTextMatchesDeploymentFormat();
    void compiledInSettingsAreTheDemoServer();
};

void TestDes::subKeyTableStartsZero()
{
    // Runs before anything in this program builds sub-keys.
    const SubKeys zero {};
    // Any slot placed ahead of this one that builds a key would make it fail, as would a static
    // initialiser doing so before main.
    QCOMPARE(subKeysNow(), zero);
}

// NIST SP 800-17, Appendix A: variable plaintext (A.1), variable key (A.2), permutation
// operation (A.3) and substitution table (A.4) known answer tests.
void TestDes::knownAnswers_data()
{
    // Names and types must agree with the QFETCH lines in knownAnswers() and with the QByteArray
    // values that addKat streams in.
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<QByteArray>("cipher");
    // The key has just the lowest bit of each byte set. DES ignores those parity bits, so the
    // effective key is all zero. A single 1 bit then walks through the plaintext from the top: row
    // 1 is 80 in the first byte, row 9 is 80 in the second, row 64 is 01 in the last.
    addKat("variable plaintext 1", "0101010101010101", "8000000000000000", "95F8A5E5DD31D900");
    addKat("variable plaintext 2", "0101010101010101", "4000000000000000", "DD7F121CA5015619");
    addKat("variable plaintext 3", "0101010101010101", "2000000000000000", "2E8653104F3834EA");
    addKat("variable plaintext 4", "0101010101010101", "1000000000000000", "4BD388FF6CD81D4F");
    addKat("variable plaintext 5", "0101010101010101", "0800000000000000", "20B9E767B2FB1456");
    addKat("variable plaintext 6", "0101010101010101", "0400000000000000", "55579380D77138EF");
    addKat("variable plaintext 7", "0101010101010101", "0200000000000000", "6CC5DEFAAF04512F");
    addKat("variable plaintext 8", "0101010101010101", "0100000000000000", "0D9F279BA5D87260");
    addKat("variable plaintext 9", "0101010101010101", "0080000000000000", "D9031B0271BD5A0A");
    addKat("variable plaintext 10", "0101010101010101", "0040000000000000", "424250B37C3DD951");
    addKat("variable plaintext 11", "0101010101010101", "0020000000000000", "B8061B7ECD9A21E5");
    addKat("variable plaintext 12", "0101010101010101", "0010000000000000", "F15D0F286B65BD28");
    addKat("variable plaintext 13", "0101010101010101", "0008000000000000", "ADD0CC8D6E5DEBA1");
    addKat("variable plaintext 14", "0101010101010101", "0004000000000000", "E6D5F82752AD63D1");
    addKat("variable plaintext 15", "0101010101010101", "0002000000000000", "ECBFE3BD3F591A5E");
    addKat("variable plaintext 16", "0101010101010101", "0001000000000000", "F356834379D165CD");
    addKat("variable plaintext 17", "0101010101010101", "0000800000000000", "2B9F982F20037FA9");
    addKat("variable plaintext 18", "0101010101010101", "0000400000000000", "889DE068A16F0BE6");
    addKat("variable plaintext 19", "0101010101010101", "0000200000000000", "E19E275D846A1298");
    addKat("variable plaintext 20", "0101010101010101", "0000100000000000", "329A8ED523D71AEC");
    addKat("variable plaintext 21", "0101010101010101", "0000080000000000", "E7FCE22557D23C97");
    addKat("variable plaintext 22", "0101010101010101", "0000040000000000", "12A9F5817FF2D65D");
    addKat("variable plaintext 23", "0101010101010101", "0000020000000000", "A484C3AD38DC9C19");
    addKat("variable plaintext 24", "0101010101010101", "0000010000000000", "FBE00A8A1EF8AD72");
    addKat("variable plaintext 25", "0101010101010101", "0000008000000000", "750D079407521363");
    addKat("variable plaintext 26", "0101010101010101", "0000004000000000", "64FEED9C724C2FAF");
    addKat("variable plaintext 27", "0101010101010101", "0000002000000000", "F02B263B328E2B60");
    addKat("variable plaintext 28", "0101010101010101", "0000001000000000", "9D64555A9A10B852");
    addKat("variable plaintext 29", "0101010101010101", "0000000800000000", "D106FF0BED5255D7");
    addKat("variable plaintext 30", "0101010101010101", "0000000400000000", "E1652C6B138C64A5");
    addKat("variable plaintext 31", "0101010101010101", "0000000200000000", "E428581186EC8F46");
    addKat("variable plaintext 32", "0101010101010101", "0000000100000000", "AEB5F5EDE22D1A36");
    addKat("variable plaintext 33", "0101010101010101", "0000000080000000", "E943D7568AEC0C5C");
    addKat("variable plaintext 34", "0101010101010101", "0000000040000000", "DF98C8276F54B04B");
    addKat("variable plaintext 35", "0101010101010101", "0000000020000000", "B160E4680F6C696F");
    addKat("variable plaintext 36", "0101010101010101", "0000000010000000", "FA0752B07D9C4AB8");
    addKat("variable plaintext 37", "0101010101010101", "0000000008000000", "CA3A2B036DBC8502");
    addKat("variable plaintext 38", "0101010101010101", "0000000004000000", "5E0905517BB59BCF");
    addKat("variable plaintext 39", "0101010101010101", "0000000002000000", "814EEB3B91D90726");
    addKat("variable plaintext 40", "0101010101010101", "0000000001000000", "4D49DB1532919C9F");
    addKat("variable plaintext 41", "0101010101010101", "0000000000800000", "25EB5FC3F8CF0621");
    addKat("variable plaintext 42", "0101010101010101", "0000000000400000", "AB6A20C0620D1C6F");
    addKat("variable plaintext 43", "0101010101010101", "0000000000200000", "79E90DBC98F92CCA");
    addKat("variable plaintext 44", "0101010101010101", "0000000000100000", "866ECEDD8072BB0E");
    addKat("variable plaintext 45", "0101010101010101", "0000000000080000", "8B54536F2F3E64A8");
    addKat("variable plaintext 46", "0101010101010101", "0000000000040000", "EA51D3975595B86B");
    addKat("variable plaintext 47", "0101010101010101", "0000000000020000", "CAFFC6AC4542DE31");
    addKat("variable plaintext 48", "0101010101010101", "0000000000010000", "8DD45A2DDF90796C");
    addKat("variable plaintext 49", "0101010101010101", "0000000000008000", "1029D55E880EC2D0");
    addKat("variable plaintext 50", "0101010101010101", "0000000000004000", "5D86CB23639DBEA9");
    addKat("variable plaintext 51", "0101010101010101", "0000000000002000", "1D1CA853AE7C0C5F");
    addKat("variable plaintext 52", "0101010101010101", "0000000000001000", "CE332329248F3228");
    addKat("variable plaintext 53", "0101010101010101", "0000000000000800", "8405D1ABE24FB942");
    addKat("variable plaintext 54", "0101010101010101", "0000000000000400", "E643D78090CA4207");
    addKat("variable plaintext 55", "0101010101010101", "0000000000000200", "48221B9937748A23");
    addKat("variable plaintext 56", "0101010101010101", "0000000000000100", "DD7C0BBD61FAFD54");
    addKat("variable plaintext 57", "0101010101010101", "0000000000000080", "2FBC291A570DB5C4");
    addKat("variable plaintext 58", "0101010101010101", "0000000000000040", "E07C30D7E4E26E12");
    addKat("variable plaintext 59", "0101010101010101", "0000000000000020", "0953E2258E8E90A1");
    addKat("variable plaintext 60", "0101010101010101", "0000000000000010", "5B711BC4CEEBF2EE");
    addKat("variable plaintext 61", "0101010101010101", "0000000000000008", "CC083F1E6D9E85F6");
    addKat("variable plaintext 62", "0101010101010101", "0000000000000004", "D2FD8867D50D2DFE");
    addKat("variable plaintext 63", "0101010101010101", "0000000000000002", "06E7EA22CE92708F");
    addKat("variable plaintext 64", "0101010101010101", "0000000000000001", "166B40B44ABA4BD6");
    // Now the plaintext is zero and one key bit walks. Bits 80 down to 02 are used in each byte
    // and the parity bit is passed over, so 8 bytes give 7 rows each, 56 in all. Row 7 ends the
    // first byte with 02 and row 8 starts the second with 80.
    addKat("variable key 1", "8001010101010101", "0000000000000000", "95A8D72813DAA94D");
    addKat("variable key 2", "4001010101010101", "0000000000000000", "0EEC1487DD8C26D5");
    addKat("variable key 3", "2001010101010101", "0000000000000000", "7AD16FFB79C45926");
    addKat("variable key 4", "1001010101010101", "0000000000000000", "D3746294CA6A6CF3");
    addKat("variable key 5", "0801010101010101", "0000000000000000", "809F5F873C1FD761");
    addKat("variable key 6", "0401010101010101", "0000000000000000", "C02FAFFEC989D1FC");
    addKat("variable key 7", "0201010101010101", "0000000000000000", "4615AA1D33E72F10");
    addKat("variable key 8", "0180010101010101", "0000000000000000", "2055123350C00858");
    addKat("variable key 9", "0140010101010101", "0000000000000000", "DF3B99D6577397C8");
    addKat("variable key 10", "0120010101010101", "0000000000000000", "31FE17369B5288C9");
    addKat("variable key 11", "0110010101010101", "0000000000000000", "DFDD3CC64DAE1642");
    addKat("variable key 12", "0108010101010101", "0000000000000000", "178C83CE2B399D94");
    addKat("variable key 13", "0104010101010101", "0000000000000000", "50F636324A9B7F80");
    addKat("variable key 14", "0102010101010101", "0000000000000000", "A8468EE3BC18F06D");
    addKat("variable key 15", "0101800101010101", "0000000000000000", "A2DC9E92FD3CDE92");
    addKat("variable key 16", "0101400101010101", "0000000000000000", "CAC09F797D031287");
    addKat("variable key 17", "0101200101010101", "0000000000000000", "90BA680B22AEB525");
    addKat("variable key 18", "0101100101010101", "0000000000000000", "CE7A24F350E280B6");
    addKat("variable key 19", "0101080101010101", "0000000000000000", "882BFF0AA01A0B87");
    addKat("variable key 20", "0101040101010101", "0000000000000000", "25610288924511C2");
    addKat("variable key 21", "0101020101010101", "0000000000000000", "C71516C29C75D170");
    addKat("variable key 22", "0101018001010101", "0000000000000000", "5199C29A52C9F059");
    addKat("variable key 23", "0101014001010101", "0000000000000000", "C22F0A294A71F29F");
    addKat("variable key 24", "0101012001010101", "0000000000000000", "EE371483714C02EA");
    addKat("variable key 25", "0101011001010101", "0000000000000000", "A81FBD448F9E522F");
    addKat("variable key 26", "0101010801010101", "0000000000000000", "4F644C92E192DFED");
    addKat("variable key 27", "0101010401010101", "0000000000000000", "1AFA9A66A6DF92AE");
    addKat("variable key 28", "0101010201010101", "0000000000000000", "B3C1CC715CB879D8");
    addKat("variable key 29", "0101010180010101", "0000000000000000", "19D032E64AB0BD8B");
    addKat("variable key 30", "0101010140010101", "0000000000000000", "3CFAA7A7DC8720DC");
    addKat("variable key 31", "0101010120010101", "0000000000000000", "B7265F7F447AC6F3");
    addKat("variable key 32", "0101010110010101", "0000000000000000", "9DB73B3C0D163F54");
    addKat("variable key 33", "0101010108010101", "0000000000000000", "8181B65BABF4A975");
    addKat("variable key 34", "0101010104010101", "0000000000000000", "93C9B64042EAA240");
    addKat("variable key 35", "0101010102010101", "0000000000000000", "5570530829705592");
    addKat("variable key 36", "0101010101800101", "0000000000000000", "8638809E878787A0");
    addKat("variable key 37", "0101010101400101", "0000000000000000", "41B9A79AF79AC208");
    addKat("variable key 38", "0101010101200101", "0000000000000000", "7A9BE42F2009A892");
    addKat("variable key 39", "0101010101100101", "0000000000000000", "29038D56BA6D2745");
    addKat("variable key 40", "0101010101080101", "0000000000000000", "5495C6ABF1E5DF51");
    addKat("variable key 41", "0101010101040101", "0000000000000000", "AE13DBD561488933");
    addKat("variable key 42", "0101010101020101", "0000000000000000", "024D1FFA8904E389");
    addKat("variable key 43", "0101010101018001", "0000000000000000", "D1399712F99BF02E");
    addKat("variable key 44", "0101010101014001", "0000000000000000", "14C1D7C1CFFEC79E");
    addKat("variable key 45", "0101010101012001", "0000000000000000", "1DE5279DAE3BED6F");
    addKat("variable key 46", "0101010101011001", "0000000000000000", "E941A33F85501303");
    addKat("variable key 47", "0101010101010801", "0000000000000000", "DA99DBBC9A03F379");
    addKat("variable key 48", "0101010101010401", "0000000000000000", "B7FC92F91D8E92E9");
    addKat("variable key 49", "0101010101010201", "0000000000000000", "AE8E5CAA3CA04E85");
    addKat("variable key 50", "0101010101010180", "0000000000000000", "9CC62DF43B6EED74");
    addKat("variable key 51", "0101010101010140", "0000000000000000", "D863DBB5C59A91A0");
    addKat("variable key 52", "0101010101010120", "0000000000000000", "A1AB2190545B91D7");
    addKat("variable key 53", "0101010101010110", "0000000000000000", "0875041E64C570F7");
    addKat("variable key 54", "0101010101010108", "0000000000000000", "5A594528BEBEF1CC");
    addKat("variable key 55", "0101010101010104", "0000000000000000", "FCDB3291DE21F0C0");
    addKat("variable key 56", "0101010101010102", "0000000000000000", "869EFD7F9F265A09");
    // The plaintext stays zero through these 32 rows and the keys have several bits set, so the
    // differences between the rows come from the key alone.
    addKat("permutation 1", "1046913489980131", "0000000000000000", "88D55E54F54C97B4");
    addKat("permutation 2", "1007103489988020", "0000000000000000", "0C0CC00C83EA48FD");
    addKat("permutation 3", "10071034C8980120", "0000000000000000", "83BC8EF3A6570183");
    addKat("permutation 4", "1046103489988020", "0000000000000000", "DF725DCAD94EA2E9");
    addKat("permutation 5", "1086911519190101", "0000000000000000", "E652B53B550BE8B0");
    addKat("permutation 6", "1086911519580101", "0000000000000000", "AF527120C485CBB0");
    addKat("permutation 7", "5107B01519580101", "0000000000000000", "0F04CE393DB926D5");
    addKat("permutation 8", "1007B01519190101", "0000000000000000", "C9F00FFC74079067");
    addKat("permutation 9", "3107915498080101", "0000000000000000", "7CFD82A593252B4E");
    addKat("permutation 10", "3107919498080101", "0000000000000000", "CB49A2F9E91363E3");
    addKat("permutation 11", "10079115B9080140", "0000000000000000", "00B588BE70D23F56");
    addKat("permutation 12", "3107911598080140", "0000000000000000", "406A9A6AB43399AE");
    addKat("permutation 13", "1007D01589980101", "0000000000000000", "6CB773611DCA9ADA");
    addKat("permutation 14", "9107911589980101", "0000000000000000", "67FD21C17DBB5D70");
    addKat("permutation 15", "9107D01589190101", "0000000000000000", "9592CB4110430787");
    addKat("permutation 16", "1007D01598980120", "0000000000000000", "A6B7FF68A318DDD3");
    addKat("permutation 17", "1007940498190101", "0000000000000000", "4D102196C914CA16");
    addKat("permutation 18", "0107910491190401", "0000000000000000", "2DFA9F4573594965");
    addKat("permutation 19", "0107910491190101", "0000000000000000", "B46604816C0E0774");
    addKat("permutation 20", "0107940491190401", "0000000000000000", "6E7E6221A4F34E87");
    addKat("permutation 21", "19079210981A0101", "0000000000000000", "AA85E74643233199");
    addKat("permutation 22", "1007911998190801", "0000000000000000", "2E5A19DB4D1962D6");
    addKat("permutation 23", "10079119981A0801", "0000000000000000", "23A866A809D30894");
    addKat("permutation 24", "1007921098190101", "0000000000000000", "D812D961F017D320");
    addKat("permutation 25", "100791159819010B", "0000000000000000", "055605816E58608F");
    addKat("permutation 26", "1004801598190101", "0000000000000000", "ABD88E8B1B7716F1");
    addKat("permutation 27", "1004801598190102", "0000000000000000", "537AC95BE69DA1E1");
    addKat("permutation 28", "1004801598190108", "0000000000000000", "AED0F6AE3C25CDD8");
    addKat("permutation 29", "1002911598100104", "0000000000000000", "B3E35A5EE53E7B8D");
    addKat("permutation 30", "1002911598190104", "0000000000000000", "61C79C71921A2EF8");
    addKat("permutation 31", "1002911598100201", "0000000000000000", "E2F5728F0995013C");
    addKat("permutation 32", "1002911698100101", "0000000000000000", "1AEAC39A61F0A464");
    // Here both key and plaintext change from row to row, with bits spread over all bytes, unlike
    // the sparse patterns above.
    addKat("substitution 1", "7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B");
    addKat("substitution 2", "0131D9619DC1376E", "5CD54CA83DEF57DA", "7A389D10354BD271");
    addKat("substitution 3", "07A1133E4A0B2686", "0248D43806F67172", "868EBB51CAB4599A");
    addKat("substitution 4", "3849674C2602319E", "51454B582DDF440A", "7178876E01F19B2A");
    addKat("substitution 5", "04B915BA43FEB5B6", "42FD443059577FA2", "AF37FB421F8C4095");
    addKat("substitution 6", "0113B970FD34F2CE", "059B5E0851CF143A", "86A560F10EC6D85B");
    addKat("substitution 7", "0170F175468FB5E6", "0756D8E0774761D2", "0CD3DA020021DC09");
    addKat("substitution 8", "43297FAD38E373FE", "762514B829BF486A", "EA676B2CB7DB2B7A");
    addKat("substitution 9", "07A7137045DA2A16", "3BDD119049372802", "DFD64A815CAF1A0F");
    addKat("substitution 10", "04689104C2FD3B2F", "26955F6835AF609A", "5C513C9C4886C088");
    addKat("substitution 11", "37D06BB516CB7546", "164D5E404F275232", "0A2AEEAE3FF4AB77");
    addKat("substitution 12", "1F08260D1AC2465E", "6B056E18759F5CCA", "EF1BF03E5DFA575A");
    addKat("substitution 13", "584023641ABA6176", "004BD6EF09176062", "88BF0DB6D70DEE56");
    addKat("substitution 14", "025816164629B007", "480D39006EE762F2", "A1F9915541020B56");
    addKat("substitution 15", "49793EBC79B3258F", "437540C8698F3CFA", "6FBF1CAFCFFD0556");
    addKat("substitution 16", "4FB05E1515AB73A7", "072D43A077075292", "2F22E49BAB7CA1AC");
    addKat("substitution 17", "49E95D6D4CA229BF", "02FE55778117F12A", "5A6B612CC26CCE4A");
    addKat("substitution 18", "018310DC409B26D6", "1D9D5C5018F728C2", "5F4C038ED12B2E41");
    addKat("substitution 19", "1C587F1C13924FEF", "305532286D6F295A", "63FAC0D034D9F793");
}

void TestDes::knownAnswers()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, plain);
    QFETCH(QByteArray, cipher);
    // The decoded key is a temporary that lasts until the end of this statement, which is enough
    // because the sub-keys end up in the table.
    BuildSubKeys(u8(QByteArray::fromHex(key)));
    // toHex() writes lower case, while the rows are in upper case, so the result is raised before
    // the comparison.
    QCOMPARE(desBlock(DesMode::Encrypt, QByteArray::fromHex(plain)).toHex().toUpper(), cipher);
    // Decrypts with the sub-keys built for encryption: the direction is chosen by the DesBlock
    // mode, not by building the key again. The expected ciphertext is the input, so an encryption
    // error cannot hide a decryption error.
    QCOMPARE(desBlock(DesMode::Decrypt, QByteArray::fromHex(cipher)).toHex().toUpper(), plain);
}

void TestDes::sBoxLookup_data()
{
    // Boxes are counted from 0, so S1 is passed as 0 and S8 as 7. For 011011 the outer bits 0 and
    // 1 form 01, row 1, and the inner bits 1101 form column 13.
    QTest::addColumn<int>("box");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("expected");
    // Row from the outer two bits, column from the inner four.
    QTest::newRow("S1 011011: row 1 column 13") << 0 << 0b011011 << 5;
    // This row and the next are the two ends of the index range, 0 and 63, where an off-by-one in
    // the lookup would leave the table.
    QTest::newRow("S1 000000: row 0 column 0") << 0 << 0b000000 << 14;
    QTest::newRow("S1 111111: row 3 column 15") << 0 << 0b111111 << 13;
    QTest::newRow("S4 010000: row 0 column 8") << 3 << 0b010000 << 1;
    QTest::newRow("S5 011110: row 0 column 15") << 4 << 0b011110 << 9;
    // The three S8 rows keep column 0 and vary the outer bits. If these two were swapped, 000001
    // and 100000 would exchange rows 1 and 2 and return 7 and 1 instead of 1 and 7; 100001 alone
    // would not notice.
    QTest::newRow("S8 100001: row 3 column 0") << 7 << 0b100001 << 2;
    QTest::newRow("S8 000001: row 1 column 0") << 7 << 0b000001 << 1;
    QTest::newRow("S8 100000: row 2 column 0") << 7 << 0b100000 << 7;
}

void TestDes::sBoxLookup()
{
    QFETCH(int, box);
    QFETCH(int, value);
    QFETCH(int, expected);
    QCOMPARE(SBoxLookup(box, value), expected);
}

void TestDes::rotateHalfKey_data()
{
    // A half key is 28 bits held in the low end of a 32-bit number, so bit 27 (0x8000000) is the
    // top bit that wraps round to bit 0.
    QTest::addColumn<quint32>("half");
    QTest::addColumn<int>("count");
    QTest::addColumn<quint32>("expected");
    QTest::newRow("count 0 changes nothing") << 0x9ABCDEFu << 0 << 0x9ABCDEFu;
    QTest::newRow("low bit moves up") << 0x0000001u << 1 << 0x0000002u;
    QTest::newRow("top bit wraps to bottom") << 0x8000000u << 1 << 0x0000001u;
    QTest::newRow("two steps wrap two bits") << 0xC000000u << 2 << 0x0000003u;
    // As bytes this is 00 80 80 80 turning into 01 01 01 00: the top bit of each byte has to move
    // into the byte before it.
    QTest::newRow("carry across bytes") << 0x0808080u << 1 << 0x1010100u;
    // Bits pushed past bit 27 must come back at the bottom and leave no copy in the unused upper
    // four bits, which would give a value above 0xFFFFFFF.
    QTest::newRow("all ones stay 28 bits") << 0xFFFFFFFu << 2 << 0xFFFFFFFu;
    QTest::newRow("28 steps are a full turn") << 0x9ABCDEFu << 28 << 0x9ABCDEFu;
    // Shifted left by 2 the value is 0x26AF37BC. Its low 28 bits are 0x6AF37BC, and the two bits
    // that fell out, binary 10, return at the bottom to give 0x6AF37BE.
    QTest::newRow("mixed value by 2") << 0x9ABCDEFu << 2 << 0x6AF37BEu;
}

void TestDes::rotateHalfKey()
{
    QFETCH(quint32, half);
    QFETCH(int, count);
    QFETCH(quint32, expected);
    // Splits the number with its highest byte first, so 0x9ABCDEF becomes 09 AB CD EF and the
    // upper half of bytes[0] is unused. The bytes are set by shifts, so the layout is the same on
    // any machine.
    std::uint8_t bytes[4]
        = { static_cast<std::uint8_t>(half >> 24), static_cast<std::uint8_t>(half >> 16),
              static_cast<std::uint8_t>(half >> 8), static_cast<std::uint8_t>(half) };
    RotateHalfKey(bytes, count);
    // All 32 bits are put back together, the four unused ones included, so that a stray bit there
    // fails the comparison too.
    const quint32 got = (quint32(bytes[0]) << 24) | (quint32(bytes[1]) << 16)
        | (quint32(bytes[2]) << 8) | bytes[3];
    QCOMPARE(got, expected);
}

void TestDes::agreesWithOpenSsl()
{
    // Must come before the loop: without the library opensslEcb returns an empty array and the
    // first comparison would fail.
    REQUIRE_REFERENCE();
    QRandomGenerator rng(0x5EED0DE5);
    for (int i = 0; i < 400; ++i) {
        const QByteArray key = randomBytes(rng, 8);
        const QByteArray block = randomBytes(rng, 8);
        // Sets the table for the three desBlock calls of this round. The reference builds a
        // schedule of its own on each call and shares no state with the unit.
        BuildSubKeys(u8(key));
        const QByteArray encrypted = desBlock(DesMode::Encrypt, block);
        QCOMPARE(encrypted.toHex(), opensslEcb(block, key, true).toHex());
        // The random block is decrypted as it stands. Any 8 bytes are valid DES input in either
        // direction, so decryption is compared with the reference without leaning on the unit's
        // own encryption.
        QCOMPARE(desBlock(DesMode::Decrypt, block).toHex(), opensslEcb(block, key, false).toHex());
        // The round trip then shows that the two directions undo each other under the same
        // sub-keys.
        QCOMPARE(desBlock(DesMode::Decrypt, encrypted).toHex(), block.toHex());
    }
}

void TestDes::parityBitsHaveNoEffect()
{
    QRandomGenerator rng(0xBADC0FFE);
    for (int i = 0; i < 200; ++i) {
        const QByteArray key = randomBytes(rng, 8);
        QByteArray flipped = key;
        // Between 1 and 255, so at least one byte is changed in each round. A mask of 5, for
        // example, flips the lowest bit of bytes 0 and 2 and leaves the others alone.
        const int mask = 1 + rng.bounded(255); // which bytes get their lowest bit flipped
        for (int b = 0; b < 8; ++b) {
            if (mask & (1 << b))
                flipped[b] = static_cast<char>(flipped[b] ^ 1);
        }
        const QByteArray block = randomBytes(rng, 8);

        BuildSubKeys(u8(key));
        // Has to be saved before the flipped key is built below, as that overwrites the table.
        const SubKeys fromKey = subKeysNow();
        const QByteArray encrypted = desBlock(DesMode::Encrypt, block);
        BuildSubKeys(u8(flipped));
        // Stronger than comparing ciphertext: the sub-keys themselves must be byte for byte the
        // same, not merely give the same result for this block.
        QVERIFY(subKeysNow() == fromKey);
        QCOMPARE(desBlock(DesMode::Encrypt, block).toHex(), encrypted.toHex());
        // The text was encrypted under the original key and is decrypted here under the flipped
        // one.
        QCOMPARE(desBlock(DesMode::Decrypt, encrypted).toHex(), block.toHex());
    }
}

void TestDes::oneBufferAsInputAndOutput()
{
    QRandomGenerator rng(0x0B0FFE25);
    for (int i = 0; i < 100; ++i) {
        // One key serves both modes below, since neither desBlock nor DesBlock is handed a key.
        BuildSubKeys(u8(randomBytes(rng, 8)));
        const QByteArray block = randomBytes(rng, 8);
        for (const DesMode mode : { DesMode::Encrypt, DesMode::Decrypt }) {
            QByteArray inPlace = block;
            // The non-const data() detaches inPlace from `block`, with which it shares its bytes
            // after the copy. That keeps `block` unchanged, so the comparison below starts from
            // the true input.
            auto* p = reinterpret_cast<std::uint8_t*>(inPlace.data());
            // Input and output are the same address. An implementation that wrote part of the
            // result before it had read the whole block would give different bytes here.
            DesBlock(mode, p, p);
            QCOMPARE(inPlace.toHex(), desBlock(mode, block).toHex());
        }
    }
}

void TestDes::secondKeyReplacesFirst()
{
    REQUIRE_REFERENCE();
    const QByteArray first = QByteArray::fromHex("0123456789ABCDEF");
    const QByteArray second = QByteArray::fromHex("FEDCBA9876543210");
    // Exactly 8 characters, so one block without any fill.
    const QByteArray block("Now is t");

    // Records what the table looks like for the second key before the first is built. The same key
    // is built again afterwards, and any remains of the first would show as a difference.
    BuildSubKeys(u8(second));
    const SubKeys secondAlone = subKeysNow();

    BuildSubKeys(u8(first));
    const QByteArray underFirst = desBlock(DesMode::Encrypt, block);
    BuildSubKeys(u8(second));
    // Building a key must replace the whole table, not combine with what was there, for instance
    // by setting bits without clearing the old ones.
    QVERIFY(subKeysNow() == secondAlone);
    const QByteArray underSecond = desBlock(DesMode::Encrypt, block);
    QCOMPARE(underSecond.toHex(), opensslEcb(block, second, true).toHex());
    // Makes sure that the two keys really lead to different ciphertext; otherwise the comparison
    // above could pass with the first key still in use.
    QVERIFY(underSecond != underFirst);
    // Further blocks, in either mode, still use the second key.
    QCOMPARE(desBlock(DesMode::Decrypt, underSecond), block);
    // The same decryption fed from the reference, so it does not depend on the unit's own
    // ciphertext.
    QCOMPARE(desBlock(DesMode::Decrypt, opensslEcb(block, second, true)), block);
}

void TestDes::hexPairValue_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("expected");
    // The first digit counts sixteen times: 4 * 16 + 15 = 79.
    QTest::newRow("upper case") << QByteArray("4F") << 79;
    QTest::newRow("lower case") << QByteArray("4f") << 79;
    QTest::newRow("zero") << QByteArray("00") << 0;
    QTest::newRow("largest") << QByteArray("FF") << 255;
    QTest::newRow("letters a-f") << QByteArray("af") << 0xAF;
    // The other character neither adds a value nor takes up a digit place: "7g" is 7, not 0x70.
    // The next row gives 7 as well, with the digit in second position.
    QTest::newRow("digit then other") << QByteArray("7g") << 7;
    QTest::newRow("other then digit") << QByteArray("g7") << 7;
    QTest::newRow("two others") << QByteArray("xz") << 0;
    QTest::newRow("G is no digit") << QByteArray("GG") << 0;
    QTest::newRow("NUL then digit") << raw("\0"
                                           "C")
                                    << 12;
    // The literal is split because a \x escape takes in all hex digits that follow, so "\xB89"
    // would be read as one character. The byte itself is above 127 and negative where char is
    // signed, which must not upset the digit test.
    QTest::newRow("high byte then digit") << QByteArray("\xB8"
                                                        "9")
                                          << 9;
    // With no digits the sum stays at its start value of 0; an empty view is a valid argument.
    QTest::newRow("empty") << QByteArray() << 0;
    QTest::newRow("one digit") << QByteArray("A") << 10;
    // The function is not limited to two characters: 1 * 256 + 10 * 16 + 2 = 418.
    QTest::newRow("three digits") << QByteArray("1A2") << 0x1A2;
    // Nine digits need more than 32 bits, so the leading 1 drops out and the low 32 bits remain,
    // 0x23456789. That value still fits a positive int, so the expected number is exact.
    QTest::newRow("nine digits wrap, no overflow") << QByteArray("123456789") << 0x23456789;
}

void TestDes::hexPairValue()
{
    QFETCH(QByteArray, text);
    QFETCH(int, expected);
    QCOMPARE(HexPairValue(view(text)), expected);
}

// Every ciphertext here comes from OpenSSL, so the rows do not lean on the unit's own encryption.
void TestDes::hexText_data()
{
    // Skipping has to happen in the data function, ahead of the first row, because the rows
    // themselves are computed with the reference.
    REQUIRE_REFERENCE();
    QTest::addColumn<QByteArray>("hex");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("plain");

    const QByteArray key("KarvoUpdKey");
    const QByteArray host("127.0.0.1:2121");
    const QByteArray hostHex = opensslHex(host, key);
    // 14 characters are filled up to 16 bytes, which makes 32 digits. The rows below cut this text
    // at 14, 15 and 30 digits and count on that length.
    QCOMPARE(hostHex.size(), 32);
    // Eight characters fill one block exactly, so this is 16 digits with no fill.
    const QByteArray twelveHex = opensslHex("12345678", key);

    QTest::newRow("two blocks") << hostHex << key << host;
    QTest::newRow("empty text") << QByteArray() << key << QByteArray();
    // Fewer than 16 digits hold no whole block, so this row and the next two expect an empty text,
    // not an error.
    QTest::newRow("one digit") << QByteArray("A") << key << QByteArray();
    QTest::newRow("15 digits") << hostHex.left(15) << key << QByteArray();
    QTest::newRow("14 digits, empty key") << hostHex.left(14) << QByteArray() << QByteArray();
    QTest::newRow("16 digits") << twelveHex << key << QByteArray("12345678");
    // Digits beyond the last whole group of 16 are dropped, whether it is a single one or whole
    // pairs as in the next row.
    QTest::newRow("17 digits as 16") << twelveHex + "F" << key << QByteArray("12345678");
    QTest::newRow("20 digits as 16") << twelveHex + "ABCD" << key << QByteArray("12345678");
    // 30 digits are one group of 16 and 14 left over, so just the first 8 characters of the host
    // come back.
    QTest::newRow("30 digits: first block only") << hostHex.left(30) << key << host.left(8);
    QTest::newRow("33 digits") << hostHex + "0" << key << host;
    QTest::newRow("lower case") << hostHex.toLower() << key << host;
    QByteArray mixed = hostHex;
    // Calling the non-const data() detaches the copy, so hostHex keeps its upper case for the
    // other rows.
    char* const m = mixed.data();
    // A step of 3 falls on even and odd positions in turn, so the first as well as the second
    // digit of a pair gets changed. The cast to unsigned char is needed because tolower is
    // undefined for negative values; decimal digits pass through unchanged.
    for (qsizetype i = 0; i < mixed.size(); i += 3)
        m[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[i])));
    QTest::newRow("mixed case") << mixed << key << host;

    // Ciphertext bytes chosen so that one pair is 0x0A, 0x0B or 0x00; the pair is then written
    // with a non-hex character, which still takes its place in the pair.
    const QByteArray chosen = QByteArray::fromHex("0A0B00C3D4E5F607");
    // The ciphertext is chosen and the plaintext follows from it, the reverse of the other rows.
    // The plaintext is arbitrary bytes, so the reference supplies the expected value, with
    // trailing NULs removed as usual.
    const QByteArray chosenPlain = opensslPlain(chosen, key);
    // "zA" counts as 0x0A. Had the 'z' been skipped before pairing, the digits after it would move
    // up by one place and the block would come out short.
    QTest::newRow("other char first in pair")
        << QByteArray("zA0B00C3D4E5F607") << key << chosenPlain;
    // "B?" counts as 0x0B, not 0xB0, following the same rule that the "digit then other" row of
    // hexPairValue checks.
    QTest::newRow("other char second in pair")
        << QByteArray("0AB?00C3D4E5F607") << key << chosenPlain;
    // "-+" has no digit at all and stands for 0x00, the third byte of the chosen block.
    QTest::newRow("pair of two others") << QByteArray("0A0B-+C3D4E5F607") << key << chosenPlain;
    // Both a NUL and a space keep their places: the pairs read NUL-A, 0B, space-0 and C3 onwards.
    // A NUL must not end the text early, which is why raw() and views with explicit sizes are
    // used.
    QTest::newRow("NUL and space in pairs") << raw("\0"
                                                   "A0B"
                                                   " "
                                                   "0C3D4E5F607")
                                            << key << chosenPlain;
    QTest::newRow("pair of two others, lower")
        << QByteArray("0a0bxxc3d4e5f607") << key << chosenPlain;

    const QByteArray value("update2024");
    // The ciphertext is made with the key already filled to 8 bytes, while the unit gets the
    // 3-byte key and has to add the five NULs itself.
    QTest::newRow("key shorter than 8")
        << opensslHex(value, raw("abc\0\0\0\0\0")) << QByteArray("abc") << value;
    QTest::newRow("empty key is 8 NULs")
        << opensslHex(value, raw("\0\0\0\0\0\0\0\0")) << QByteArray() << value;
    // The reverse case: encrypted under the first 8 bytes alone and decrypted with the 11-byte
    // key, so the last three must have no influence.
    QTest::newRow("key longer than 8")
        << opensslHex(value, "KarvoUpd") << QByteArray("KarvoUpdKey") << value;
    QTest::newRow("bytes after the 8th ignored")
        << opensslHex(value, "KarvoUpdKey") << QByteArray("KarvoUpd-something else") << value;
    // 'K'^1 = 'J', 'a'^1 = '`', 'o'^1 = 'n', 'd'^1 = 'e': lowest bits differ only.
    QTest::newRow("key differing in lowest bits")
        << opensslHex(value, "KarvoUpd") << QByteArray("J`rvnUpe") << value;
    QTest::newRow("wrong key gives other bytes")
        << opensslHex(value, "KarvoUpd") << QByteArray("KarvoUpe")
        << opensslPlain(QByteArray::fromHex(opensslHex(value, "KarvoUpd")), "KarvoUpe");

    // Six bytes get two NULs of fill. Just that tail is removed on the way back, while the two
    // NULs between the letters belong to the value.
    QTest::newRow("interior NULs kept")
        << opensslHex(raw("ab\0\0cd"), key) << key << raw("ab\0\0cd");
    QTest::newRow("leading NUL kept") << opensslHex(raw("\0x"), key) << key << raw("\0x");
    // 8 characters, 8 NULs and a 'z' make 17 bytes, filled to three blocks. The middle block
    // decrypts to NULs alone and must not be taken for the end of the text.
    QTest::newRow("NUL block inside kept") << opensslHex(raw("12345678\0\0\0\0\0\0\0\0z"), key)
                                           << key << raw("12345678\0\0\0\0\0\0\0\0z");
    // The value's own two NULs cannot be told from the three that fill the block, so a value
    // ending in NUL comes back shorter than it went in.
    QTest::newRow("trailing NULs dropped")
        << opensslHex(raw("abc\0\0"), key) << key << QByteArray("abc");
    // Trimming works on the joined text, not on the last block alone, so it can remove a complete
    // block and stop in the one before it.
    QTest::newRow("trailing NUL block dropped")
        << opensslHex(raw("12345678\0\0\0\0\0\0\0\0"), key) << key << QByteArray("12345678");
    QTest::newRow("all-NUL value is empty")
        << opensslHex(QByteArray(16, '\0'), key) << key << QByteArray();
    // A length that is already a multiple of 8 gets no additional block, and no byte of the value
    // may be lost to the trimming.
    QTest::newRow("exactly 16 bytes")
        << opensslHex("0123456789abcdef", key) << key << QByteArray("0123456789abcdef");
    // GBK for the two characters of "update", and 8-bit key bytes.
    QTest::newRow("8-bit value and key")
        << opensslHex("\xB8\xFC\xD0\xC2", "\xC9\xFD\xBC\xB6") << QByteArray("\xC9\xFD\xBC\xB6")
        << QByteArray("\xB8\xFC\xD0\xC2");
}

void TestDes::hexText()
{
    QFETCH(QByteArray, hex);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, plain);
    // DecryptHexText receives the key as written in the row; cutting or filling it is part of what
    // is tested. The result is converted with its length, so NULs inside it take part in the
    // comparison.
    QCOMPARE(fromStd(DecryptHexText(view(hex), view(key))), plain);
}

void TestDes::decryptTextIgnoresPartialBlock()
{
    REQUIRE_REFERENCE();
    const QByteArray key("KarvoUpdKey");
    // Ten characters give two blocks, so `cipher` is 16 raw bytes. DecryptText takes these bytes
    // directly, where DecryptHexText takes digits.
    const QByteArray cipher = QByteArray::fromHex(opensslHex("update2024", key));
    QCOMPARE(fromStd(DecryptText(view(cipher), view(key))), QByteArray("update2024"));
    // 19 bytes are two whole blocks and three left over, which are dropped instead of being filled
    // up and decrypted into stray characters.
    QCOMPARE(fromStd(DecryptText(view(cipher + "xyz"), view(key))), QByteArray("update2024"));
    // One byte short of two blocks loses the second block entirely and leaves the first 8
    // characters; the 7 bytes in the next line hold no block and give an empty text.
    QCOMPARE(fromStd(DecryptText(view(cipher.left(15)), view(key))), QByteArray("update20"));
    QCOMPARE(fromStd(DecryptText(view(cipher.left(7)), view(key))), QByteArray());
}

void TestDes::encryptHexTextMatchesDeploymentFormat()
{
    REQUIRE_REFERENCE();
    QRandomGenerator rng(0xE4C2DE47);
    for (int i = 0; i < 300; ++i) {
        // Lengths run from 0 to 40 bytes, which covers the empty text, exact multiples of 8 and
        // partial blocks, up to five blocks in all.
        QByteArray plain = randomBytes(rng, rng.bounded(41));
        if (plain.endsWith('\0'))
            plain.back() = 'x'; // a trailing NUL cannot come back by design
        // 0 to 12 bytes, so that empty, short, exact and overlong keys all occur.
        const QByteArray key = randomBytes(rng, rng.bounded(13));
        const QByteArray hex = fromStd(EncryptHexText(view(plain), view(key)));
        // Compares the digits themselves, including their case and the number of blocks, so the
        // unit's fill and key handling must match the reference exactly.
        QCOMPARE(hex, opensslHex(plain, key));
        QCOMPARE(fromStd(DecryptHexText(view(hex), view(key))), plain);
        // The ciphertext is written in upper case, but reading it must not depend on that.
        QCOMPARE(fromStd(DecryptHexText(view(hex.toLower()), view(key))), plain);
    }
    // An empty text stays empty and does not turn into a block of NULs, in line with opensslHex,
    // which adds no fill at length 0.
    QCOMPARE(fromStd(EncryptHexText({}, "key")), QByteArray());
}

void TestDes::compiledInSettingsAreTheDemoServer()
{
#ifndef UPDATER_DEMO_CONNECTION_SETTINGS
    // The skip happens at run time and the lines after it are still compiled, so a build with its
    // own settings has to define the same macros.
    QSKIP("this build carries its own connection settings");
#endif
    // The decryptions below use the whole key as configured; DecryptHexText takes the first 8
    // bytes of it.
    const QByteArray key(UPDATER_SETTINGS_CIPHER_KEY);
    QCOMPARE(key, QByteArray("KarvoUpdKey"));
    QCOMPARE(fromStd(DecryptHexText(UPDATER_ENCRYPTED_FTP_HOST, view(key))),
        QByteArray("127.0.0.1:2121"));
    QCOMPARE(fromStd(DecryptHexText(UPDATER_ENCRYPTED_FTP_PASSWORD, view(key))),
        QByteArray("update2024"));
    QCOMPARE(fromStd(DecryptHexText(UPDATER_ENCRYPTED_FTP_USER, view(key))), QByteArray("update"));
    // Whole blocks in upper-case digits, as a deployment writes them.
    for (const char* hex : { UPDATER_ENCRYPTED_FTP_HOST, UPDATER_ENCRYPTED_FTP_PASSWORD,
             UPDATER_ENCRYPTED_FTP_USER }) {
        const QByteArray h(hex);
        // One block of 8 bytes is 16 digits. This needs a check of its own because DecryptHexText
        // silently drops an incomplete group, so a setting with digits too many would still
        // decrypt correctly above.
        QVERIFY(!h.isEmpty() && h.size() % 16 == 0);
        // Decryption accepts either case, so the rows above would not notice lower-case digits
        // either.
        QCOMPARE(h, h.toUpper());
    }
}

// Supplies main() without a GUI application, so the tests run without a display. The .moc include
// below is needed because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(TestDes)
#include "tst_des.moc"
