// GBK text on POSIX systems: not provided here, since Qt's own converter (through ICU) does it.
#include "platform/platform.h"

namespace platform {

std::optional<std::u16string> gbkToUtf16(std::string_view, bool)
{
    return std::nullopt;
}

std::optional<std::string> utf16ToGbk(std::u16string_view)
{
    return std::nullopt;
}

} // namespace platform
