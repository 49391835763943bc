// updtool decrypt: what the updater makes of one hex connection setting.
#include "command.h"
#include "raw_options.h"

#include "des/des.h"

namespace {

// Takes a key and one hex argument from the raw command line and writes the decrypted bytes to
// standard output. Usage errors end the run with nothing decrypted, while a malformed HEX only
// adds a warning and still gives status 0. The QStringList parameter is left unused, since the
// arguments come from rawArgs().
int runDecrypt(const QStringList& args);

const UpdtoolCommand kDecryptCommand("decrypt", "decrypt one hex connection setting",
    "usage: updtool decrypt --key KEY [--] HEX\n"
    "\n"
    "Writes what the updater decrypts from HEX under KEY, as raw bytes with nothing added (no\n"
    "newline). Trailing NUL bytes of the value are dropped, as the updater drops them.\n"
    "Like the updater, it accepts any HEX: characters that are not hex digits count as zero\n"
    "digits, an odd last digit and a partial last block are ignored. Such a HEX is not what\n"
    "'updtool encrypt' writes, so a warning goes to stderr.\n"
    "\n"
    "Exit status: 0 on success (also after a warning), 2 on bad usage.\n",
    runDecrypt);

int runDecrypt(const QStringList&)
{
    const RawOptions options = parseRawOptions(rawArgs(), { "--key" });
    if (!options.error.isEmpty())
        return usageError(kDecryptCommand, options.error);
    if (options.values.count("--key") == 0)
        return usageError(kDecryptCommand, QStringLiteral("--key is missing"));
    if (options.positional.size() != 1)
        return usageError(kDecryptCommand, QStringLiteral("expects exactly one HEX"));

    const std::string& hex = options.positional.front();
    const bool allDigits = hex.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
    // A DES block is 8 bytes, hence 16 digits. Twenty valid digits warn because 20 % 16 is 4; an
    // empty HEX passes both tests without a warning.
    if (!allDigits || hex.size() % 16 != 0) {
        err() << "updtool decrypt: warning: HEX is not whole blocks of hex digits (16 per block); "
                 "decrypting it the way the updater would\n";
        // Flushed before the value is written, so the warning does not wait in the stream's buffer
        // behind the raw output.
        err().flush();
    }
    writeRawStdout(DecryptHexText(hex, options.values.at("--key")));
    return 0;
}

} // namespace
