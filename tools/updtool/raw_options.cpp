// Option parsing over raw argument bytes and raw output for the encryption commands.
#include "raw_options.h"

#include "command.h"

#include <algorithm>
#include <cstdio>

// One pass sorts the raw arguments into option values and positional texts, and stops at the first
// problem with error set and the results so far left in place. writeRawStdout is the matching way
// out, sending bytes past the text stream.
RawOptions parseRawOptions(const QByteArrayList& args, const std::vector<std::string>& valueOptions)
{
    RawOptions result;
    bool optionsEnded = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const std::string arg = args.at(i).toStdString();
        // A lone "-" or an empty argument is positional, and so is everything after "--".
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            result.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const std::size_t eq = arg.find('=');
        // Without "=", eq is npos and substr yields the whole argument.
        const std::string name = arg.substr(0, eq);
        if (std::find(valueOptions.begin(), valueOptions.end(), name) == valueOptions.end()) {
            result.error = QStringLiteral("unknown option %1").arg(QString::fromStdString(name));
            return result;
        }
        if (result.values.count(name) != 0) {
            result.error = QStringLiteral("%1 given twice").arg(QString::fromStdString(name));
            return result;
        }
        if (eq != std::string::npos) {
            result.values[name] = arg.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            // The value is taken unseen, so it may itself begin with "-".
            result.values[name] = args.at(++i).toStdString();
        } else {
            result.error = QStringLiteral("%1 needs a value").arg(QString::fromStdString(name));
            return result;
        }
    }
    return result;
}

void writeRawStdout(const std::string& bytes)
{
    // Anything the text stream still holds goes first.
    out().flush();
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}
