// SPDX-License-Identifier: BSD-2-Clause
// The CFB64 stream functions against OpenSSL's BF_cfb64_encrypt: the same
// bytes, vector and position after every call, however the stream is cut,
// in place and between separate buffers.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testkit.h"

namespace {

// The reference: OpenSSL's own CFB64.
void reference(const unsigned char *in, unsigned char *out, size_t len, const BF_KEY *k,
               unsigned char ivec[8], int *num, bool encrypt) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  BF_cfb64_encrypt(in, out, static_cast<long>(len), k, ivec, num,
                   encrypt ? BF_ENCRYPT : BF_DECRYPT);
#pragma GCC diagnostic pop
}

void ours(const unsigned char *in, unsigned char *out, size_t len, const BF_KEY *k,
          unsigned char ivec[8], int *num, bool encrypt) {
  (encrypt ? C_cfb64_encrypt : C_cfb64_decrypt)(in, out, len, k, ivec, num);
}

std::vector<unsigned char> random_bytes(std::mt19937 &rng, size_t n) {
  std::vector<unsigned char> v(n);
  for (auto &b : v) b = static_cast<unsigned char>(rng());
  return v;
}

// One direction of a stream in both implementations, started from the
// same key, vector and position.
struct Twin {
  BF_KEY key;
  unsigned char iv_ref[8], iv_ours[8];
  int num_ref, num_ours;
  bool encrypt;

  Twin(std::mt19937 &rng, bool enc, int start_num) : encrypt(enc) {
    const auto k = random_bytes(rng, 16);
    C_bfkey(&key, k.data());
    const auto iv = random_bytes(rng, 8);
    memcpy(iv_ref, iv.data(), 8);
    memcpy(iv_ours, iv.data(), 8);
    num_ref = num_ours = start_num;
  }

  // Runs one call of `len` bytes through both and checks that they agree
  // on the output, the vector and the position. Out of place, the input
  // must stay as it was and nothing past the output may be written.
  void step(std::mt19937 &rng, size_t len, bool in_place) {
    constexpr size_t GUARD = 16;
    const auto data = random_bytes(rng, len);
    std::vector<unsigned char> want(data);
    reference(want.data(), want.data(), len, &key, iv_ref, &num_ref, encrypt);

    if (in_place) {
      std::vector<unsigned char> buf(data);
      buf.resize(len + GUARD, 0xa5);
      ours(buf.data(), buf.data(), len, &key, iv_ours, &num_ours, encrypt);
      ASSERT_TRUE(std::equal(want.begin(), want.end(), buf.begin())) << "output differs";
      for (size_t i = len; i < len + GUARD; i++) ASSERT_EQ(0xa5, buf[i]) << "written past the end";
    } else {
      std::vector<unsigned char> in(data);
      std::vector<unsigned char> out(len + GUARD, 0xa5);
      ours(in.data(), out.data(), len, &key, iv_ours, &num_ours, encrypt);
      ASSERT_EQ(in, data) << "input changed";
      ASSERT_TRUE(std::equal(want.begin(), want.end(), out.begin())) << "output differs";
      for (size_t i = len; i < len + GUARD; i++) ASSERT_EQ(0xa5, out[i]) << "written past the end";
    }
    ASSERT_EQ(num_ref, num_ours) << "position differs";
    ASSERT_EQ(0, memcmp(iv_ref, iv_ours, 8)) << "vector differs";
  }
};

// A call length: empty calls, short partial blocks, whole blocks, and any
// length up to 3000.
size_t random_length(std::mt19937 &rng) {
  switch (rng() % 4) {
    case 0: return rng() % 17;
    case 1: return 8 * (rng() % 376);
    case 2: return 8 * (rng() % 376) + 1 + rng() % 7;
    default: return rng() % 3001;
  }
}

struct Mode {
  const char *name;
  bool encrypt;
  bool in_place;
};

void PrintTo(const Mode &m, std::ostream *os) { *os << m.name; }

const Mode MODES[] = {
    {"EncryptInPlace", true, true},
    {"EncryptApart", true, false},
    {"DecryptInPlace", false, true},
    {"DecryptApart", false, false},
};

class CipherAgainstOpenSSL : public ::testing::TestWithParam<Mode> {};

// Long streams cut at random, each from a random key, vector and position.
TEST_P(CipherAgainstOpenSSL, RandomChunkings) {
  const Mode m = GetParam();
  std::mt19937 rng(0x7a12u + (m.encrypt ? 1 : 0) + (m.in_place ? 2 : 0));
  for (int stream = 0; stream < 24; stream++) {
    Twin t(rng, m.encrypt, static_cast<int>(rng() % 8));
    for (int call = 0; call < 60; call++) {
      SCOPED_TRACE("stream " + std::to_string(stream) + " call " + std::to_string(call));
      ASSERT_NO_FATAL_FAILURE(t.step(rng, random_length(rng), m.in_place));
    }
  }
}

// Every starting position with every length up to five blocks, each
// followed by a second call that continues from where the first left off.
TEST_P(CipherAgainstOpenSSL, EveryPositionAndShortLength) {
  const Mode m = GetParam();
  std::mt19937 rng(0x51dcu + (m.encrypt ? 1 : 0) + (m.in_place ? 2 : 0));
  for (int start = 0; start < 8; start++) {
    for (size_t len = 0; len <= 40; len++) {
      SCOPED_TRACE("start " + std::to_string(start) + " length " + std::to_string(len));
      Twin t(rng, m.encrypt, start);
      ASSERT_NO_FATAL_FAILURE(t.step(rng, len, m.in_place));
      ASSERT_NO_FATAL_FAILURE(t.step(rng, rng() % 41, m.in_place));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CipherAgainstOpenSSL, ::testing::ValuesIn(MODES),
                         [](const auto &info) { return std::string(info.param.name); });

// Runs a whole buffer through one direction in calls of random lengths.
void run_chunked(std::mt19937 &rng, std::vector<unsigned char> &buf, const BF_KEY *k,
                 unsigned char ivec[8], int *num, bool encrypt) {
  size_t pos = 0;
  while (pos < buf.size()) {
    const size_t len = std::min(buf.size() - pos, random_length(rng));
    ours(buf.data() + pos, buf.data() + pos, len, k, ivec, num, encrypt);
    pos += len;
  }
}

// Encrypting and decrypting with different cuts gives the plaintext back,
// and both ends finish in the same state.
TEST(Cipher, RoundTripWithDifferentChunkings) {
  std::mt19937 rng(0xc0ffeeu);
  for (int stream = 0; stream < 16; stream++) {
    SCOPED_TRACE("stream " + std::to_string(stream));
    BF_KEY key;
    const auto k = random_bytes(rng, 16);
    C_bfkey(&key, k.data());
    unsigned char iv_enc[8], iv_dec[8];
    const auto iv = random_bytes(rng, 8);
    memcpy(iv_enc, iv.data(), 8);
    memcpy(iv_dec, iv.data(), 8);
    int num_enc = 0, num_dec = 0;

    const auto plain = random_bytes(rng, 16 + rng() % 20000);
    std::vector<unsigned char> buf(plain);
    run_chunked(rng, buf, &key, iv_enc, &num_enc, true);
    ASSERT_NE(buf, plain);
    run_chunked(rng, buf, &key, iv_dec, &num_dec, false);
    ASSERT_EQ(buf, plain);
    EXPECT_EQ(num_enc, num_dec);
    EXPECT_EQ(static_cast<int>(plain.size() % 8), num_enc);
    EXPECT_EQ(0, memcmp(iv_enc, iv_dec, 8));
  }
}

}  // namespace
