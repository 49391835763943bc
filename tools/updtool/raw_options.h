// Option parsing over raw argument bytes, for the commands whose texts must keep their bytes.
#pragma once

#include <QByteArrayList>
#include <QString>

#include <map>
#include <string>
#include <vector>

struct RawOptions {
    std::map<std::string, std::string> values; // "--key" -> its value, for the options given
    std::vector<std::string> positional;
    QString error; // empty when the arguments were well-formed
};

// Takes "--name VALUE" and "--name=VALUE" for each name in valueOptions; "--" ends the options,
// so that a positional text may start with "-". An unknown option, a repeated option or an
// option without its value is an error. The error never quotes a value.
RawOptions parseRawOptions(
    const QByteArrayList& args, const std::vector<std::string>& valueOptions);

// Writes bytes to stdout as they are, with no re-encoding.
void writeRawStdout(const std::string& bytes);
