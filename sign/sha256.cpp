// SHA-256 over libsodium's incremental interface, written out as hex.
#include "sign/sha256.h"

#include "sign/minisign_verify.h"

#include <array>

Sha256::Sha256()
{
    // libsodium must be ready before its first use, hence the order; a failure throws out of the
    // constructor.
    minisign::initialize();
    reset();
}

void Sha256::reset()
{
    crypto_hash_sha256_init(&m_state);
}

void Sha256::update(std::span<const unsigned char> data)
{
    crypto_hash_sha256_update(&m_state, data.data(), data.size());
}

std::string Sha256::hexFinal()
{
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest {};
    crypto_hash_sha256_final(&m_state, digest.data());
    // Two digits for each of the 32 bytes, plus the NUL that sodium_bin2hex writes; pop_back then
    // drops that NUL, leaving 64 characters.
    std::string hex(digest.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
    hex.pop_back();
    return hex;
}

bool Sha256::isHex(std::string_view text)
{
    if (text.size() != 2 * crypto_hash_sha256_BYTES)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

bool Sha256::sameHex(std::string_view a, std::string_view b)
{
    // Both texts are known to have 64 digits after this, so b[i] stays in range. Two equal texts
    // that are not hashes, such as two empty ones, count as different.
    if (!isHex(a) || !isHex(b))
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}
