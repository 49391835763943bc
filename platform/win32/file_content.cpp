// The whole-file rewrite beside a file, which Windows leaves to QSaveFile.
#include "platform/platform.h"

#include <string>

namespace platform {

ContentWrite replaceFileContent(const std::string&, const std::string&)
{
    return ContentWrite::NotProvided;
}

} // namespace platform
