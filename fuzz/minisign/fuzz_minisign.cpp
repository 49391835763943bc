// libFuzzer target for the minisign readers: any bytes read as a signature, a public key (file or
// base64 line) or a secret key in the clear, or fail with minisign::Error, never anything else;
// what reads writes back to text that reads the same, and no mutation of the seeds' signatures of
// the fixed message verifies unless it leaves every signed byte as it was.
#include "sign/minisign_sign.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// The public key of the seeds' signatures (its secret key was thrown away) and their message.
const minisign::PublicKey& fuzzKey()
{
    static const minisign::PublicKey key = minisign::PublicKey::fromBase64(
        "RWTvVH/4WjrBZ3NkExHch9demOrdBBXFcdEbIj9/OWSFTC011S8UH93m");
    return key;
}
constexpr std::string_view kMessage = "fuzz message\n";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    try {
        const minisign::Signature sig = minisign::Signature::parse(text);
        const minisign::Signature again = minisign::Signature::parse(sig.text());
        check(again.text() == sig.text());
        bool verified = false;
        try {
            minisign::verify(fuzzKey(), sig,
                { reinterpret_cast<const unsigned char*>(kMessage.data()), kMessage.size() });
            verified = true;
        } catch (const minisign::Error&) {
        }
        // Only the seeds' own signatures and trusted comments verify.
        if (verified)
            check(sig.keyId == fuzzKey().keyId
                && (sig.trustedComment == "timestamp:1 file:msg hashed"
                    || sig.trustedComment == "legacy"));
    } catch (const minisign::Error&) {
    }

    try {
        const minisign::PublicKey key = minisign::PublicKey::fromFile(text);
        check(minisign::PublicKey::fromFile(key.fileText()).base64() == key.base64());
    } catch (const minisign::Error&) {
    }
    try {
        const minisign::PublicKey key = minisign::PublicKey::fromBase64(text);
        check(minisign::PublicKey::fromBase64(key.base64()).key == key.key);
    } catch (const minisign::Error&) {
    }

    // Encrypted keys are left out: their scrypt cost is whatever the input says.
    try {
        if (!minisign::SecretKey::fileIsEncrypted(text)) {
            const minisign::SecretKey key = minisign::SecretKey::fromFile(text);
            check(minisign::SecretKey::fromFile(key.fileText(std::nullopt)).keyId() == key.keyId());
        }
    } catch (const minisign::Error&) {
    }
    return 0;
}
