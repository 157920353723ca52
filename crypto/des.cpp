// DES engine: key schedule, block function, modes and padding over the lookup tables of
// des_tables.h. The halves of a block are kept as 32-bit words rotated left by one bit, which
// lines up every 6-bit group of the expansion E with a byte boundary of a word.
#include "crypto/des.h"

#include <cstddef>
#include <cstring>

#include "crypto/des_tables.h"
#include "crypto/secure_bytes.h"

namespace {

using des_tables::OFFSETS;
using des_tables::PAIR_MASK;
using des_tables::PAIR_TABLE;
using des_tables::PC1_SLICES;
using des_tables::PC2_BYTES;
using des_tables::Rotl;
using des_tables::Rotr;
using des_tables::SP_TABLE;

// ---- Key schedule ----

// A key after PC-1: C and D, each held twice over in one word, so that the rotation before
// any round is one shift right.
struct KeyHalves {
    uint64_t cc, dd;
};

inline KeyHalves SplitKey(const uint8_t* key) {
    uint64_t cd = 0;
    for (int i = 0; i < 8; ++i) cd |= PC1_SLICES.t[i][key[i] >> 1];
    const uint64_t c = cd >> 32, d = cd & 0xFFFFFFF;
    return {(c << 28) | c, (d << 28) | d};
}

// The two words of round key `round` (0 to 15).
inline void RoundKey(const KeyHalves& h, int round, uint32_t* slot) {
    const unsigned s = 28 - OFFSETS.t[round];
    const uint32_t c = uint32_t(h.cc >> s), d = uint32_t(h.dd >> s);
    const uint32_t ch = c >> 16, dh = d >> 16;
    const uint64_t k = (PC2_BYTES.t[0][0][uint8_t(c)] | PC2_BYTES.t[0][1][uint8_t(c >> 8)]) |
                       (PC2_BYTES.t[0][2][uint8_t(ch)] | PC2_BYTES.t[0][3][ch >> 8]) |
                       (PC2_BYTES.t[1][0][uint8_t(d)] | PC2_BYTES.t[1][1][uint8_t(d >> 8)]) |
                       (PC2_BYTES.t[1][2][uint8_t(dh)] | PC2_BYTES.t[1][3][dh >> 8]);
    slot[0] = uint32_t(k >> 32);
    slot[1] = uint32_t(k);
}

// Writes the 16 round keys of key into out (32 words), in reverse round order when reversed,
// so that a deciphering pass reads them front to back like an enciphering one.
inline void BuildRoundKeys(const uint8_t* key, uint32_t* out, bool reversed) {
    const KeyHalves h = SplitKey(key);
#pragma GCC unroll 16
    for (int round = 0; round < 16; ++round)
        RoundKey(h, round, out + 2 * (reversed ? 15 - round : round));
}

// ---- Block function ----

inline uint32_t Load32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void Store32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Exchanges the bits of a selected by mask << shift with the bits of b selected by mask.
inline void SwapBits(uint32_t& a, uint32_t& b, unsigned shift, uint32_t mask) {
    const uint32_t t = ((a >> shift) ^ b) & mask;
    b ^= t;
    a ^= t << shift;
}

// IP as five bit-group exchanges between the halves, leaving both halves rotated left by one.
inline void InitialPermutation(uint32_t& l, uint32_t& r) {
    SwapBits(l, r, 4, 0x0F0F0F0F);
    SwapBits(l, r, 16, 0x0000FFFF);
    SwapBits(r, l, 2, 0x33333333);
    SwapBits(r, l, 8, 0x00FF00FF);
    SwapBits(l, r, 1, 0x55555555);
    l = Rotl(l, 1);
    r = Rotl(r, 1);
}

// IP⁻¹: the same exchanges undone in reverse order.
inline void FinalPermutation(uint32_t& l, uint32_t& r) {
    l = Rotr(l, 1);
    r = Rotr(r, 1);
    SwapBits(l, r, 1, 0x55555555);
    SwapBits(r, l, 8, 0x00FF00FF);
    SwapBits(r, l, 2, 0x33333333);
    SwapBits(l, r, 16, 0x0000FFFF);
    SwapBits(l, r, 4, 0x0F0F0F0F);
}

// f(R, K) for a rotated half: word 0 of the round key meets R rotated right by 4, which puts
// the groups of S1, S3, S5, S7 in the low bits of its bytes; word 1 meets R as it is, with S2,
// S4, S6, S8. The eight lookups land on disjoint bits, so OR, + and XOR combine them alike;
// mixing the three keeps the compiler from re-associating the balanced tree into one serial
// chain of XORs, and the independent lookups overlap.
inline uint32_t F(uint32_t r, const uint32_t* k) {
    const uint32_t a = Rotr(r, 4) ^ k[0];
    const uint32_t b = r ^ k[1];
    const uint32_t x0 = SP_TABLE.t[6][a & 0xFF] | SP_TABLE.t[4][(a >> 8) & 0xFF];
    const uint32_t x1 = SP_TABLE.t[2][(a >> 16) & 0xFF] | SP_TABLE.t[0][a >> 24];
    const uint32_t x2 = SP_TABLE.t[7][b & 0xFF] | SP_TABLE.t[5][(b >> 8) & 0xFF];
    const uint32_t x3 = SP_TABLE.t[3][(b >> 16) & 0xFF] | SP_TABLE.t[1][b >> 24];
    return (x0 + x1) ^ (x2 + x3);
}

// l ^= f(r, k) with the pair table, each lookup XORed straight into l (a load folded into
// the XOR is one instruction). The XORs form one serial chain per block; with several
// blocks in flight the chains overlap.
inline void XorFPairs(uint32_t& l, uint32_t r, const uint32_t* k) {
    const uint32_t a = Rotr(r, 4) ^ k[0];
    const uint32_t b = r ^ k[1];
    uint32_t x = l;
    x ^= PAIR_TABLE.t[0][a & PAIR_MASK];
    x ^= PAIR_TABLE.t[1][(a >> 16) & PAIR_MASK];
    x ^= PAIR_TABLE.t[2][b & PAIR_MASK];
    x ^= PAIR_TABLE.t[3][(b >> 16) & PAIR_MASK];
    l = x;
}

// One half round for Lanes blocks: the pair table for several, the byte table (short latency,
// always cached) for one, whose round chain is all there is.
template <int Lanes>
inline void HalfRound(uint32_t* l, const uint32_t* r, const uint32_t* k) {
    if (Lanes == 1) {
        l[0] ^= F(r[0], k);
        return;
    }
#pragma GCC unroll 8
    for (int i = 0; i < Lanes; ++i) XorFPairs(l[i], r[i], k);
}

// Enciphers Lanes independent blocks (halves l[i], r[i]) with Passes DES passes of 16 rounds,
// reading round keys in order. A single block is bound by the latency of its round chain;
// interleaving independent blocks lets their rounds overlap. Between passes the halves are
// swapped: IP⁻¹ of one pass and IP of the next cancel out.
template <int Passes, int Lanes>
inline void CipherLanes(const uint32_t* k, uint32_t* l, uint32_t* r) {
#pragma GCC unroll 8
    for (int i = 0; i < Lanes; ++i) InitialPermutation(l[i], r[i]);
    for (int pass = 0; pass < Passes; ++pass) {
        for (int round = 0; round < 16; round += 2, k += 4) {
            HalfRound<Lanes>(l, r, k);
            HalfRound<Lanes>(r, l, k + 2);
        }
#pragma GCC unroll 8
        for (int i = 0; i < Lanes; ++i) {
            const uint32_t t = l[i];
            l[i] = r[i];
            r[i] = t;
        }
    }
#pragma GCC unroll 8
    for (int i = 0; i < Lanes; ++i) FinalPermutation(l[i], r[i]);
}

// CipherLanes for a few blocks, with each round key made just before its round instead of
// all of them first. Making a key depends only on the key, so it runs alongside the round
// chain, whose latency bounds a single block; for one block of triple DES this hides most of
// the key schedules. pass i uses keys[i], its rounds in reverse order when reversed[i].
// An empty barrier that claims to change h: no work that depends on it moves above it.
inline void KeepInPlace(KeyHalves& h) {
#if defined(__GNUC__) || defined(__clang__)
    __asm__("" : "+r"(h.cc), "+r"(h.dd));
#else
    (void)h;
#endif
}

// One pass of 16 rounds over Lanes blocks, each round key made from h just before its round
// (rounds in reverse order when Back). Unrolled whole, every shift of the key halves is a
// constant.
template <bool Back, int Lanes>
inline void KeyedPass(const KeyHalves& key, uint32_t* l, uint32_t* r) {
    KeyHalves h = key;
#pragma GCC unroll 16
    for (int round = 0; round < 16; round += 2) {
        // Left alone, the compiler hoists every key out of the rounds and spills them; this
        // keeps each pair of keys in its round, where the processor overlaps it with the chain.
        KeepInPlace(h);
        uint32_t k[4];
        RoundKey(h, Back ? 15 - round : round, k);
        RoundKey(h, Back ? 14 - round : round + 1, k + 2);
#pragma GCC unroll 8
        for (int i = 0; i < Lanes; ++i) l[i] ^= F(r[i], k);
#pragma GCC unroll 8
        for (int i = 0; i < Lanes; ++i) r[i] ^= F(l[i], k + 2);
    }
}

template <int Passes, int Lanes>
inline void CipherLanesKeyed(const KeyHalves* keys, const bool* reversed, uint32_t* l,
                             uint32_t* r) {
#pragma GCC unroll 8
    for (int i = 0; i < Lanes; ++i) InitialPermutation(l[i], r[i]);
    for (int pass = 0; pass < Passes; ++pass) {
        if (reversed[pass])
            KeyedPass<true, Lanes>(keys[pass], l, r);
        else
            KeyedPass<false, Lanes>(keys[pass], l, r);
#pragma GCC unroll 8
        for (int i = 0; i < Lanes; ++i) {
            const uint32_t t = l[i];
            l[i] = r[i];
            r[i] = t;
        }
    }
#pragma GCC unroll 8
    for (int i = 0; i < Lanes; ++i) FinalPermutation(l[i], r[i]);
}

template <int Passes, int Lanes>
inline void EcbLanesKeyed(const KeyHalves* keys, const bool* reversed, const uint8_t* in,
                          uint8_t* out) {
    uint32_t l[Lanes], r[Lanes];
#pragma GCC unroll 8
    for (int i = 0; i < Lanes; ++i) {
        l[i] = Load32(in + 8 * i);
        r[i] = Load32(in + 8 * i + 4);
    }
    CipherLanesKeyed<Passes, Lanes>(keys, reversed, l, r);
#pragma GCC unroll 8
    for (int i = 0; i < Lanes; ++i) {
        Store32(out + 8 * i, l[i]);
        Store32(out + 8 * i + 4, r[i]);
    }
}

// ECB of at most four blocks with keys made as they are needed.
template <int Passes>
void EcbKeyed(const KeyHalves* keys, const bool* reversed, const uint8_t* in, uint8_t* out,
              uint32_t blocks) {
    switch (blocks) {
        case 4:
            EcbLanesKeyed<Passes, 4>(keys, reversed, in, out);
            break;
        case 3:
            EcbLanesKeyed<Passes, 3>(keys, reversed, in, out);
            break;
        case 2:
            EcbLanesKeyed<Passes, 2>(keys, reversed, in, out);
            break;
        default:
            EcbLanesKeyed<Passes, 1>(keys, reversed, in, out);
            break;
    }
}

// Blocks run together in the bulk modes: eight keep the processor's units busy (the halves
// and temporaries about fill the registers).
constexpr int MAX_LANES = 8;
#ifndef KEYED_BLOCKS_VALUE
#define KEYED_BLOCKS_VALUE 4
#endif
constexpr int KEYED_BLOCKS = KEYED_BLOCKS_VALUE;

template <int Passes, int Lanes>
inline void EcbLanes(const uint32_t* k, const uint8_t* in, uint8_t* out) {
    uint32_t l[Lanes], r[Lanes];
#pragma GCC unroll 8
    for (int i = 0; i < Lanes; ++i) {
        l[i] = Load32(in + 8 * i);
        r[i] = Load32(in + 8 * i + 4);
    }
    CipherLanes<Passes, Lanes>(k, l, r);
#pragma GCC unroll 8
    for (int i = 0; i < Lanes; ++i) {
        Store32(out + 8 * i, l[i]);
        Store32(out + 8 * i + 4, r[i]);
    }
}

template <int Passes>
void Ecb(const uint32_t* k, const uint8_t* in, uint8_t* out, uint32_t blocks) {
    for (; blocks >= MAX_LANES; blocks -= MAX_LANES, in += 8 * MAX_LANES, out += 8 * MAX_LANES)
        EcbLanes<Passes, MAX_LANES>(k, in, out);
    if (blocks >= 4) {
        EcbLanes<Passes, 4>(k, in, out);
        blocks -= 4;
        in += 32;
        out += 32;
    }
    switch (blocks) {
        case 3:
            EcbLanes<Passes, 3>(k, in, out);
            break;
        case 2:
            EcbLanes<Passes, 2>(k, in, out);
            break;
        case 1:
            EcbLanes<Passes, 1>(k, in, out);
            break;
        default:
            break;
    }
}

// CBC with a zero chaining value. Each block is read whole before its output is written, so
// in and out may be the same area.
template <int Passes>
void CbcEncrypt(const uint32_t* k, const uint8_t* in, uint8_t* out, uint32_t blocks) {
    uint32_t vl = 0, vr = 0;
    for (; blocks != 0; --blocks, in += 8, out += 8) {
        uint32_t l = Load32(in) ^ vl, r = Load32(in + 4) ^ vr;
        CipherLanes<Passes, 1>(k, &l, &r);
        vl = l;
        vr = r;
        Store32(out, l);
        Store32(out + 4, r);
    }
}

// Deciphering blocks do not depend on each other, only their final XOR does.
template <int Passes, int Lanes>
inline void CbcDecryptLanes(const uint32_t* k, const uint8_t* in, uint8_t* out, uint32_t& vl,
                            uint32_t& vr) {
    uint32_t xl[Lanes], xr[Lanes], l[Lanes], r[Lanes];
#pragma GCC unroll 8
    for (int i = 0; i < Lanes; ++i) {
        l[i] = xl[i] = Load32(in + 8 * i);
        r[i] = xr[i] = Load32(in + 8 * i + 4);
    }
    CipherLanes<Passes, Lanes>(k, l, r);
#pragma GCC unroll 8
    for (int i = 0; i < Lanes; ++i) {
        Store32(out + 8 * i, l[i] ^ (i == 0 ? vl : xl[i - 1]));
        Store32(out + 8 * i + 4, r[i] ^ (i == 0 ? vr : xr[i - 1]));
    }
    vl = xl[Lanes - 1];
    vr = xr[Lanes - 1];
}

template <int Passes>
void CbcDecrypt(const uint32_t* k, const uint8_t* in, uint8_t* out, uint32_t blocks) {
    uint32_t vl = 0, vr = 0;
    for (; blocks >= MAX_LANES; blocks -= MAX_LANES, in += 8 * MAX_LANES, out += 8 * MAX_LANES)
        CbcDecryptLanes<Passes, MAX_LANES>(k, in, out, vl, vr);
    if (blocks >= 4) {
        CbcDecryptLanes<Passes, 4>(k, in, out, vl, vr);
        blocks -= 4;
        in += 32;
        out += 32;
    }
    for (; blocks != 0; --blocks, in += 8, out += 8) CbcDecryptLanes<Passes, 1>(k, in, out, vl, vr);
}

template <int Passes>
void Run(bool decrypt, bool chained, const uint32_t* k, const uint8_t* in, uint8_t* out,
         uint32_t blocks) {
    if (!chained)
        Ecb<Passes>(k, in, out, blocks);
    else if (!decrypt)
        CbcEncrypt<Passes>(k, in, out, blocks);
    else
        CbcDecrypt<Passes>(k, in, out, blocks);
}

// Round keys of up to three passes in the order they are used; wiped when the call ends.
struct KeyChain {
    uint32_t word[3 * 32];
    ~KeyChain() { ordelin::SecureWipe(word, sizeof word); }
};

constexpr uint32_t BLOCK_SIZE = 8;

}  // namespace

CDES::RoundKeys::~RoundKeys() { ordelin::SecureWipe(word, sizeof word); }

void CDES::MakeSubkeys(const uint8_t* key, RoundKeys& roundKeys) {
    BuildRoundKeys(key, roundKeys.word, false);
}

void CDES::CipherBlock(uint8_t* output, const uint8_t* input, const RoundKeys& roundKeys,
                       uint8_t decrypt) {
    uint32_t l = Load32(input), r = Load32(input + 4);
    InitialPermutation(l, r);
    const uint32_t* k = roundKeys.word;
    for (int round = 0; round < 16; round += 2) {
        // Deciphering takes round keys 16 down to 1.
        const int first = decrypt ? 15 - round : round;
        const int second = decrypt ? 14 - round : round + 1;
        l ^= F(r, k + 2 * first);
        r ^= F(l, k + 2 * second);
    }
    FinalPermutation(r, l);
    Store32(output, r);
    Store32(output + 4, l);
}

bool CDES::Crypt(uint8_t decrypt, uint8_t chained, const uint8_t* input, uint8_t* output,
                 uint32_t length, const uint8_t* key, uint8_t keyLength) {
    if (input == nullptr || output == nullptr || key == nullptr || length == 0 || keyLength < 8)
        return false;
    if (length % BLOCK_SIZE != 0) return false;

    const int keyCount = keyLength / 8 < 3 ? keyLength / 8 : 3;
    const bool deciphering = decrypt != 0;
    const uint32_t blocks = length / BLOCK_SIZE;
    if (chained == 0 && blocks <= uint32_t(KEYED_BLOCKS)) {
        // A few blocks: no key schedule ahead of the rounds.
        struct Keys {
            KeyHalves h[3];
            ~Keys() { ordelin::SecureWipe(h, sizeof h); }
        } keys;
        if (keyCount == 1) {
            keys.h[0] = SplitKey(key);
            EcbKeyed<1>(keys.h, &deciphering, input, output, blocks);
            return true;
        }
        const uint8_t* k1 = key;
        const uint8_t* k3 = keyCount == 3 ? key + 16 : key;
        keys.h[0] = SplitKey(deciphering ? k3 : k1);
        keys.h[1] = SplitKey(key + 8);
        keys.h[2] = SplitKey(deciphering ? k1 : k3);
        const bool reversed[3] = {deciphering, !deciphering, deciphering};
        EcbKeyed<3>(keys.h, reversed, input, output, blocks);
        return true;
    }
    KeyChain chain;
    if (keyCount == 1) {
        BuildRoundKeys(key, chain.word, deciphering);
        Run<1>(deciphering, chained != 0, chain.word, input, output, blocks);
        return true;
    }
    // Enciphering is E(K1) D(K2) E(K3), deciphering D(K3) E(K2) D(K1); two keys use K3 = K1.
    const uint8_t* k1 = key;
    const uint8_t* k2 = key + 8;
    const uint8_t* k3 = keyCount == 3 ? key + 16 : key;
    BuildRoundKeys(deciphering ? k3 : k1, chain.word, deciphering);
    BuildRoundKeys(k2, chain.word + 32, !deciphering);
    if (keyCount == 3)
        BuildRoundKeys(deciphering ? k1 : k3, chain.word + 64, deciphering);
    else
        std::memcpy(chain.word + 64, chain.word, 32 * sizeof(uint32_t));
    Run<3>(deciphering, chained != 0, chain.word, input, output, blocks);
    return true;
}

bool CDES::Pad(int kind, const uint8_t* input, uint32_t length, uint8_t* output,
               uint32_t* capacity) {
    if (kind < 0 || kind > 2 || output == nullptr || capacity == nullptr) return false;
    if (input == nullptr && length != 0) return false;
    if (length > UINT32_MAX - BLOCK_SIZE) return false;  // the padded length would not fit

    const uint32_t padded = length - length % BLOCK_SIZE + BLOCK_SIZE;
    if (*capacity < padded) return false;
    *capacity = padded;
    if (length != 0 && input != output) std::memmove(output, input, length);

    const uint32_t padBytes = padded - length;
    uint8_t* pad = output + length;
    switch (kind) {
        case 0:
            std::memset(pad, 0, padBytes);
            break;
        case 1:
            pad[0] = 0x80;
            std::memset(pad + 1, 0, padBytes - 1);
            break;
        default:
            std::memset(pad, int(padBytes), padBytes);
            break;
    }
    return true;
}
