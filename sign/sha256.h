// SHA-256 through libsodium, fed in pieces, for the per-file hashes of a signed file list.
#pragma once

#include <sodium.h>

#include <span>
#include <string>
#include <string_view>

class Sha256 {
public:
    Sha256();
    void update(std::span<const unsigned char> data);
    void update(const char* data, std::size_t size)
    {
        update({ reinterpret_cast<const unsigned char*>(data), size });
    }
    // 64 lower-case hex digits. The object is spent afterwards; reset() starts over.
    std::string hexFinal();
    void reset();

    // Whether a text is a SHA-256 written as 64 hex digits (either case).
    static bool isHex(std::string_view text);
    // Whether two hex hashes are the same, ignoring case.
    static bool sameHex(std::string_view a, std::string_view b);

private:
    crypto_hash_sha256_state m_state;
};
