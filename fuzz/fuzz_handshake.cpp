// SPDX-License-Identifier: BSD-2-Clause
// The string receiver and the handshake comparison fed hostile bytes, with
// the text shown as the mismatch message shows it.
#include <cstdlib>
#include <cstring>

#include "fuzzkit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fz::quiet();
  fz::with_peer_bytes(data, size, [](int sock) {
    C_cryptosocket cs;
    if (!crsock(&cs, fz::KEY, sock)) return;
    for (int i = 0; i < 2; i++) {
      char *str = crstrget(&cs);
      if (!str) return;
      bool match = strcmp(str, CHANDSHAKE1) == 0;
      char *shown = C_printable(str);
      if (!shown) __builtin_trap();
      for (const char *p = shown; *p; p++)
        if (*p < 0x20 || *p > 0x7e) __builtin_trap();  // nothing unprintable shown
      (void)match;
      free(shown);
      free(str);
    }
  });
  return 0;
}
