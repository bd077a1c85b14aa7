// SPDX-License-Identifier: BSD-2-Clause
// Micro-benchmarks of the frame path: 1024-byte frames sent and received
// over a socket pair, the cipher alone on the same sizes, and the
// authenticated channel's records sealed and opened.
#include <benchmark/benchmark.h>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "common.h"
#include "noise.h"
#include "records.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// The 16-character key used by both ends of the socket pair, as the 16-byte Blowfish key in
// BM_Cipher, and as the input C_noisepsk derives the pre-shared key from.
constexpr char KEY[] = "0123456789abcdef";

struct Linked {
  int sv[2];
  C_cryptosocket x{}, y{};
  // The end y is set up on a thread while x is set up here, so both ends' set-up runs at once; the
  // join means neither end is used until both have returned.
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
  // Each iteration sends one frame from x and reads it at y on this same thread, and `in` is made
  // and cleared every time, so its setup and release are timed too.
  for (auto _ : state) {
    crblocksend(&l.x, &out);
    C_block in;
    C_initblock(&in);
    crblockget(&l.y, &in);
    benchmark::DoNotOptimize(in.data);
    C_clearblock(&in);
  }
  C_clearblock(&out);
  // Only content bytes count: with range 1024, each iteration adds 1024.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_FrameSendReceive)->Arg(1024)->Arg(65535);

void BM_Cipher(benchmark::State &state) {
  BF_KEY k;
  BF_set_key(&k, 16, reinterpret_cast<const unsigned char *>(KEY));
  std::string buf(static_cast<size_t>(state.range(0)), 'a');
  // The iv and num live outside the loop, so each pass continues the same CFB stream instead of
  // restarting it.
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

// The authenticated channel's records: one sealed and opened in place per
// iteration, content of range(1) bytes, suite range(0) (1 AES-GCM, 2
// ChaCha20-Poly1305), over the transport states of a real handshake.
void BM_RecordSealOpen(benchmark::State &state) {
  auto suite = static_cast<C_noisesuite>(state.range(0));
  const auto size = static_cast<size_t>(state.range(1));
  unsigned char psk[32];
  C_noisepsk(KEY, psk);
  C_noisehs i{}, r{};
  C_noisehsinit(&i, suite, true, psk, nullptr, 0, nullptr);
  C_noisehsinit(&r, suite, false, psk, nullptr, 0, nullptr);
  unsigned char m[64], p[8];
  size_t plen;
  // The handshake order matters: the initiator writes, the responder reads, then the responder
  // writes and the initiator reads.
  size_t n = C_noisehswrite(&i, nullptr, 0, m, sizeof m);
  C_noisehsread(&r, m, n, p, sizeof p, &plen);
  n = C_noisehswrite(&r, nullptr, 0, m, sizeof m);
  C_noisehsread(&i, m, n, p, sizeof p, &plen);
  C_noisecs send{}, recv{}, unused1{}, unused2{};
  // The initiator's first state seals and the responder's second state opens, so records sealed by
  // `send` are opened by `recv`.
  C_noisehssplit(&i, &send, &unused1);
  C_noisehssplit(&r, &unused2, &recv);
  // The wire buffer holds exactly one sealed record: the content plus C_REC_OVERHEAD.
  std::string in(size, 'a'), wire(size + C_REC_OVERHEAD, '\0');
  auto *w = reinterpret_cast<unsigned char *>(wire.data());
  for (auto _ : state) {
    size_t len = C_recseal(&send, C_REC_DATA, reinterpret_cast<const unsigned char *>(in.data()), size, w);
    C_rectype t;
    unsigned char *content;
    size_t clen, used;
    if (C_recopen(&recv, w, len, &t, &content, &clen, &used) != C_REC_OK) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(content);
  }
  // All four states are wiped, including the two that were never used.
  for (C_noisecs *cs : {&send, &recv, &unused1, &unused2}) C_noisecswipe(cs);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
// Every suite (1 and 2) is paired with every size, giving six runs.
BENCHMARK(BM_RecordSealOpen)->ArgsProduct({{1, 2}, {1024, 16384, 65518}});

}  // namespace

BENCHMARK_MAIN();
