// libFuzzer target: DecryptHexText over arbitrary hex texts and keys, NULs included.
#include "des/des.h"
#include "des/des_encrypt.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

// The first byte tells how many of the following bytes form the key (so keys of every length,
// empty and longer than 8, occur); the rest is the hex text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t keyLength = data[0] % 17 < input.size() ? data[0] % 17 : input.size();
    const std::string_view key = input.substr(0, keyLength);
    const std::string_view hex = input.substr(keyLength);

    const std::string plain = DecryptHexText(hex, key);

    // Every whole block of pairs gives 8 bytes, less the trailing NULs.
    const std::size_t blocks = hex.size() / 2 / 8;
    if (plain.size() > blocks * 8 || (!plain.empty() && plain.back() == '\0'))
        std::abort();

    // Bytes after the eighth of the key have no effect.
    if (DecryptHexText(hex, key.substr(0, 8)) != plain)
        std::abort();

    // Re-encrypting the value gives the hex of the same blocks, less the NUL-only ones at the
    // end, so decrypting that again must agree.
    const std::string again = DecryptHexText(EncryptHexText(plain, key), key);
    if (again != plain)
        std::abort();
    return 0;
}
