// SPDX-License-Identifier: BSD-2-Clause
// Micro-benchmarks of the frame path: 1024-byte frames sent and received
// over a socket pair, and the cipher alone on the same sizes.
#include <benchmark/benchmark.h>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "common.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

constexpr char KEY[] = "0123456789abcdef";

struct Linked {
  int sv[2];
  C_cryptosocket x{}, y{};
  Linked() {
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    std::thread t([&] { crsock(&y, KEY, sv[1]); });
    crsock(&x, KEY, sv[0]);
    t.join();
  }
  ~Linked() {
    close(sv[0]);
    close(sv[1]);
  }
};

void BM_FrameSendReceive(benchmark::State &state) {
  Linked l;
  const auto size = static_cast<unsigned long>(state.range(0));
  C_block out;
  C_initblock(&out);
  C_newblock(&out, size);
  memset(out.data, 'a', size);
  for (auto _ : state) {
    crblocksend(&l.x, &out);
    C_block in;
    C_initblock(&in);
    crblockget(&l.y, &in);
    benchmark::DoNotOptimize(in.data);
    C_clearblock(&in);
  }
  C_clearblock(&out);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_FrameSendReceive)->Arg(1024)->Arg(65535);

void BM_Cipher(benchmark::State &state) {
  BF_KEY k;
  BF_set_key(&k, 16, reinterpret_cast<const unsigned char *>(KEY));
  std::string buf(static_cast<size_t>(state.range(0)), 'a');
  unsigned char iv[8] = {0};
  int num = 0;
  for (auto _ : state) {
    auto *p = reinterpret_cast<unsigned char *>(buf.data());
    BF_cfb64_encrypt(p, p, static_cast<long>(buf.size()), &k, iv, &num, BF_ENCRYPT);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Cipher)->Arg(1026)->Arg(65537);

}  // namespace

BENCHMARK_MAIN();
