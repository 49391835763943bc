// The DES block cipher of FIPS 46-3, bit by bit over its own tables, and hex text decryption.
#include "des/des.h"

#include <cstring>

// DES runs here one bit at a time: permute gathers the bits that a position table names, and the
// key schedule, the round function and the block permutations all go through it. BuildSubKeys must
// run before DesBlock, which has no key parameter and takes its round keys from this shared table.
// Encryption and decryption share one round loop and differ only in the order in which they read
// the table. DecryptText joins these steps for ECB data, and DecryptHexText puts the hex decoding
// in front.
std::uint8_t SubKeyTable[16][6] = {};

namespace {

// clang-format off

// Position tables, 0-based: entry i names the input bit that becomes output bit i.
constexpr std::uint8_t kIp[64] = {
    57, 49, 41, 33, 25, 17, 9, 1,
    59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5,
    63, 55, 47, 39, 31, 23, 15, 7,
    56, 48, 40, 32, 24, 16, 8, 0,
    58, 50, 42, 34, 26, 18, 10, 2,
    60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6,
};

// Undoes kIp: kIp[39] is 0, so input bit 0 moves to bit 39, and entry 0 here is 39, which brings
// it back.
constexpr std::uint8_t kIpInverse[64] = {
    39, 7, 47, 15, 55, 23, 63, 31,
    38, 6, 46, 14, 54, 22, 62, 30,
    37, 5, 45, 13, 53, 21, 61, 29,
    36, 4, 44, 12, 52, 20, 60, 28,
    35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26,
    33, 1, 41, 9, 49, 17, 57, 25,
    32, 0, 40, 8, 48, 16, 56, 24,
};

// Each row feeds one S-box: four consecutive bits framed by the neighbour on either side, wrapping
// at the ends. The edge bits are used twice, which is how 32 bits become 48.
constexpr std::uint8_t kE[48] = {
    31, 0, 1, 2, 3, 4,
    3, 4, 5, 6, 7, 8,
    7, 8, 9, 10, 11, 12,
    11, 12, 13, 14, 15, 16,
    15, 16, 17, 18, 19, 20,
    19, 20, 21, 22, 23, 24,
    23, 24, 25, 26, 27, 28,
    27, 28, 29, 30, 31, 0,
};

// Names each of the 32 bits once and spreads the output of every S-box: bits 0-3, from box 0, land
// at 8, 16, 22 and 30.
constexpr std::uint8_t kP[32] = {
    15, 6, 19, 20, 28, 11, 27, 16,
    0, 14, 22, 25, 4, 17, 30, 9,
    1, 7, 23, 13, 31, 26, 2, 8,
    18, 12, 29, 5, 21, 10, 3, 24,
};

// The first 28 entries form C, the last 28 form D. Positions 7, 15 and so on up to 63 do not
// occur, so those key bits drop out here.
constexpr std::uint8_t kPc1[56] = {
    56, 48, 40, 32, 24, 16, 8,
    0, 57, 49, 41, 33, 25, 17,
    9, 1, 58, 50, 42, 34, 26,
    18, 10, 2, 59, 51, 43, 35,
    62, 54, 46, 38, 30, 22, 14,
    6, 61, 53, 45, 37, 29, 21,
    13, 5, 60, 52, 44, 36, 28,
    20, 12, 4, 27, 19, 11, 3,
};

// The first 24 entries draw on C (0-27) and the last 24 on D (28-55); eight of the 56 positions
// are left out.
constexpr std::uint8_t kPc2[48] = {
    13, 16, 10, 23, 0, 4,
    2, 27, 14, 5, 20, 9,
    22, 18, 11, 3, 25, 7,
    15, 6, 26, 19, 12, 1,
    40, 51, 30, 36, 46, 54,
    29, 39, 50, 44, 32, 47,
    43, 48, 38, 55, 33, 52,
    45, 41, 49, 35, 28, 31,
};

// S1-S8, each row 0 columns 0-15, then rows 1, 2 and 3.
constexpr std::uint8_t kSBoxes[8][64] = {
    {
        14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7,
        0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8,
        4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0,
        15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13,
    },
    {
        15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10,
        3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
        0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15,
        13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9,
    },
    {
        10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8,
        13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1,
        13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7,
        1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12,
    },
    {
        7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15,
        13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9,
        10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4,
        3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14,
    },
    {
        2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9,
        14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6,
        4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14,
        11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3,
    },
    {
        12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11,
        10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8,
        9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6,
        4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13,
    },
    {
        4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1,
        13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6,
        1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2,
        6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12,
    },
    {
        13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7,
        1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2,
        7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8,
        2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11,
    },
};

// Left shifts of C and D before each round, as the standard gives them.
constexpr std::uint8_t kShifts[16] = { 1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1 };

// clang-format on

bool bitAt(const std::uint8_t* bytes, int i)
{
    // For i = 10 this shifts byte 1 right by 5, since bits count from the top of each byte.
    return (bytes[i / 8] >> (7 - i % 8)) & 1;
}

// Can only turn a bit on, so the target has to start out zeroed.
void setBit(std::uint8_t* bytes, int i)
{
    bytes[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
}

// output receives outBytes bytes; entries is the number of output bits the table defines.
void permute(const std::uint8_t* input, std::uint8_t* output, int outBytes,
    const std::uint8_t* table, int entries)
{
    // Collecting into a zeroed scratch buffer lets input and output be the same array, which the
    // in-place permutations rely on. Its 8 bytes limit a table to 64 entries.
    std::uint8_t temp[8] = {};
    for (int i = 0; i < entries; ++i) {
        if (bitAt(input, table[i]))
            setBit(temp, i);
    }
    // Copies no more than the caller's buffer holds: the 48 entries of kE fill 6 bytes, and the
    // rest of temp stays unused.
    std::memcpy(output, temp, outBytes);
}

} // namespace

void InitialPermutation(std::uint8_t* block)
{
    permute(block, block, 8, kIp, 64);
}

void FinalPermutation(std::uint8_t* block)
{
    permute(block, block, 8, kIpInverse, 64);
}

void ExpandRightHalf(const std::uint8_t* right, std::uint8_t* expanded)
{
    permute(right, expanded, 6, kE, 48);
}

void PermuteRoundOutput(std::uint8_t* data)
{
    permute(data, data, 4, kP, 32);
}

void PermutedChoice1(const std::uint8_t* key, std::uint8_t* permuted)
{
    permute(key, permuted, 7, kPc1, 56);
}

void PermutedChoice2(const std::uint8_t* joined, std::uint8_t* subKey)
{
    permute(joined, subKey, 6, kPc2, 48);
}

// The outer two of the six bits choose the row and the inner four the column. Value 44 (binary
// 101100) gives row 2, column 6, which in box 0 holds 2.
int SBoxLookup(int box, int value)
{
    const int row = ((value >> 4) & 2) | (value & 1);
    const int column = (value >> 1) & 0x0F;
    // Masking box keeps the index inside the eight tables whatever the caller passes.
    return kSBoxes[box & 7][row * 16 + column] & 0x0F;
}

void RotateHalfKey(std::uint8_t* half, int count)
{
    for (int step = 0; step < count; ++step) {
        // The top bit of the 28-bit number is bit 3 of half[0]. It must be saved before the shift
        // moves it out of place.
        const int top = (half[0] >> 3) & 1;
        // Goes from the first byte up, because each byte needs the top bit of the next one before
        // that is shifted.
        for (int i = 0; i < 3; ++i)
            half[i] = static_cast<std::uint8_t>((half[i] << 1) | (half[i + 1] >> 7));
        half[3] = static_cast<std::uint8_t>((half[3] << 1) | top);
        // Clears the bit that moved past position 27 of the number, so 0x08000001 becomes
        // 0x00000003. BuildSubKeys ORs d[0] in beside the last bits of C and needs this upper
        // nibble to be zero.
        half[0] &= 0x0F;
    }
}

void BuildSubKeys(const std::uint8_t* key)
{
    std::uint8_t permuted[7];
    PermutedChoice1(key, permuted);

    // C and D as right-aligned 28-bit numbers: C is bits 0-27, D bits 28-55.
    std::uint8_t c[4] = {
        static_cast<std::uint8_t>(permuted[0] >> 4),
        static_cast<std::uint8_t>((permuted[0] << 4) | (permuted[1] >> 4)),
        static_cast<std::uint8_t>((permuted[1] << 4) | (permuted[2] >> 4)),
        static_cast<std::uint8_t>((permuted[2] << 4) | (permuted[3] >> 4)),
    };
    // D starts in the middle of permuted[3], so it is already right-aligned, while C above has to
    // be shifted by four bits.
    std::uint8_t d[4] = {
        static_cast<std::uint8_t>(permuted[3] & 0x0F),
        permuted[4],
        permuted[5],
        permuted[6],
    };

    // The rotations accumulate from round to round. The shifts add up to 28, so C and D end where
    // they began.
    for (int round = 0; round < 16; ++round) {
        RotateHalfKey(c, kShifts[round]);
        RotateHalfKey(d, kShifts[round]);
        // Moves C up by four bits to close the gap before D, giving the 56 adjacent bits that the
        // positions in kPc2 count on.
        const std::uint8_t joined[7] = {
            static_cast<std::uint8_t>((c[0] << 4) | (c[1] >> 4)),
            static_cast<std::uint8_t>((c[1] << 4) | (c[2] >> 4)),
            static_cast<std::uint8_t>((c[2] << 4) | (c[3] >> 4)),
            static_cast<std::uint8_t>((c[3] << 4) | d[0]),
            d[1],
            d[2],
            d[3],
        };
        PermutedChoice2(joined, SubKeyTable[round]);
    }
}

void RoundFunction(const std::uint8_t* right, const std::uint8_t* subKey, std::uint8_t* result)
{
    std::uint8_t mixed[6];
    ExpandRightHalf(right, mixed);
    for (int i = 0; i < 6; ++i)
        mixed[i] ^= subKey[i];

    // The nibbles are ORed in below, so old contents of result would show through.
    for (int k = 0; k < 4; ++k)
        result[k] = 0;
    // Group g takes bits 6g to 6g + 5 of mixed. Even groups fill the high nibble and odd ones the
    // low, so groups 0 and 1 share result[0].
    for (int group = 0; group < 8; ++group) {
        int value = 0;
        for (int b = 0; b < 6; ++b)
            value = (value << 1) | (bitAt(mixed, group * 6 + b) ? 1 : 0);
        const int nibble = SBoxLookup(group, value);
        result[group / 2] |= static_cast<std::uint8_t>(group % 2 == 0 ? nibble << 4 : nibble);
    }
    PermuteRoundOutput(result);
}

void DesBlock(DesMode mode, const std::uint8_t* input, std::uint8_t* output)
{
    // Copy first: the caller may pass one buffer as both.
    std::uint8_t block[8];
    std::memcpy(block, input, 8);
    std::memcpy(output, block, 8);
    InitialPermutation(output);

    // Both halves point into output, so the rounds work directly in the caller's buffer.
    std::uint8_t* left = output;
    std::uint8_t* right = output + 4;
    for (int round = 0; round < 16; ++round) {
        // Decryption starts with entry 15, the sub-key encryption used last, and so peels the
        // rounds off in reverse.
        const int entry = mode == DesMode::Encrypt ? round : 15 - round;
        std::uint8_t savedLeft[4];
        // The old left half is still needed for the XOR after right has overwritten it: the new
        // left is R, the new right is L ^ f(R).
        std::memcpy(savedLeft, left, 4);
        std::uint8_t f[4];
        RoundFunction(right, SubKeyTable[entry], f);
        std::memcpy(left, right, 4);
        for (int i = 0; i < 4; ++i)
            right[i] = savedLeft[i] ^ f[i];
    }

    // The preoutput is R16 followed by L16.
    for (int i = 0; i < 4; ++i) {
        // This exchange is what lets the same loop decrypt: without it, reversing the sub-keys
        // would not undo the rounds.
        const std::uint8_t t = left[i];
        left[i] = right[i];
        right[i] = t;
    }
    FinalPermutation(output);
}

// "1F" gives 1 * 16 + 15 = 31. A skipped character does not count as a digit place, so "g5" gives
// 5.
int HexPairValue(std::string_view text)
{
    // Unsigned so that a long text wraps instead of overflowing; two digits never come near.
    unsigned value = 0;
    for (const char ch : text) {
        if (ch >= '0' && ch <= '9')
            value = value * 16 + static_cast<unsigned>(ch - '0');
        else if (ch >= 'A' && ch <= 'F')
            value = value * 16 + static_cast<unsigned>(ch - 'A' + 10);
        else if (ch >= 'a' && ch <= 'f')
            value = value * 16 + static_cast<unsigned>(ch - 'a' + 10);
    }
    return static_cast<int>(value);
}

std::string DecryptText(std::string_view data, std::string_view key)
{
    std::uint8_t desKey[8] = {};
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!key.empty())
        std::memcpy(desKey, key.data(), key.size() < 8 ? key.size() : 8);
    BuildSubKeys(desKey);

    std::string result;
    result.reserve(data.size() - data.size() % 8);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    // Adding to b rather than subtracting 8 from the size keeps the unsigned arithmetic from
    // wrapping on data shorter than a block.
    for (std::size_t b = 0; b + 8 <= data.size(); b += 8) {
        std::uint8_t plain[8];
        DesBlock(DesMode::Decrypt, bytes + b, plain);
        result.append(reinterpret_cast<const char*>(plain), 8);
    }

    while (!result.empty() && result.back() == '\0')
        result.pop_back();
    return result;
}

std::string DecryptHexText(std::string_view hex, std::string_view key)
{
    std::string data;
    data.reserve(hex.size() / 2);
    // Pairs are cut by position, before any character is skipped, so a separator shifts what
    // follows: "12 34" gives the bytes 0x12 and 0x03, and the 4 is dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        data.push_back(static_cast<char>(HexPairValue(hex.substr(i, 2))));
    return DecryptText(data, key);
}
