// minisign's public key and signature formats over libsodium: their byte layouts and base64
// lines, and the Ed25519 / BLAKE2b calls that check a signature; also the readers and writers of
// those lines that secret keys use too (sign/minisign_format.h).
#include "sign/minisign_verify.h"

#include "sign/minisign_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace minisign {

namespace format {

// Folds from p[7] down to p[0], so the first byte ends up lowest: 01 02 followed by six zeros
// gives 0x0201. The pointer must have 8 readable bytes, and the result does not depend on the
// machine's byte order.
std::uint64_t loadLe64(const unsigned char* p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// Strict decoding for fields of a fixed size: the text must decode to exactly `expected` bytes or
// this throws, so callers can index the result at fixed offsets without checking its size again.
std::vector<unsigned char> decodeBase64(
    std::string_view text, std::size_t expected, const char* what)
{
    // Three spare bytes let a text slightly too long decode and then fail the length test; a
    // longer one overruns the given maximum and libsodium reports that itself.
    std::vector<unsigned char> bytes(expected + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // The null argument means no characters are ignored, so a blank inside the text ends the
    // decoding early. Comparing `end` with the end of the text then refuses whatever is left over.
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
    // The macro counts the terminating NUL that libsodium writes: 42 bytes need 56 characters plus
    // one. The resize below cuts the string back to its visible characters.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(
        text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return text;
}

// Returns a view into the caller's text, not a copy, so that text must outlive it. A text of
// blanks alone gives an empty view.
std::string_view trimmed(std::string_view s)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Takes one line off the front of `rest`. False means that nothing was left; an empty line between
// two line feeds still counts as a line and returns true. A last line needs no line feed.
bool nextLine(std::string_view& rest, std::string_view& line, const char* what)
{
    if (rest.empty())
        return false;
    const std::size_t lf = rest.find('\n');
    line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    // One CR before the line feed goes first, so that CRLF files pass the check below, which
    // refuses a CR anywhere else in the line.
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos)
        throw Error(std::string("the ") + what + " line holds a control character");
    return true;
}

} // namespace format

using namespace format;

namespace {

// Byte layouts, all fields packed in this order.
constexpr std::size_t kPublicKeyBytes = 2 + 8 + 32;
// 74 bytes, against 42 for a public key. In both, the key id starts at offset 2 and the payload at
// offset 10, the numbers used in the copies below.
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;

bool startsWith(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

} // namespace

void initialize()
{
    // sodium_init returns 1 when the library is already initialised, so repeated calls pass and a
    // negative result alone is a failure.
    if (sodium_init() < 0)
        throw Error("libsodium cannot be initialised");
}

std::string keyIdText(const KeyId& id)
{
    // Sixteen digits and the terminating NUL; the zero padding in the format keeps ids with
    // leading zeros at full width.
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
    std::copy_n(bytes.begin() + 2, 8, key.keyId.begin());
    std::copy_n(bytes.begin() + 10, 32, key.key.begin());
    return key;
}

PublicKey PublicKey::fromFile(std::string_view text)
{
    std::string_view rest = text, comment, line;
    // The comment line is required and its length limited, but its wording is not checked. Text
    // after the second line is not looked at.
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
    std::string_view rest = text, untrusted, sigLine, trusted, globalLine;
    // Lines are taken strictly in file order, because each call moves `rest` past the line it
    // returns. A missing line stops the chain and throws before anything is decoded.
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
    if (std::equal(bytes.begin(), bytes.begin() + 2, kAlgLegacy))
        sig.algorithm = Algorithm::Legacy;
    else if (std::equal(bytes.begin(), bytes.begin() + 2, kAlgPrehashed))
        sig.algorithm = Algorithm::Prehashed;
    else
        throw Error("the signature's algorithm is neither Ed nor ED");
    std::copy_n(bytes.begin() + 2, 8, sig.keyId.begin());
    std::copy_n(bytes.begin() + 10, 64, sig.signature.begin());
    const std::vector<unsigned char> global
        = decodeBase64(trimmed(globalLine), 64, "global signature");
    std::copy(global.begin(), global.end(), sig.globalSignature.begin());
    // Cutting by the prefix length is valid because both prefixes were checked above.
    sig.untrustedComment = std::string(untrusted.substr(kUntrustedPrefix.size()));
    sig.trustedComment = std::string(trusted.substr(kTrustedPrefix.size()));
    return sig;
}

std::string Signature::text() const
{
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
    // No key and the 64-byte output size. BLAKE2b mixes the output length into its state, so
    // final() must ask for the same size.
    crypto_generichash_init(&m_state, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void Prehash::update(Bytes data)
{
    crypto_generichash_update(&m_state, data.data(), data.size());
}

std::array<unsigned char, 64> Prehash::final()
{
    std::array<unsigned char, 64> hash {};
    crypto_generichash_final(&m_state, hash.data(), hash.size());
    return hash;
}

namespace {

void verifySigned(const PublicKey& key, const Signature& sig, Bytes signedBytes)
{
    // Compared first so that a file signed with another key is reported by both ids instead of as
    // a mismatch. The id proves nothing by itself; the two Ed25519 checks do.
    if (sig.keyId != key.keyId)
        throw Error("the signature was made by the key " + keyIdText(sig.keyId)
            + ", not by the key " + keyIdText(key.keyId));
    if (crypto_sign_verify_detached(
            sig.signature.data(), signedBytes.data(), signedBytes.size(), key.key.data())
        != 0)
        throw Error("the signature does not match the file");
    // The second signed message is the 64 signature bytes followed directly by the comment, so a
    // comment of 3 characters gives 67 bytes. This ties the comment to this one signature.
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
    // Hashes the message here and joins the path of callers that already hold a hash, so both
    // share the same checks.
    Prehash hash;
    hash.update(message);
    verifyPrehashed(key, signature, hash.final());
}

void verifyPrehashed(
    const PublicKey& key, const Signature& signature, const std::array<unsigned char, 64>& hash)
{
    initialize();
    // Without this test a legacy signature would be checked against the 64 hash bytes, a message
    // it was never made for, and the error would wrongly blame the file.
    if (signature.algorithm != Algorithm::Prehashed)
        throw Error("a legacy (Ed) signature covers the whole file, not its hash");
    verifySigned(key, signature, hash);
}

} // namespace minisign
