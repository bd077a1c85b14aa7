// SPDX-License-Identifier: BSD-2-Clause
// The target's addresses, looked up off the event loops. A target given as
// a numeric address is converted once at start. A name is looked up by a
// thread of its own, at start and again while the server runs (after
// REFRESH_SECONDS once it resolved, after RETRY_SECONDS when it did not);
// each answer is published as an immutable snapshot that the workers take
// without waiting on the lookup (a lock guards only the pointer's copy).
// Workers learn of a new answer through their wake-up descriptors.
#ifndef RADIDEZ_RESOLVER_H
#define RADIDEZ_RESOLVER_H

#include "sockio.h"

#include <atomic>

constexpr int REFRESH_SECONDS = 30;
constexpr int RETRY_SECONDS = 5;

// One published answer, read-only once published; freed when the last
// holder puts it back.
struct SrAnswer {
  C_addr *addrs;  // IPv4 addresses first, then IPv6, as C_resolve orders them
  int n;          // 0: the name did not resolve
  std::atomic<long> refs;
};

// Starts resolving `name` for `port` (the -t target). A numeric address is
// converted before it returns; a name gets the lookup thread, and each
// answer is announced by writing 1 to each of the `nwake` eventfds in
// `wake` (the array must outlive the process's serving). False after
// logging a failure to start the thread.
bool rs_start(const char *name, int port, const int *wake, int nwake);

// The latest answer, held for the caller until rs_put; null while the
// first lookup has not ended. Never waits on a lookup.
SrAnswer *rs_get(void);

// Gives back an answer taken with rs_get; null is ignored.
void rs_put(SrAnswer *a);

#endif
