// The DES unit in the Windows build: published known answers of the block cipher, and the hex
// texts of connection settings decrypted and encrypted against answers of an independent DES
// (OpenSSL's).
#include "check.h"
#include "des/des.h"
#include "des/des_encrypt.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

std::string fromHex(std::string_view hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return bytes;
}

std::string toHex(const std::uint8_t* bytes, std::size_t n)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (std::size_t i = 0; i < n; ++i) {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 0xF];
    }
    return hex;
}

const std::uint8_t* u8(const std::string& s)
{
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

std::string block(DesMode mode, const std::string& hexIn)
{
    const std::string in = fromHex(hexIn);
    std::array<std::uint8_t, 8> out {};
    DesBlock(mode, u8(in), out.data());
    return toHex(out.data(), out.size());
}

struct KnownAnswer {
    const char* name;
    const char* key;
    const char* plain;
    const char* cipher;
};

} // namespace

// NIST SP 800-17, Appendix A: rows of the variable plaintext, variable key, permutation operation
// and substitution table tests.
CHECK_CASE(desKnownAnswers)
{
    const std::vector<KnownAnswer> rows {
        { "variable plaintext 1", "0101010101010101", "8000000000000000", "95F8A5E5DD31D900" },
        { "variable plaintext 64", "0101010101010101", "0000000000000001", "166B40B44ABA4BD6" },
        { "variable key 1", "8001010101010101", "0000000000000000", "95A8D72813DAA94D" },
        { "variable key 56", "0101010101010102", "0000000000000000", "869EFD7F9F265A09" },
        { "permutation 1", "1046913489980131", "0000000000000000", "88D55E54F54C97B4" },
        { "permutation 32", "1002911698100101", "0000000000000000", "1AEAC39A61F0A464" },
        { "substitution 1", "7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B" },
        { "substitution 5", "04B915BA43FEB5B6", "42FD443059577FA2", "AF37FB421F8C4095" },
    };
    check::eachRow(rows, [](const KnownAnswer& row) {
        BuildSubKeys(u8(fromHex(row.key)));
        CHECK_EQ(block(DesMode::Encrypt, row.plain), std::string(row.cipher));
        CHECK_EQ(block(DesMode::Decrypt, row.cipher), std::string(row.plain));
    });
}

struct HexText {
    const char* name;
    std::string hex;
    std::string key;
    std::string plain;
};

// The ciphertexts come from `openssl enc -des-ecb -nopad` over the NUL-filled texts.
CHECK_CASE(desHexTexts)
{
    const std::string host = "8D8868CF19669879A3B90C03DB786533";
    const std::vector<HexText> rows {
        { "two blocks, key cut to 8 bytes", host, "KarvoUpdKey", "127.0.0.1:2121" },
        { "lower-case digits", "9cad3237d9a71cc2", "KarvoUpd", "user" },
        { "Chinese text, short key NUL-filled", "C1CDA5E50A367AB0", "key", "密码" },
        { "partial last block ignored", host + "ABCD", "KarvoUpd", "127.0.0.1:2121" },
        { "empty", "", "KarvoUpd", "" },
    };
    check::eachRow(
        rows, [](const HexText& row) { CHECK_EQ(DecryptHexText(row.hex, row.key), row.plain); });
    // What the deployment tool writes is what the same reference gives.
    CHECK_EQ(EncryptHexText("127.0.0.1:2121", "KarvoUpdKey"), host);
    CHECK_EQ(EncryptHexText("密码", "key"), std::string("C1CDA5E50A367AB0"));
}
