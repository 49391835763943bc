// Producing encrypted connection settings; only the deployment tool encrypts.
#pragma once

#include <string>
#include <string_view>

// The upper-case hex of the DES-ECB encryption of plain, NUL-filled to whole 8-byte blocks, under
// the first 8 bytes of key (NUL-filled if shorter). Rebuilds SubKeyTable. A value that ends in a
// NUL byte cannot come back whole: decryption drops trailing NULs.
std::string EncryptHexText(std::string_view plain, std::string_view key);
