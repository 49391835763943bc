// updtool encrypt: one connection setting into the hex form the updater decrypts.
#include "command.h"
#include "raw_options.h"

#include "des/des_encrypt.h"

namespace {

// Encrypts one text under a key, both taken from rawArgs() and not from the unused QStringList
// parameter, and prints the hex. The parsed options are checked for a parse error, a missing key
// and the number of texts, in that order, before anything is encrypted.
int runEncrypt(const QStringList& args);

const UpdtoolCommand kEncryptCommand("encrypt", "encrypt one connection setting into hex",
    "usage: updtool encrypt --key KEY [--] TEXT\n"
    "\n"
    "Prints the upper-case hex of TEXT encrypted with DES under KEY, followed by a newline:\n"
    "TEXT is filled up with NUL bytes to whole 8-byte blocks, each block encrypted by itself\n"
    "(ECB). Only the first 8 bytes of KEY take effect; a shorter KEY is filled up with NULs.\n"
    "TEXT and KEY are taken as the exact bytes given; the updater reads the decrypted value in\n"
    "the system's code page. Use -- before a TEXT that starts with '-'.\n"
    "\n"
    "Exit status: 0 on success, 2 on bad usage.\n",
    runEncrypt);

int runEncrypt(const QStringList&)
{
    const RawOptions options = parseRawOptions(rawArgs(), { "--key" });
    if (!options.error.isEmpty())
        return usageError(kEncryptCommand, options.error);
    if (options.values.count("--key") == 0)
        return usageError(kEncryptCommand, QStringLiteral("--key is missing"));
    if (options.positional.size() != 1)
        return usageError(kEncryptCommand, QStringLiteral("expects exactly one TEXT"));
    // The count check above ensures that at("--key") finds its entry. A 9-byte TEXT fills two
    // blocks, so 32 hex digits come out before the newline.
    writeRawStdout(EncryptHexText(options.positional.front(), options.values.at("--key")) + "\n");
    return 0;
}

} // namespace
