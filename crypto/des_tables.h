// The DES standard's tables and the lookup tables the engine folds them into at compile time:
// S-boxes combined with P for the round function (one S-box per lookup, and two per lookup for
// the bulk modes), PC-1 split into 7-bit slices and PC-2 into byte windows for the key schedule.
// The round function's tables work on halves rotated left by one bit (see des.cpp).
// Included by des.cpp alone.
#ifndef ORDELIN_CRYPTO_DES_TABLES_H
#define ORDELIN_CRYPTO_DES_TABLES_H

#include <cstdint>

namespace des_tables {

// Word rotations, for the builders below and the block function.
constexpr uint32_t Rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }
constexpr uint32_t Rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

// ---- Tables as the DES standard gives them (bit 1 is the most significant bit) ----

constexpr uint8_t SBOX[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};

constexpr uint8_t P[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                           2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t PC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                             10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                             63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                             14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t PC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                             26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                             51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t ROTATIONS[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// ---- Derived lookup tables ----

// SP_TABLE.t[i][v]: S-box i+1 applied to the 6-bit group in the low bits of byte v, placed in
// its nibble and permuted by P, in the rotated-by-one form of the halves. A whole byte indexes
// the table (its top two bits do not matter), so the round function needs no masks.
struct SPTable {
    uint32_t t[8][256];
};
constexpr SPTable MakeSPTable() {
    SPTable sp{};
    for (int box = 0; box < 8; ++box) {
        for (int v = 0; v < 256; ++v) {
            const int g = v & 0x3F;
            const int row = ((g >> 4) & 2) | (g & 1);
            const int col = (g >> 1) & 15;
            const uint32_t nibble = uint32_t(SBOX[box][row * 16 + col]) << (28 - 4 * box);
            uint32_t permuted = 0;
            for (int j = 0; j < 32; ++j) {
                if ((nibble >> (32 - P[j])) & 1) permuted |= uint32_t(1) << (31 - j);
            }
            sp.t[box][v] = Rotl(permuted, 1);
        }
    }
    return sp;
}
constexpr SPTable SP_TABLE = MakeSPTable();

// PC1[byte][value >> 1]: the bits of key byte `byte` moved by PC-1 into C (high word, 28 bits)
// and D (low word, 28 bits). The parity bit is not indexed.
struct PC1Table {
    uint64_t t[8][128];
};
constexpr PC1Table MakePC1Table() {
    PC1Table pc1{};
    for (int byte = 0; byte < 8; ++byte) {
        for (int v = 0; v < 128; ++v) {
            const unsigned value = unsigned(v) << 1;
            uint64_t c = 0, d = 0;
            for (int j = 0; j < 56; ++j) {
                const int bit = PC1[j] - 1;
                if (bit / 8 != byte || !((value >> (7 - bit % 8)) & 1)) continue;
                if (j < 28)
                    c |= uint64_t(1) << (27 - j);
                else
                    d |= uint64_t(1) << (55 - j);
            }
            pc1.t[byte][v] = (c << 32) | d;
        }
    }
    return pc1;
}
constexpr PC1Table PC1_SLICES = MakePC1Table();

// PC2_BYTES.t[half][w][v]: the round key bits that PC-2 takes from byte w of a rotated half
// (C for half 0, D for half 1) when the half's 28 bits are the low bits of a word, its first
// bit most significant; bits above the 28 are ignored. Byte-sized windows need no masks.
struct PC2ByteTable {
    uint64_t t[2][4][256];
};
constexpr PC2ByteTable MakePC2ByteTable() {
    PC2ByteTable pc2{};
    for (int m = 0; m < 48; ++m) {
        const int src = PC2[m] - 1;  // 0-27 in C, 28-55 in D, first bit first
        const int half = src / 28;
        const int bit = 27 - src % 28;  // its place in the half's word
        const int group = m / 6;        // S-box index
        const int shift = 24 - 8 * (group / 2) + (5 - m % 6);
        const uint64_t out = uint64_t(1) << (shift + (group % 2 == 0 ? 32 : 0));
        for (int v = 0; v < 256; ++v)
            if ((v >> (bit % 8)) & 1) pc2.t[half][bit / 8][v] |= out;
    }
    return pc2;
}
constexpr PC2ByteTable PC2_BYTES = MakePC2ByteTable();

// Left rotation of each half before each round key, accumulated.
struct Offsets {
    uint8_t t[16];
};
constexpr Offsets MakeOffsets() {
    Offsets o{};
    int total = 0;
    for (int i = 0; i < 16; ++i) o.t[i] = uint8_t(total += ROTATIONS[i]);
    return o;
}
constexpr Offsets OFFSETS = MakeOffsets();

// PAIR_TABLE.t[q][v]: two SP_TABLE lookups at once, for the S-boxes of two neighbouring bytes
// of a word (q: S7 and S5, S3 and S1, S8 and S6, S4 and S2), indexed by the 6-bit groups of
// both bytes with the bits between them masked off: v = (x & 0x3F3F), 16 KiB a pair. Half as
// many lookups and index extractions per round; too large to stay in the first-level cache,
// so it pays only where several blocks run together and the longer load latency is hidden.
constexpr uint32_t PAIR_MASK = 0x3F3F;
struct PairTable {
    uint32_t t[4][PAIR_MASK + 1];
};
constexpr PairTable MakePairTable() {
    PairTable pt{};
    constexpr int LOW[4] = {6, 2, 7, 3}, HIGH[4] = {4, 0, 5, 1};
    for (int q = 0; q < 4; ++q)
        for (uint32_t v = 0; v <= PAIR_MASK; ++v)
            pt.t[q][v] = SP_TABLE.t[LOW[q]][v & 0xFF] | SP_TABLE.t[HIGH[q]][v >> 8];
    return pt;
}
constexpr PairTable PAIR_TABLE = MakePairTable();

}  // namespace des_tables

#endif  // ORDELIN_CRYPTO_DES_TABLES_H
