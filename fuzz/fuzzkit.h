// SPDX-License-Identifier: BSD-2-Clause
// Shared by the fuzz harnesses: feeds bytes into one end of a socket pair
// and opens a channel on the other, as a hostile peer would.
#ifndef TARNEL_FUZZKIT_H
#define TARNEL_FUZZKIT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "common.h"

namespace fz {

constexpr char KEY[] = "0123456789abcdef";

// Runs `body(sock)` with `sock` reading exactly `data` and then end of
// stream. A writer thread feeds the bytes, so inputs larger than the socket
// buffers never block. What the body sends is drained and dropped.
template <typename Body>
void with_peer_bytes(const uint8_t *data, size_t size, Body body) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) return;
  std::thread feeder([&] {
    size_t done = 0;
    while (done < size) {
      ssize_t n = send(sv[1], data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    shutdown(sv[1], SHUT_WR);
    char sink[4096];
    while (read(sv[1], sink, sizeof sink) > 0) {
    }
  });
  body(sv[0]);
  shutdown(sv[0], SHUT_RDWR);
  feeder.join();
  close(sv[0]);
  close(sv[1]);
}

// Log lines are not what is fuzzed: send them away once.
inline void quiet() {
  static bool done = false;
  if (!done && freopen("/dev/null", "w", stdout)) done = true;
}

}  // namespace fz

#endif
