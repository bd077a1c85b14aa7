// SPDX-License-Identifier: BSD-2-Clause
// proxy_parse on arbitrary bytes, as a balancer's connection (or one that
// claims to be) would send them. Beyond not crashing: a complete header
// takes no more than the bytes given and at most PROXY_MAX; the result for a
// header does not change with what follows it, and every proper beginning
// of an input that asks for more or is complete asks for more.
#include <cstdint>
#include <cstring>

#include "../src/server/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ProxyHead h;
  ProxyKind k = proxy_parse(data, size, &h);
  if (k == PROXY_MORE && size >= PROXY_MAX) __builtin_trap();
  if (k == PROXY_LOCAL || k == PROXY_SOURCE) {
    if (h.len == 0 || h.len > size || h.len > PROXY_MAX) __builtin_trap();
    ProxyHead alone;
    if (proxy_parse(data, h.len, &alone) != k || alone.len != h.len ||
        memcmp(&alone.src, &h.src, sizeof h.src) != 0)
      __builtin_trap();
    for (size_t n = 0; n < h.len; n++)
      if (proxy_parse(data, n, &alone) != PROXY_MORE) __builtin_trap();
  }
  return 0;
}
