// ECB encryption of a text into hex, the inverse of DecryptHexText for the deployment tool.
#include "des/des_encrypt.h"

#include "des/des.h"

#include <cstring>

// Encrypts the text block by block through the shared sub-key table, which it first rebuilds from
// the key, and writes every cipher byte as two hex digits.
std::string EncryptHexText(std::string_view plain, std::string_view key)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";

    std::uint8_t desKey[8] = {};
    if (!key.empty())
        std::memcpy(desKey, key.data(), key.size() < 8 ? key.size() : 8);
    BuildSubKeys(desKey);

    std::string hex;
    hex.reserve((plain.size() + 7) / 8 * 16);
    for (std::size_t b = 0; b < plain.size(); b += 8) {
        // Zeroed anew for each block, which supplies the NUL fill: 10 bytes of text give two
        // blocks and 32 digits.
        std::uint8_t block[8] = {};
        const std::size_t n = plain.size() - b < 8 ? plain.size() - b : 8;
        std::memcpy(block, plain.data() + b, n);
        DesBlock(DesMode::Encrypt, block, block);
        for (const std::uint8_t byte : block) {
            hex.push_back(kDigits[byte >> 4]);
            hex.push_back(kDigits[byte & 0x0F]);
        }
    }
    return hex;
}
