// minisign's secret key files and signing (Ed25519 and scrypt through libsodium), as the stock
// minisign tool writes and uses them: for updtool and the tests, never linked into the updater.
#pragma once

#include "sign/minisign_verify.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace minisign {

// The scrypt cost that protects a secret key file; minisign's defaults unless stated.
struct KdfLimits {
    std::uint64_t opsLimit;
    std::uint64_t memLimit;
    static KdfLimits sensitive(); // what minisign -G uses (1 GiB of memory)
};

class SecretKey {
public:
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    SecretKey(SecretKey&& other) noexcept;
    SecretKey& operator=(SecretKey&& other) noexcept;
    ~SecretKey(); // wipes the key

    // A fresh key pair with a random key id.
    static SecretKey generate();
    // Whether a secret key file's key is encrypted with a password (kdf "Sc") or not.
    static bool fileIsEncrypted(std::string_view text);
    // A whole minisign.key. `password` is used only for an encrypted key; a wrong one throws.
    static SecretKey fromFile(std::string_view text, std::string_view password = {});

    const KeyId& keyId() const { return m_keyId; }
    PublicKey publicKey() const;
    // The file text; encrypted with scrypt under `password` when one is given, else stored in
    // the clear (minisign -W).
    std::string fileText(
        std::optional<std::string_view> password, KdfLimits limits = KdfLimits::sensitive()) const;

    Signature sign(Bytes message, std::string_view trustedComment,
        Algorithm algorithm = Algorithm::Prehashed,
        std::string_view untrustedComment = "signature from minisign secret key") const;
    // The prehashed signature of a message whose BLAKE2b-512 is given.
    Signature signPrehashed(const std::array<unsigned char, 64>& hash,
        std::string_view trustedComment,
        std::string_view untrustedComment = "signature from minisign secret key") const;

private:
    SecretKey() = default;
    Signature signBytes(Bytes message, Algorithm algorithm, std::string_view trustedComment,
        std::string_view untrustedComment) const;

    KeyId m_keyId {};
    std::array<unsigned char, 64> m_key {}; // libsodium's Ed25519 secret key: seed || public key
};

} // namespace minisign
