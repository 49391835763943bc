// minisign's file formats over libsodium: the byte layouts of its public key, secret key and
// signature, their base64 lines, and the Ed25519 / BLAKE2b / scrypt calls that check and make them.
#include "sign/minisign.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace minisign {

namespace {

// Signature::parse cuts these prefixes off and text() puts them back, so a Signature holds its
// comments without them. Their lengths, 19 and 17, count toward the line limits below.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// minisign reads comment lines into buffers of these sizes; longer lines are not its files.
constexpr std::size_t kCommentMax = 1024;
constexpr std::size_t kTrustedCommentMax = 8192;

// 'Ed' has two uses: it marks a signature over the whole file, and it is the key type tag of
// public and secret keys, whichever form of signature they make. 'ED' marks a signature over the
// file's BLAKE2b hash.
constexpr unsigned char kAlgLegacy[2] = { 'E', 'd' };
constexpr unsigned char kAlgPrehashed[2] = { 'E', 'D' };
constexpr unsigned char kKdfScrypt[2] = { 'S', 'c' };
constexpr unsigned char kKdfNone[2] = { 0, 0 };
constexpr unsigned char kChkBlake2b[2] = { 'B', '2' };

// Byte layouts, all fields packed in this order.
constexpr std::size_t kPublicKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
constexpr std::size_t kSaltBytes = crypto_pwhash_scryptsalsa208sha256_SALTBYTES; // 32
constexpr std::size_t kKeynumSkBytes = 8 + 64 + 32; // key id, secret key, checksum
// 2 + 2 + 2 + 32 + 8 + 8 + 104 = 158 bytes. The salt starts at 6, the two scrypt limits at 38 and
// 46, and the key id at 54, so the 104 bytes from there end the record exactly.
constexpr std::size_t kSecretKeyBytes = 2 + 2 + 2 + kSaltBytes + 8 + 8 + kKeynumSkBytes;
constexpr std::size_t kSkKdfOffset = 2;
constexpr std::size_t kSkChkAlgOffset = 4;
constexpr std::size_t kSkSaltOffset = 6;
constexpr std::size_t kSkOpsOffset = kSkSaltOffset + kSaltBytes;
constexpr std::size_t kSkMemOffset = kSkOpsOffset + 8;
constexpr std::size_t kSkKeynumOffset = kSkMemOffset + 8;

// Builds the value from the highest byte down, which gives the same number whatever the machine's
// byte order: the bytes 01 02 followed by six zeros read as 0x0201 = 513.
std::uint64_t loadLe64(const unsigned char* p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

void storeLe64(unsigned char* p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Decodes standard base64 with padding into exactly `expected` bytes; anything else throws.
std::vector<unsigned char> decodeBase64(
    std::string_view text, std::size_t expected, const char* what)
{
    // The spare bytes leave room for text that decodes to slightly more than expected, which the
    // length test then refuses.
    std::vector<unsigned char> bytes(expected + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, sodium_base642bin stops at the first character it cannot use and still
    // reports success, so the test against the end of the text is what refuses trailing
    // characters. The length test refuses well-formed base64 of the wrong size, such as 41 bytes
    // for a 42-byte public key.
    if (text.empty()
        || sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
               &end, sodium_base64_VARIANT_ORIGINAL)
            != 0
        || end != text.data() + text.size() || length != expected)
        throw Error(std::string("the ") + what + " is not the base64 text of one");
    bytes.resize(length);
    return bytes;
}

std::string encodeBase64(Bytes bytes)
{
    // The encoded length counts the closing NUL: 42 bytes need 57 characters, 56 of them text. The
    // resize below drops the NUL, which would otherwise end up inside the file's line.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(
        text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return text;
}

std::string_view trimmed(std::string_view s)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Splits off the next line (LF or CRLF); a CR or NUL inside a line is not part of minisign's
// files. Returns false at the end of the text.
bool nextLine(std::string_view& rest, std::string_view& line, const char* what)
{
    if (rest.empty())
        return false;
    // Without an LF the rest of the text is the last line, since substr takes npos as "to the
    // end". A text that ends in LF gives no empty line after it.
    const std::size_t lf = rest.find('\n');
    line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    // One CR before the LF belongs to the line ending. A second one stays in the line and makes
    // the check below throw.
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos)
        throw Error(std::string("the ") + what + " line holds a control character");
    return true;
}

bool startsWith(std::string_view s, std::string_view prefix)
{
    // substr stops at the end of a short text, so a line shorter than the prefix compares unequal
    // instead of throwing.
    return s.substr(0, prefix.size()) == prefix;
}

void checkCommentText(std::string_view comment, std::size_t max, const char* what)
{
    // The explicit length of 3 brings the NUL into the set; a view made from the literal alone
    // would end before it. A line break let through here would shift the lines that
    // Signature::parse counts.
    if (comment.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw Error(std::string("the ") + what + " must be one line");
    if (comment.size() >= max)
        throw Error(std::string("the ") + what + " is too long");
}

// minisign's checksum of a secret key: BLAKE2b-256 over the algorithm, the key id and the key.
std::array<unsigned char, 32> secretKeyChecksum(
    const KeyId& id, const std::array<unsigned char, 64>& key)
{
    std::array<unsigned char, 32> chk {};
    // The hash is unkeyed, and the three updates amount to one over 2 + 8 + 64 = 74 bytes. Their
    // order is part of the format: with another order, fromFile would refuse existing key files.
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, chk.size());
    crypto_generichash_update(&state, kAlgLegacy, sizeof kAlgLegacy);
    crypto_generichash_update(&state, id.data(), id.size());
    crypto_generichash_update(&state, key.data(), key.size());
    crypto_generichash_final(&state, chk.data(), chk.size());
    return chk;
}

// The scrypt key stream that minisign XORs over key id, key and checksum.
void applyPasswordStream(unsigned char* keynumSk, std::string_view password,
    const unsigned char* salt, std::uint64_t opsLimit, std::uint64_t memLimit)
{
    std::array<unsigned char, kKeynumSkBytes> stream {};
    // The comparison with SIZE_MAX matters where size_t has 32 bits: the cast would cut a larger
    // limit down and derive a different stream. A failed derivation throws before the caller's
    // buffer is touched.
    if (memLimit > SIZE_MAX
        || crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), password.data(),
               password.size(), salt, opsLimit, static_cast<std::size_t>(memLimit))
            != 0)
        throw Error("cannot derive the key from the password (not enough memory for the key "
                    "file's scrypt limits?)");
    // XOR undoes itself, so fileText encrypts and fromFile decrypts with this same function. A
    // wrong password raises no error here; it leaves noise that fromFile's checksum test refuses.
    for (std::size_t i = 0; i < stream.size(); ++i)
        keynumSk[i] ^= stream[i];
    sodium_memzero(stream.data(), stream.size());
}

} // namespace

void initialize()
{
    // sodium_init returns 1 when the library is already set up, so a repeated call is no error and
    // the entry points can call this without keeping track.
    if (sodium_init() < 0)
        throw Error("libsodium cannot be initialised");
}

std::string keyIdText(const KeyId& id)
{
    // Sixteen hex digits and the NUL fill the buffer. The id is read as a little-endian number, so
    // its last byte is printed first.
    char text[17];
    std::snprintf(
        text, sizeof text, "%016llX", static_cast<unsigned long long>(loadLe64(id.data())));
    return text;
}

// --- public key ---

PublicKey PublicKey::fromBase64(std::string_view line)
{
    initialize();
    const std::vector<unsigned char> bytes
        = decodeBase64(trimmed(line), kPublicKeyBytes, "public key");
    if (!std::equal(bytes.begin(), bytes.begin() + 2, kAlgLegacy))
        throw Error("the public key is not an Ed25519 minisign key");
    PublicKey key;
    // After the tag come the key id in bytes 2 to 9 and the Ed25519 key in bytes 10 to 41;
    // base64() packs them at the same places.
    std::copy_n(bytes.begin() + 2, 8, key.keyId.begin());
    std::copy_n(bytes.begin() + 10, 32, key.key.begin());
    return key;
}

PublicKey PublicKey::fromFile(std::string_view text)
{
    std::string_view rest = text, comment, line;
    // The comment's wording is not compared with a prefix, and lines after the second are ignored.
    if (!nextLine(rest, comment, "public key comment") || !nextLine(rest, line, "public key"))
        throw Error("a public key file holds a comment line and the key's base64 line");
    if (comment.size() >= kCommentMax)
        throw Error("the public key file's comment line is too long");
    return fromBase64(line);
}

std::string PublicKey::base64() const
{
    std::array<unsigned char, kPublicKeyBytes> bytes {};
    std::copy_n(kAlgLegacy, 2, bytes.begin());
    std::copy(keyId.begin(), keyId.end(), bytes.begin() + 2);
    std::copy(key.begin(), key.end(), bytes.begin() + 10);
    return encodeBase64(bytes);
}

std::string PublicKey::fileText() const
{
    return std::string(kUntrustedPrefix) + "minisign public key " + keyIdText(keyId) + "\n"
        + base64() + "\n";
}

// --- signature ---

Signature Signature::parse(std::string_view text)
{
    initialize();
    // Parsing settles the form alone; whether the signatures match a key is decided in verify.
    // Text after the fourth line is ignored.
    std::string_view rest = text, untrusted, sigLine, trusted, globalLine;
    if (!nextLine(rest, untrusted, "untrusted comment") || !nextLine(rest, sigLine, "signature")
        || !nextLine(rest, trusted, "trusted comment")
        || !nextLine(rest, globalLine, "global signature"))
        throw Error("a signature file holds four lines: untrusted comment, signature, trusted "
                    "comment, global signature");
    if (!startsWith(untrusted, kUntrustedPrefix))
        throw Error("the signature's first line does not start with \"untrusted comment: \"");
    if (untrusted.size() >= kCommentMax)
        throw Error("the signature's untrusted comment is too long");
    if (!startsWith(trusted, kTrustedPrefix))
        throw Error("the signature's third line does not start with \"trusted comment: \"");
    if (trusted.size() >= kTrustedCommentMax)
        throw Error("the signature's trusted comment is too long");

    const std::vector<unsigned char> bytes = decodeBase64(sigLine, kSignatureBytes, "signature");
    Signature sig;
    // The tag kept here later decides whether verify checks the message itself or its hash.
    if (std::equal(bytes.begin(), bytes.begin() + 2, kAlgLegacy))
        sig.algorithm = Algorithm::Legacy;
    else if (std::equal(bytes.begin(), bytes.begin() + 2, kAlgPrehashed))
        sig.algorithm = Algorithm::Prehashed;
    else
        throw Error("the signature's algorithm is neither Ed nor ED");
    std::copy_n(bytes.begin() + 2, 8, sig.keyId.begin());
    std::copy_n(bytes.begin() + 10, 64, sig.signature.begin());
    // The global signature is a bare 64-byte Ed25519 signature, with no tag or key id in front.
    const std::vector<unsigned char> global
        = decodeBase64(trimmed(globalLine), 64, "global signature");
    std::copy(global.begin(), global.end(), sig.globalSignature.begin());
    sig.untrustedComment = std::string(untrusted.substr(kUntrustedPrefix.size()));
    sig.trustedComment = std::string(trusted.substr(kTrustedPrefix.size()));
    return sig;
}

std::string Signature::text() const
{
    // Packs the fields at the offsets parse reads them from. Line ends are written as LF, so a
    // signature parsed from CRLF text does not come back byte for byte.
    std::array<unsigned char, kSignatureBytes> bytes {};
    std::copy_n(algorithm == Algorithm::Legacy ? kAlgLegacy : kAlgPrehashed, 2, bytes.begin());
    std::copy(keyId.begin(), keyId.end(), bytes.begin() + 2);
    std::copy(signature.begin(), signature.end(), bytes.begin() + 10);
    return std::string(kUntrustedPrefix) + untrustedComment + "\n" + encodeBase64(bytes) + "\n"
        + std::string(kTrustedPrefix) + trustedComment + "\n" + encodeBase64(globalSignature)
        + "\n";
}

// --- hashing and verification ---

Prehash::Prehash()
{
    initialize();
    // Asks for an unkeyed 64-byte hash. The length is part of BLAKE2b's parameters, so it must
    // agree with the 64 bytes that final() takes out.
    crypto_generichash_init(&m_state, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void Prehash::update(Bytes data)
{
    // The hash depends on the bytes and not on how they are divided, so a large file can be fed in
    // pieces.
    crypto_generichash_update(&m_state, data.data(), data.size());
}

std::array<unsigned char, 64> Prehash::final()
{
    std::array<unsigned char, 64> hash {};
    // This ends the state: hashing another message needs a new Prehash.
    crypto_generichash_final(&m_state, hash.data(), hash.size());
    return hash;
}

namespace {

void verifySigned(const PublicKey& key, const Signature& sig, Bytes signedBytes)
{
    // Comparing the ids first lets a file signed with another key be reported as such, not as a
    // mismatch. Equal ids prove nothing by themselves; the two signature checks below do.
    if (sig.keyId != key.keyId)
        throw Error("the signature was made by the key " + keyIdText(sig.keyId)
            + ", not by the key " + keyIdText(key.keyId));
    if (crypto_sign_verify_detached(
            sig.signature.data(), signedBytes.data(), signedBytes.size(), key.key.data())
        != 0)
        throw Error("the signature does not match the file");
    // Rebuilds the bytes that signBytes signed second: the 64-byte signature, then the trusted
    // comment without its prefix. A comment "abc" gives 67 bytes. This ties the comment to this
    // one signature, so it cannot be taken over from another; the untrusted comment has no part in
    // it.
    std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trustedComment.begin(), sig.trustedComment.end());
    if (crypto_sign_verify_detached(
            sig.globalSignature.data(), global.data(), global.size(), key.key.data())
        != 0)
        throw Error("the signature's trusted comment does not verify");
}

} // namespace

void verify(const PublicKey& key, const Signature& signature, Bytes message)
{
    initialize();
    if (signature.algorithm == Algorithm::Legacy) {
        verifySigned(key, signature, message);
        return;
    }
    Prehash hash;
    hash.update(message);
    verifyPrehashed(key, signature, hash.final());
}

void verifyPrehashed(
    const PublicKey& key, const Signature& signature, const std::array<unsigned char, 64>& hash)
{
    initialize();
    // Without this test the 64 hash bytes would be checked as if they were the file, and a legacy
    // signature would fail with a misleading message.
    if (signature.algorithm != Algorithm::Prehashed)
        throw Error("a legacy (Ed) signature covers the whole file, not its hash");
    verifySigned(key, signature, hash);
}

// --- secret key ---

KdfLimits KdfLimits::sensitive()
{
    // scrypt needs about 1 GiB of memory at these limits. fileText stores them in the key file, so
    // opening the file later costs as much as writing it.
    return { crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE,
        crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE };
}

SecretKey::SecretKey(SecretKey&& other) noexcept
    : m_keyId(other.m_keyId)
    , m_key(other.m_key)
{
    // Moving an array copies it, so the source would keep a second copy of the key. The source's
    // key id stays, but the object can no longer sign for it.
    sodium_memzero(other.m_key.data(), other.m_key.size());
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept
{
    // Without this test, assigning an object to itself would wipe its own key.
    if (this != &other) {
        m_keyId = other.m_keyId;
        m_key = other.m_key;
        sodium_memzero(other.m_key.data(), other.m_key.size());
    }
    return *this;
}

SecretKey::~SecretKey()
{
    // sodium_memzero is used because a compiler may drop a plain memset on memory that is about to
    // go away.
    sodium_memzero(m_key.data(), m_key.size());
}

SecretKey SecretKey::generate()
{
    initialize();
    SecretKey key;
    std::array<unsigned char, 32> publicKey {};
    // The key id is random and not derived from the key. The public key output is dropped because
    // the last 32 bytes of the secret key repeat it, and publicKey() takes it from there.
    randombytes_buf(key.m_keyId.data(), key.m_keyId.size());
    crypto_sign_keypair(publicKey.data(), key.m_key.data());
    return key;
}

namespace {

// Checks the layout without decrypting: in a password-protected file the key id, key and checksum
// come back still encrypted. Otherwise the result holds the key in the clear, so both callers wipe
// it.
std::vector<unsigned char> secretKeyBytes(std::string_view text)
{
    std::string_view rest = text, comment, line;
    if (!nextLine(rest, comment, "secret key comment") || !nextLine(rest, line, "secret key"))
        throw Error("a secret key file holds a comment line and the key's base64 line");
    std::vector<unsigned char> bytes = decodeBase64(trimmed(line), kSecretKeyBytes, "secret key");
    if (!std::equal(bytes.begin(), bytes.begin() + 2, kAlgLegacy))
        throw Error("the secret key is not an Ed25519 minisign key");
    if (!std::equal(
            bytes.begin() + kSkChkAlgOffset, bytes.begin() + kSkChkAlgOffset + 2, kChkBlake2b))
        throw Error("the secret key's checksum is not BLAKE2b");
    const auto kdf = bytes.begin() + kSkKdfOffset;
    // With just these two byte pairs let through, the callers can tell them apart by the first
    // byte, 'S' or 0.
    if (!std::equal(kdf, kdf + 2, kKdfScrypt) && !std::equal(kdf, kdf + 2, kKdfNone))
        throw Error("the secret key is protected by an unknown key derivation");
    return bytes;
}

} // namespace

bool SecretKey::fileIsEncrypted(std::string_view text)
{
    initialize();
    std::vector<unsigned char> bytes = secretKeyBytes(text);
    const bool encrypted = bytes[kSkKdfOffset] == kKdfScrypt[0];
    sodium_memzero(bytes.data(), bytes.size());
    return encrypted;
}

SecretKey SecretKey::fromFile(std::string_view text, std::string_view password)
{
    initialize();
    std::vector<unsigned char> bytes = secretKeyBytes(text);
    // The destructor wipes the buffer on the throwing paths too. It is declared after `bytes` and
    // so runs first, while the buffer still exists.
    struct Wipe {
        std::vector<unsigned char>& b;
        ~Wipe() { sodium_memzero(b.data(), b.size()); }
    } wipe { bytes };

    unsigned char* keynumSk = bytes.data() + kSkKeynumOffset;
    const bool encrypted = bytes[kSkKdfOffset] == kKdfScrypt[0];
    // Salt and limits come from the file, so a key written with other limits still opens. The
    // decryption is done in place, and for a file in the clear the password is ignored.
    if (encrypted)
        applyPasswordStream(keynumSk, password, bytes.data() + kSkSaltOffset,
            loadLe64(bytes.data() + kSkOpsOffset), loadLe64(bytes.data() + kSkMemOffset));

    SecretKey key;
    std::copy_n(keynumSk, 8, key.m_keyId.begin());
    std::copy_n(keynumSk + 8, 64, key.m_key.begin());
    std::array<unsigned char, 32> chk {};
    std::copy_n(keynumSk + 72, 32, chk.begin());
    const std::array<unsigned char, 32> expected = secretKeyChecksum(key.m_keyId, key.m_key);
    // minisign -W leaves the checksum of a key in the clear at zero.
    const bool zeroChecksum = sodium_is_zero(chk.data(), chk.size()) != 0;
    // An encrypted file gets no exemption for a zero checksum: the checksum is what reveals a
    // wrong password. A key in the clear is compared when its checksum is not zero.
    if ((encrypted || !zeroChecksum) && sodium_memcmp(chk.data(), expected.data(), 32) != 0)
        throw Error(encrypted ? "wrong password for that secret key"
                              : "the secret key's checksum does not match (damaged key file)");
    // The key's second half is its public key; it must be the one its first half makes.
    std::array<unsigned char, 32> publicKey {};
    std::array<unsigned char, 64> rebuilt {};
    // The seed is the first 32 bytes of the 64. libsodium writes it back followed by the public
    // key made from it, so a difference can lie just in the second half. This also catches damage
    // in a file whose checksum is zero.
    crypto_sign_seed_keypair(publicKey.data(), rebuilt.data(), key.m_key.data());
    const bool consistent = sodium_memcmp(rebuilt.data(), key.m_key.data(), 64) == 0;
    sodium_memzero(rebuilt.data(), rebuilt.size());
    if (!consistent)
        throw Error("the secret key is damaged (its halves do not belong together)");
    return key;
}

PublicKey SecretKey::publicKey() const
{
    PublicKey key;
    key.keyId = m_keyId;
    crypto_sign_ed25519_sk_to_pk(key.key.data(), m_key.data());
    return key;
}

std::string SecretKey::fileText(std::optional<std::string_view> password, KdfLimits limits) const
{
    initialize();
    std::array<unsigned char, kSecretKeyBytes> bytes {};
    std::copy_n(kAlgLegacy, 2, bytes.begin());
    // Whether the optional holds a value decides this, not the password's length. Without one, the
    // salt and limit fields keep the zeros they were initialised with.
    std::copy_n(password ? kKdfScrypt : kKdfNone, 2, bytes.begin() + kSkKdfOffset);
    std::copy_n(kChkBlake2b, 2, bytes.begin() + kSkChkAlgOffset);
    unsigned char* keynumSk = bytes.data() + kSkKeynumOffset;
    std::copy(m_keyId.begin(), m_keyId.end(), keynumSk);
    std::copy(m_key.begin(), m_key.end(), keynumSk + 8);
    // The checksum is taken over the clear key and then encrypted along with it, matching
    // fromFile, which decrypts before it compares.
    const std::array<unsigned char, 32> chk = secretKeyChecksum(m_keyId, m_key);
    std::copy(chk.begin(), chk.end(), keynumSk + 72);
    if (password) {
        // A fresh salt for each call makes two files of the same key and password differ. It must
        // be in place before the stream is derived from it.
        randombytes_buf(bytes.data() + kSkSaltOffset, kSaltBytes);
        storeLe64(bytes.data() + kSkOpsOffset, limits.opsLimit);
        storeLe64(bytes.data() + kSkMemOffset, limits.memLimit);
        applyPasswordStream(
            keynumSk, *password, bytes.data() + kSkSaltOffset, limits.opsLimit, limits.memLimit);
    }
    std::string text = std::string(kUntrustedPrefix)
        + (password ? "minisign encrypted secret key" : "minisign secret key") + "\n"
        + encodeBase64(bytes) + "\n";
    // The returned text is the caller's to protect: without a password it carries the key in the
    // clear.
    sodium_memzero(bytes.data(), bytes.size());
    return text;
}

Signature SecretKey::signBytes(Bytes message, Algorithm algorithm, std::string_view trustedComment,
    std::string_view untrustedComment) const
{
    checkCommentText(trustedComment, kTrustedCommentMax - kTrustedPrefix.size(), "trusted comment");
    checkCommentText(untrustedComment, kCommentMax - kUntrustedPrefix.size(), "untrusted comment");
    Signature sig;
    sig.algorithm = algorithm;
    sig.keyId = m_keyId;
    sig.untrustedComment = std::string(untrustedComment);
    sig.trustedComment = std::string(trustedComment);
    crypto_sign_detached(
        sig.signature.data(), nullptr, message.data(), message.size(), m_key.data());
    // The second signature covers the first one, so it has to be made after it, over the same
    // bytes that verifySigned puts together.
    std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), trustedComment.begin(), trustedComment.end());
    crypto_sign_detached(
        sig.globalSignature.data(), nullptr, global.data(), global.size(), m_key.data());
    return sig;
}

Signature SecretKey::sign(Bytes message, std::string_view trustedComment, Algorithm algorithm,
    std::string_view untrustedComment) const
{
    initialize();
    // A legacy signature covers the message itself, which must therefore be in memory whole; the
    // other form signs its 64-byte hash.
    if (algorithm == Algorithm::Legacy)
        return signBytes(message, algorithm, trustedComment, untrustedComment);
    Prehash hash;
    hash.update(message);
    return signPrehashed(hash.final(), trustedComment, untrustedComment);
}

Signature SecretKey::signPrehashed(const std::array<unsigned char, 64>& hash,
    std::string_view trustedComment, std::string_view untrustedComment) const
{
    initialize();
    return signBytes(hash, Algorithm::Prehashed, trustedComment, untrustedComment);
}

} // namespace minisign
