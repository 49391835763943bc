// minisign's secret key format over libsodium: its byte layout, the scrypt stream that protects
// it and its BLAKE2b checksum, and the Ed25519 calls that make signatures.
#include "sign/minisign_sign.h"

#include "sign/minisign_format.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace minisign {

using namespace format;

namespace {

// fileText writes 'Sc' when it is given a password and two zero bytes when it is not;
// secretKeyBytes refuses other values.
constexpr unsigned char kKdfScrypt[2] = { 'S', 'c' };
constexpr unsigned char kKdfNone[2] = { 0, 0 };
constexpr unsigned char kChkBlake2b[2] = { 'B', '2' };

// Byte layout, all fields packed in this order.
constexpr std::size_t kSaltBytes = crypto_pwhash_scryptsalsa208sha256_SALTBYTES; // 32
constexpr std::size_t kKeynumSkBytes = 8 + 64 + 32; // key id, secret key, checksum
// The fields before the key id take 6 + 32 + 16 = 54 bytes and the protected part 104, which makes
// 158. In base64 that is a line of 212 characters.
constexpr std::size_t kSecretKeyBytes = 2 + 2 + 2 + kSaltBytes + 8 + 8 + kKeynumSkBytes;
constexpr std::size_t kSkKdfOffset = 2;
constexpr std::size_t kSkChkAlgOffset = 4;
constexpr std::size_t kSkSaltOffset = 6;
constexpr std::size_t kSkOpsOffset = kSkSaltOffset + kSaltBytes;
constexpr std::size_t kSkMemOffset = kSkOpsOffset + 8;
constexpr std::size_t kSkKeynumOffset = kSkMemOffset + 8;

// Writes the lowest byte first, so that loadLe64 reads the same number back on a machine of either
// byte order: 513 = 0x0201 is stored as 01 02 and six zeros.
void storeLe64(unsigned char* p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void checkCommentText(std::string_view comment, std::size_t max, const char* what)
{
    // The view is given its length, 3, because the set contains a NUL that would otherwise end it.
    // An embedded line break would turn one comment into two lines of the signature file.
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
    crypto_generichash_state state;
    // The null key and zero length select plain BLAKE2b, and the size given here must match the
    // one given to final. The tag goes in first, then the id, then the key, as fromFile expects
    // when it recomputes the sum.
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
    // Where size_t is narrower than 64 bits, a limit read from a file may not fit; it is refused
    // here because the cast would silently change it and with it the derived stream.
    if (memLimit > SIZE_MAX
        || crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), password.data(),
               password.size(), salt, opsLimit, static_cast<std::size_t>(memLimit))
            != 0)
        throw Error("cannot derive the key from the password (not enough memory for the key "
                    "file's scrypt limits?)");
    // Applying the same stream twice restores the bytes, so one function serves both directions.
    // Whether the password was right shows later, in fromFile's checksum test.
    for (std::size_t i = 0; i < stream.size(); ++i)
        keynumSk[i] ^= stream[i];
    sodium_memzero(stream.data(), stream.size());
}

} // namespace

KdfLimits KdfLimits::sensitive()
{
    return { crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE,
        crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE };
}

SecretKey::SecretKey(SecretKey&& other) noexcept
    : m_keyId(other.m_keyId)
    , m_key(other.m_key)
{
    // The array was copied, not emptied, so the wipe is what leaves a single holder of the key.
    sodium_memzero(other.m_key.data(), other.m_key.size());
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept
{
    // Self-assignment must skip the wipe below, which would otherwise erase the object's own key.
    if (this != &other) {
        m_keyId = other.m_keyId;
        m_key = other.m_key;
        sodium_memzero(other.m_key.data(), other.m_key.size());
    }
    return *this;
}

SecretKey::~SecretKey()
{
    sodium_memzero(m_key.data(), m_key.size());
}

SecretKey SecretKey::generate()
{
    initialize();
    SecretKey key;
    std::array<unsigned char, 32> publicKey {};
    randombytes_buf(key.m_keyId.data(), key.m_keyId.size());
    // An Ed25519 secret key in libsodium's form is the 32-byte seed followed by the public key, so
    // the separate public key output need not be kept.
    crypto_sign_keypair(publicKey.data(), key.m_key.data());
    return key;
}

namespace {

// Returns the 158 decoded bytes with their tags checked but the password stream still on. The
// caller has to wipe them, since a file without a password yields the key itself.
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
    if (!std::equal(kdf, kdf + 2, kKdfScrypt) && !std::equal(kdf, kdf + 2, kKdfNone))
        throw Error("the secret key is protected by an unknown key derivation");
    return bytes;
}

} // namespace

bool SecretKey::fileIsEncrypted(std::string_view text)
{
    initialize();
    std::vector<unsigned char> bytes = secretKeyBytes(text);
    // The first byte is enough, as secretKeyBytes has let through nothing but 'Sc' and two zeros.
    // No password is needed to ask this.
    const bool encrypted = bytes[kSkKdfOffset] == kKdfScrypt[0];
    sodium_memzero(bytes.data(), bytes.size());
    return encrypted;
}

SecretKey SecretKey::fromFile(std::string_view text, std::string_view password)
{
    initialize();
    std::vector<unsigned char> bytes = secretKeyBytes(text);
    // Wiping from a destructor covers the throws below as well as the normal return. The reference
    // stays valid because `wipe` is destroyed before `bytes`.
    struct Wipe {
        std::vector<unsigned char>& b;
        ~Wipe() { sodium_memzero(b.data(), b.size()); }
    } wipe { bytes };

    unsigned char* keynumSk = bytes.data() + kSkKeynumOffset;
    const bool encrypted = bytes[kSkKdfOffset] == kKdfScrypt[0];
    // The file's own salt and limits are used, so the memory needed is what the file asks for.
    // From here on the buffer holds the clear key id, key and checksum, at 0, 8 and 72 from
    // keynumSk.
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
    // With the wrong password the decrypted bytes are noise and the sum fails. The zero checksum
    // is accepted just for files that were not encrypted.
    if ((encrypted || !zeroChecksum) && sodium_memcmp(chk.data(), expected.data(), 32) != 0)
        throw Error(encrypted ? "wrong password for that secret key"
                              : "the secret key's checksum does not match (damaged key file)");
    // The key's second half is its public key; it must be the one its first half makes.
    std::array<unsigned char, 32> publicKey {};
    std::array<unsigned char, 64> rebuilt {};
    // Rebuilds the 64 bytes from the 32-byte seed in the first half. A key file with a zero
    // checksum has skipped the comparison above, so this is what detects its damage.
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
    // Copies the last 32 bytes of the secret key; nothing is computed, which is why fromFile
    // checks that they fit the seed.
    crypto_sign_ed25519_sk_to_pk(key.key.data(), m_key.data());
    return key;
}

std::string SecretKey::fileText(std::optional<std::string_view> password, KdfLimits limits) const
{
    initialize();
    std::array<unsigned char, kSecretKeyBytes> bytes {};
    std::copy_n(kAlgLegacy, 2, bytes.begin());
    std::copy_n(password ? kKdfScrypt : kKdfNone, 2, bytes.begin() + kSkKdfOffset);
    std::copy_n(kChkBlake2b, 2, bytes.begin() + kSkChkAlgOffset);
    unsigned char* keynumSk = bytes.data() + kSkKeynumOffset;
    std::copy(m_keyId.begin(), m_keyId.end(), keynumSk);
    std::copy(m_key.begin(), m_key.end(), keynumSk + 8);
    // The sum has to be computed and stored before the stream is applied, because it is encrypted
    // together with the key.
    const std::array<unsigned char, 32> chk = secretKeyChecksum(m_keyId, m_key);
    std::copy(chk.begin(), chk.end(), keynumSk + 72);
    if (password) {
        // Salt and limits stay readable in the file: fromFile needs them to derive the stream
        // again. A new random salt gives a different stream even for the same password.
        randombytes_buf(bytes.data() + kSkSaltOffset, kSaltBytes);
        storeLe64(bytes.data() + kSkOpsOffset, limits.opsLimit);
        storeLe64(bytes.data() + kSkMemOffset, limits.memLimit);
        applyPasswordStream(
            keynumSk, *password, bytes.data() + kSkSaltOffset, limits.opsLimit, limits.memLimit);
    }
    std::string text = std::string(kUntrustedPrefix)
        + (password ? "minisign encrypted secret key" : "minisign secret key") + "\n"
        + encodeBase64(bytes) + "\n";
    sodium_memzero(bytes.data(), bytes.size());
    return text;
}

Signature SecretKey::signBytes(Bytes message, Algorithm algorithm, std::string_view trustedComment,
    std::string_view untrustedComment) const
{
    // The prefix lengths are taken off first, so an untrusted comment may have up to 1024 - 19 - 1
    // = 1004 bytes. Refusing longer ones here keeps out signatures that parse would reject.
    checkCommentText(trustedComment, kTrustedCommentMax - kTrustedPrefix.size(), "trusted comment");
    checkCommentText(untrustedComment, kCommentMax - kUntrustedPrefix.size(), "untrusted comment");
    Signature sig;
    sig.algorithm = algorithm;
    sig.keyId = m_keyId;
    sig.untrustedComment = std::string(untrustedComment);
    sig.trustedComment = std::string(trustedComment);
    crypto_sign_detached(
        sig.signature.data(), nullptr, message.data(), message.size(), m_key.data());
    // Signs the 64 signature bytes followed by the trusted comment, which fixes the comment to
    // this signature. The untrusted comment is left out and can be changed later without breaking
    // either check.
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
    if (algorithm == Algorithm::Legacy)
        return signBytes(message, algorithm, trustedComment, untrustedComment);
    // Hashing here and passing on the result gives the same signature as a caller who feeds a
    // Prehash in pieces and calls signPrehashed.
    Prehash hash;
    hash.update(message);
    return signPrehashed(hash.final(), trustedComment, untrustedComment);
}

Signature SecretKey::signPrehashed(const std::array<unsigned char, 64>& hash,
    std::string_view trustedComment, std::string_view untrustedComment) const
{
    initialize();
    // The algorithm is fixed to Prehashed because the signed bytes are a hash; tagged as legacy,
    // the signature would fail against the file.
    return signBytes(hash, Algorithm::Prehashed, trustedComment, untrustedComment);
}

} // namespace minisign
