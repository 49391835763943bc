// What the public and the secret side of minisign's formats share (sign/ only): the comment
// prefixes and the lengths minisign reads, the algorithm tags, and the base64 and line readers,
// defined in minisign_verify.cpp.
#pragma once

#include "sign/minisign_verify.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace minisign::format {

inline constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
inline constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// minisign reads comment lines into buffers of these sizes; longer lines are not its files.
inline constexpr std::size_t kCommentMax = 1024;
inline constexpr std::size_t kTrustedCommentMax = 8192;

inline constexpr unsigned char kAlgLegacy[2] = { 'E', 'd' };
inline constexpr unsigned char kAlgPrehashed[2] = { 'E', 'D' };

std::uint64_t loadLe64(const unsigned char* p);

// Decodes standard base64 with padding into exactly `expected` bytes; anything else throws.
std::vector<unsigned char> decodeBase64(
    std::string_view text, std::size_t expected, const char* what);
std::string encodeBase64(Bytes bytes);

std::string_view trimmed(std::string_view s);

// Splits off the next line (LF or CRLF); a CR or NUL inside a line is not part of minisign's
// files. Returns false at the end of the text.
bool nextLine(std::string_view& rest, std::string_view& line, const char* what);

} // namespace minisign::format
