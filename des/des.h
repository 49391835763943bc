// The unit DES: a bit-serial, table-driven DES block cipher and the decryption of hex texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Bit i of every byte array below is bit (7 - i % 8) of byte i / 8, so bit 0 is the top bit of
// byte 0: the bit order of FIPS 46-3, counted from 0. None of these operations fails or
// allocates except the text operations, which return new strings.

enum class DesMode { Encrypt, Decrypt };

// The sixteen 48-bit sub-keys of the last BuildSubKeys, entry 0 serving round 1. One table for
// the whole program, zero until the first BuildSubKeys; DesBlock always reads it. Not guarded:
// a BuildSubKeys and the DesBlock calls that rely on it must not interleave with another key's.
extern std::uint8_t SubKeyTable[16][6];

// Table permutations. The in-place ones take the stated number of bytes and rewrite them.
void InitialPermutation(std::uint8_t* block /*8*/);
void FinalPermutation(std::uint8_t* block /*8*/);
void ExpandRightHalf(const std::uint8_t* right /*4*/, std::uint8_t* expanded /*6*/);
void PermuteRoundOutput(std::uint8_t* data /*4*/);
void PermutedChoice1(const std::uint8_t* key /*8*/, std::uint8_t* permuted /*7*/);
void PermutedChoice2(const std::uint8_t* joined /*7*/, std::uint8_t* subKey /*6*/);

// box 0-7 stands for S1-S8; only the low six bits of value count. Returns 0-15.
int SBoxLookup(int box, int value);

// half: a 28-bit number right-aligned in 4 bytes, most significant byte first. Rotated left by
// count positions in place.
void RotateHalfKey(std::uint8_t* half /*4*/, int count);

// Fills SubKeyTable from an 8-byte key (the lowest bit of every key byte has no effect).
void BuildSubKeys(const std::uint8_t* key /*8*/);

// The cipher function f of one round.
void RoundFunction(
    const std::uint8_t* right /*4*/, const std::uint8_t* subKey /*6*/, std::uint8_t* result /*4*/);

// Encrypts or decrypts one block with SubKeyTable. input and output may be the same buffer.
void DesBlock(DesMode mode, const std::uint8_t* input /*8*/, std::uint8_t* output /*8*/);

// The value of the hexadecimal digits in text; every other character is skipped. For longer
// texts the value wraps modulo 2^32 instead of overflowing.
int HexPairValue(std::string_view text);

// ECB decryption of the whole 8-byte blocks of data under the first 8 bytes of key (NUL-filled
// if shorter); a partial last block is ignored and trailing NUL bytes are dropped. Interior NULs
// stay. Rebuilds SubKeyTable.
std::string DecryptText(std::string_view data, std::string_view key);

// DecryptText of the bytes that the hex pairs of hex stand for (an odd last character is
// ignored; a pair with no hex digit stands for a zero byte).
std::string DecryptHexText(std::string_view hex, std::string_view key);
