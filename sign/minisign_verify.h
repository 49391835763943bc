// minisign's public key and signature files (Ed25519 through libsodium): reading, writing and
// verifying, so that releases signed with the stock minisign tool and with updtool check alike.
// What the updater links; secret keys and signing are in sign/minisign_sign.h.
#pragma once

#include "platform/exception.h"

#include <sodium.h>

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace minisign {

// Malformed key or signature text, a wrong password, a signature that does not verify: the
// message names the problem and never holds a secret.
class Error : public Exception {
public:
    using Exception::Exception;
};

using Bytes = std::span<const unsigned char>;
using KeyId = std::array<unsigned char, 8>;

// Makes libsodium ready; every function below calls it, so callers need not.
void initialize();

// The key id as minisign prints it: the 8 bytes as one little-endian number, 16 upper-case hex
// digits.
std::string keyIdText(const KeyId& id);

struct PublicKey {
    KeyId keyId {};
    std::array<unsigned char, 32> key {};

    // The base64 line of a minisign.pub ("RW..."), surrounding blanks ignored.
    static PublicKey fromBase64(std::string_view line);
    // A whole minisign.pub: an untrusted comment line, then the base64 line.
    static PublicKey fromFile(std::string_view text);

    std::string base64() const;
    // "untrusted comment: minisign public key <ID>\n<base64>\n", as minisign writes it.
    std::string fileText() const;
};

enum class Algorithm {
    Legacy, // "Ed": Ed25519 over the whole file
    Prehashed, // "ED": Ed25519 over the file's BLAKE2b-512 hash (minisign's default)
};

struct Signature {
    Algorithm algorithm = Algorithm::Prehashed;
    KeyId keyId {};
    std::array<unsigned char, 64> signature {};
    std::string untrustedComment; // without "untrusted comment: "; not covered by anything
    std::string trustedComment; // without "trusted comment: "; covered by globalSignature
    std::array<unsigned char, 64> globalSignature {}; // over signature || trustedComment

    // A .minisig file's text: the untrusted comment line, the base64 signature line, the trusted
    // comment line and the base64 global signature line (LF or CRLF line ends; what follows the
    // fourth line is ignored, as minisign does).
    static Signature parse(std::string_view text);
    std::string text() const;
};

// BLAKE2b-512 of a message fed in pieces, for the prehashed form of large files.
class Prehash {
public:
    Prehash();
    void update(Bytes data);
    std::array<unsigned char, 64> final();

private:
    crypto_generichash_state m_state;
};

// Checks that `signature` was made by `key` over `message` and over its trusted comment. Throws
// Error naming the first problem: another key's id, a signature of the file that does not verify,
// a trusted comment that does not verify.
void verify(const PublicKey& key, const Signature& signature, Bytes message);
// The same for a prehashed signature whose message's BLAKE2b-512 is given; a legacy signature
// cannot be checked from a hash and throws.
void verifyPrehashed(
    const PublicKey& key, const Signature& signature, const std::array<unsigned char, 64>& hash);

} // namespace minisign
