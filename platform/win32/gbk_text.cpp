// GBK text through Windows' own converter for code page 936: the Windows Qt is built without
// ICU and so has no GBK codec of its own.
#include "platform/platform.h"

#include <windows.h>

namespace platform {

namespace {

constexpr UINT kGbkCodePage = 936;

} // namespace

std::optional<std::u16string> gbkToUtf16(std::string_view bytes, bool lenient)
{
    if (bytes.empty())
        return std::u16string();
    const int size = static_cast<int>(bytes.size());
    // Strict first, so a caller can tell GBK from other bytes; Windows itself would silently
    // turn what is not GBK into '?' (not U+FFFD, as Qt's converter does elsewhere).
    DWORD flags = MB_ERR_INVALID_CHARS;
    int n = MultiByteToWideChar(kGbkCodePage, flags, bytes.data(), size, nullptr, 0);
    if (n <= 0) {
        if (!lenient)
            return std::nullopt;
        flags = 0;
        n = MultiByteToWideChar(kGbkCodePage, flags, bytes.data(), size, nullptr, 0);
        if (n <= 0)
            return std::nullopt;
    }
    std::u16string text(static_cast<std::size_t>(n), u'\0');
    MultiByteToWideChar(
        kGbkCodePage, flags, bytes.data(), size, reinterpret_cast<wchar_t*>(text.data()), n);
    return text;
}

std::optional<std::string> utf16ToGbk(std::u16string_view text)
{
    if (text.empty())
        return std::string();
    const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
    const int size = static_cast<int>(text.size());
    // No "best fit" look-alikes and no default character: a text GBK cannot hold is refused
    // rather than written with '?' in it.
    BOOL usedDefault = FALSE;
    const int n = WideCharToMultiByte(
        kGbkCodePage, WC_NO_BEST_FIT_CHARS, wide, size, nullptr, 0, nullptr, &usedDefault);
    if (n <= 0 || usedDefault)
        return std::nullopt;
    std::string bytes(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(
        kGbkCodePage, WC_NO_BEST_FIT_CHARS, wide, size, bytes.data(), n, nullptr, &usedDefault);
    if (usedDefault)
        return std::nullopt;
    return bytes;
}

} // namespace platform
