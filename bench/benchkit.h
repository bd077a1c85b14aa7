// SPDX-License-Identifier: BSD-2-Clause
// What the load and attack benchmarks share: keyed links of the program's
// own with the shared channel code, a radidez whose log is read all along,
// and small figures.
#ifndef TARNEL_BENCHKIT_H
#define TARNEL_BENCHKIT_H

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "testkit.h"

namespace bk {

using Clock = std::chrono::steady_clock;
inline double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

extern const std::string KEY;  // the key of every Server
extern const std::string HELLO, ANSWER;

// Raises the descriptor limit to n, or to the hard limit where n is not
// allowed.
void raise_nofile(rlim_t n);

// One link opened by this program: connect, channel, handshake.
struct Link {
  tk::Fd fd;
  C_cryptosocket cs{};
};
// Connects to the port (from the local address `from`, when given) and
// completes the handshake, answering `delay_ms` after the greeting; reads
// and writes are bounded to 20 s.
bool open_link(Link *l, int port, const char *from = nullptr, int delay_ms = 0);
// One frame there and back through an echoing target.
bool echo_frame(Link *l, const std::string &what);

// radidez on a port of its own in front of `target` (host "127.0.0.1" or
// as given), with the flags and a wrapper command; its output is read all
// along, as a journal would read it.
struct Server {
  tk::TempDir dir;
  std::string keyfile = dir.file("key", KEY);
  int port = tk::free_port();
  std::unique_ptr<tk::Proc> proc;
  Server(int target, const std::vector<std::string> &flags,
         const std::vector<std::string> &wrapper = {}, const std::string &host = "127.0.0.1");
  ~Server() { stop_reading(); }
  void stop_reading();
  // The server's distinct lines, with their counts, on stderr.
  void tell_errors();
  std::atomic<bool> reading{true};
  std::thread reader;
};

double median(std::vector<double> v);

// Holds `n` silent connections to 127.0.0.1:port until *stop, reopening
// `per_tick` of them every 10 ms, oldest first (each lives about n /
// per_tick / 100 seconds); counts every connection opened in *opened.
void silent_flood(int port, int n, int per_tick, const std::atomic<bool> *stop,
                  std::atomic<long> *opened);

}  // namespace bk

#endif
