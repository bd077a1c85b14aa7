// SPDX-License-Identifier: BSD-2-Clause
// The CFB64 stream functions against OpenSSL's BF_cfb64_encrypt, each
// direction as one stream continued across iterations, on buffers of
// 1 KiB (a frame) and 64 KiB.
#include <benchmark/benchmark.h>
#include <vector>

#include "cipher.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using Fn = void (*)(const unsigned char *, unsigned char *, size_t, const BF_KEY *,
                    unsigned char *, int *);

// Adapts BF_cfb64_encrypt's long length and direction flag to Fn, so both implementations go
// through run.
void openssl_encrypt(const unsigned char *in, unsigned char *out, size_t len, const BF_KEY *k,
                     unsigned char *ivec, int *num) {
  BF_cfb64_encrypt(in, out, static_cast<long>(len), k, ivec, num, BF_ENCRYPT);
}

void openssl_decrypt(const unsigned char *in, unsigned char *out, size_t len, const BF_KEY *k,
                     unsigned char *ivec, int *num) {
  BF_cfb64_encrypt(in, out, static_cast<long>(len), k, ivec, num, BF_DECRYPT);
}

// In place, as the channel calls it.
void run(benchmark::State &state, Fn fn) {
  // The registered Arg: 1024 or 65536 bytes.
  const auto size = static_cast<size_t>(state.range(0));
  BF_KEY key;
  const unsigned char k[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                               '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  C_bfkey(&key, k);
  // ivec and num live outside the loop, so every iteration continues one stream instead of
  // restarting it; num is the offset within the 8-byte block.
  unsigned char ivec[8] = {};
  int num = 0;
  std::vector<unsigned char> buf(size, 'a');
  for (auto _ : state) {
    // Input and output are the same buffer.
    fn(buf.data(), buf.data(), size, &key, ivec, &num);
    // Keeps the writes to buf from being optimised away.
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  // Throughput is iterations times size: 1000 iterations of 1024 bytes count 1,024,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_EncryptOpenSSL(benchmark::State &s) { run(s, openssl_encrypt); }
void BM_EncryptOurs(benchmark::State &s) { run(s, C_cfb64_encrypt); }
void BM_DecryptOpenSSL(benchmark::State &s) { run(s, openssl_decrypt); }
void BM_DecryptOurs(benchmark::State &s) { run(s, C_cfb64_decrypt); }

BENCHMARK(BM_EncryptOpenSSL)->Arg(1024)->Arg(65536);
BENCHMARK(BM_EncryptOurs)->Arg(1024)->Arg(65536);
BENCHMARK(BM_DecryptOpenSSL)->Arg(1024)->Arg(65536);
BENCHMARK(BM_DecryptOurs)->Arg(1024)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
