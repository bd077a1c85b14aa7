// SPDX-License-Identifier: BSD-2-Clause
// Blowfish CFB64 over OpenSSL's key schedule.
//
// The stream state is the pair (ivec, num). While num is 0 the vector holds
// the last ciphertext block (or the starting vector); the next byte needed
// makes the keystream block E(ivec), written over ivec. Byte n of a block
// is data ^ ivec[n], and the ciphertext byte then replaces ivec[n], so
// after n bytes of a block ivec holds n ciphertext bytes followed by 8 - n
// keystream bytes. The keystream block is only made when a byte needs it:
// a call that ends on a block boundary leaves the ciphertext in ivec and
// num at 0.
//
// Whole blocks bypass ivec: the two big-endian words of the vector stay in
// registers, the 16 rounds are inlined over the P-array and S-boxes of the
// BF_KEY. Encryption is serial (each block's input is the previous block's
// output); decryption knows every block input in advance (the previous
// ciphertext blocks), so it runs several blocks side by side and the
// S-box lookups of one block fill the load latency of the others.
#include "cipher.h"

#include <cstddef>
#include <cstdint>

namespace {

using u32 = std::uint32_t;

static_assert(sizeof(BF_LONG) == sizeof(u32), "BF_KEY words are 32 bits");
static_assert(BF_ROUNDS == 16, "the rounds below are the 16 of BF_KEY");

// Blocks decrypted side by side. Two lanes leave the lookups' latency
// half hidden; four, six and eight ran at the same speed on x86-64 (the
// loads are then the limit), and four keeps the block words in registers
// with the least code.
constexpr int DECRYPT_LANES = 4;

// Big-endian word at p, by bytes: p has no alignment.
inline u32 load_be(const unsigned char *p) {
  return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 |
         static_cast<u32>(p[2]) << 8 | static_cast<u32>(p[3]);
}

inline void store_be(unsigned char *p, u32 v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Blowfish's round function over the four S-boxes, laid out one after the
// other in S.
inline u32 feistel(const u32 *S, u32 x) {
  // One pointer per box and byte-typed indexes: the box offset folds into
  // the load's displacement.
  using byte = std::uint8_t;
  const u32 *S0 = S, *S1 = S + 0x100, *S2 = S + 0x200, *S3 = S + 0x300;
  return ((S0[x >> 24] + S1[static_cast<byte>(x >> 16)]) ^ S2[static_cast<byte>(x >> 8)]) +
         S3[static_cast<byte>(x)];
}

// Encrypts N independent blocks, block i given as the words (l[i], r[i])
// (the first and second big-endian halves) and returned the same way: what
// BF_encrypt does to data[0], data[1], for N blocks at once.
template <int N>
inline __attribute__((always_inline)) void encrypt_blocks(const BF_KEY *k, u32 (&l)[N],
                                                          u32 (&r)[N]) {
  const u32 *P = k->P;
  const u32 *S = k->S;
#pragma GCC unroll 8
  for (int i = 0; i < N; i++) l[i] ^= P[0];
#pragma GCC unroll 16
  for (int round = 1; round < 17; round += 2) {
#pragma GCC unroll 8
    for (int i = 0; i < N; i++) r[i] ^= P[round] ^ feistel(S, l[i]);
#pragma GCC unroll 8
    for (int i = 0; i < N; i++) l[i] ^= P[round + 1] ^ feistel(S, r[i]);
  }
  // The last round's swap is undone: the halves leave crossed.
#pragma GCC unroll 8
  for (int i = 0; i < N; i++) {
    const u32 t = l[i];
    l[i] = r[i] ^ P[17];
    r[i] = t;
  }
}

// Replaces ivec by its keystream block E(ivec).
inline void refill(const BF_KEY *k, unsigned char ivec[8]) {
  u32 l[1] = {load_be(ivec)}, r[1] = {load_be(ivec + 4)};
  encrypt_blocks<1>(k, l, r);
  store_be(ivec, l[0]);
  store_be(ivec + 4, r[0]);
}

// Bytes up to the next block boundary (at most len): the stream sits at
// position n of a block whose keystream is already in ivec. Returns the
// bytes done; *n becomes 0 unless len ran out first.
template <bool Encrypt>
inline size_t finish_block(const unsigned char *in, unsigned char *out, size_t len,
                           unsigned char ivec[8], int *n) {
  size_t done = 0;
  int p = *n;
  while (p != 0 && done < len) {
    const unsigned char d = in[done];
    const unsigned char c = static_cast<unsigned char>(d ^ ivec[p]);
    out[done] = c;
    ivec[p] = Encrypt ? c : d;
    done++;
    p = (p + 1) & 7;
  }
  *n = p;
  return done;
}

// The last len (< 8) bytes, starting a new block at position 0.
template <bool Encrypt>
inline void start_block(const unsigned char *in, unsigned char *out, size_t len,
                        const BF_KEY *k, unsigned char ivec[8], int *n) {
  refill(k, ivec);
  for (size_t i = 0; i < len; i++) {
    const unsigned char d = in[i];
    const unsigned char c = static_cast<unsigned char>(d ^ ivec[i]);
    out[i] = c;
    ivec[i] = Encrypt ? c : d;
  }
  *n = static_cast<int>(len);
}

}  // namespace

void C_bfkey(BF_KEY *sched, const unsigned char key[16]) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  BF_set_key(sched, 16, key);
#pragma GCC diagnostic pop
}

void C_cfb64_encrypt(const unsigned char *in, unsigned char *out, size_t len,
                     const BF_KEY *sched, unsigned char ivec[8], int *num) {
  int n = *num;
  size_t done = finish_block<true>(in, out, len, ivec, &n);
  in += done;
  out += done;
  len -= done;
  if (len >= 8) {
    // Whole blocks: ciphertext = data ^ E(previous ciphertext).
    u32 v0 = load_be(ivec), v1 = load_be(ivec + 4);
    for (; len >= 8; len -= 8, in += 8, out += 8) {
      u32 l[1] = {v0}, r[1] = {v1};
      encrypt_blocks<1>(sched, l, r);
      v0 = load_be(in) ^ l[0];
      v1 = load_be(in + 4) ^ r[0];
      store_be(out, v0);
      store_be(out + 4, v1);
    }
    store_be(ivec, v0);
    store_be(ivec + 4, v1);
  }
  if (len > 0) start_block<true>(in, out, len, sched, ivec, &n);
  *num = n;
}

void C_cfb64_decrypt(const unsigned char *in, unsigned char *out, size_t len,
                     const BF_KEY *sched, unsigned char ivec[8], int *num) {
  int n = *num;
  size_t done = finish_block<false>(in, out, len, ivec, &n);
  in += done;
  out += done;
  len -= done;
  if (len >= 8) {
    // Whole blocks: data = ciphertext ^ E(previous ciphertext). The
    // previous ciphertext blocks are all input, so lanes of blocks are
    // encrypted together. Each lane's input is read before any output of
    // the lane is written, which keeps in == out correct.
    u32 v0 = load_be(ivec), v1 = load_be(ivec + 4);
    constexpr int L = DECRYPT_LANES;
    for (; len >= 8 * L; len -= 8 * L, in += 8 * L, out += 8 * L) {
      u32 l[L], r[L], c0[L], c1[L];
#pragma GCC unroll 8
      for (int i = 0; i < L; i++) {
        c0[i] = load_be(in + 8 * i);
        c1[i] = load_be(in + 8 * i + 4);
      }
      l[0] = v0;
      r[0] = v1;
#pragma GCC unroll 8
      for (int i = 1; i < L; i++) {
        l[i] = c0[i - 1];
        r[i] = c1[i - 1];
      }
      encrypt_blocks<L>(sched, l, r);
#pragma GCC unroll 8
      for (int i = 0; i < L; i++) {
        store_be(out + 8 * i, c0[i] ^ l[i]);
        store_be(out + 8 * i + 4, c1[i] ^ r[i]);
      }
      v0 = c0[L - 1];
      v1 = c1[L - 1];
    }
    for (; len >= 8; len -= 8, in += 8, out += 8) {
      const u32 c0 = load_be(in), c1 = load_be(in + 4);
      u32 l[1] = {v0}, r[1] = {v1};
      encrypt_blocks<1>(sched, l, r);
      store_be(out, c0 ^ l[0]);
      store_be(out + 4, c1 ^ r[0]);
      v0 = c0;
      v1 = c1;
    }
    store_be(ivec, v0);
    store_be(ivec + 4, v1);
  }
  if (len > 0) start_block<false>(in, out, len, sched, ivec, &n);
  *num = n;
}
