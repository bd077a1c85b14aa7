// SPDX-License-Identifier: BSD-2-Clause
// The frame receiver fed hostile bytes: the first 8 are the peer's channel
// opening, the rest frames, read until the result is not 0.
#include "fuzzkit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fz::quiet();
  fz::with_peer_bytes(data, size, [](int sock) {
    C_cryptosocket cs;
    if (!crsock(&cs, fz::KEY, sock)) return;
    C_block block;
    C_initblock(&block);
    while (crblockget(&cs, &block) == 0) {
      if (block.length == 0 || block.data == nullptr) __builtin_trap();  // 0 means data
      C_clearblock(&block);
    }
    if (block.data != nullptr || block.length != 0) __builtin_trap();  // emptied on the way out
  });
  return 0;
}
