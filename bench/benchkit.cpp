// SPDX-License-Identifier: BSD-2-Clause
#include "benchkit.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>

namespace bk {

// Every Server writes this 16-byte key to its key file, and open_link passes it to crsock, so
// every link opened here matches every server started here.
const std::string KEY = tk::pattern(16, 7);
// The length counts the terminating zero: the 16 visible characters plus one give 17, and
// open_link compares that zero as well.
const std::string HELLO("You still there?\0", 17);
const std::string ANSWER("Yup, I am still here.\0", 22);

// Tries n as both soft and hard limit; when that fails, getrlimit refills rl and only the soft
// limit is raised, to the current hard one.
void raise_nofile(rlim_t n) {
  struct rlimit rl = {n, n};
  if (setrlimit(RLIMIT_NOFILE, &rl) < 0) {
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// With `from`, the socket is bound to that address with port 0, so the kernel picks the port; the
// same sockaddr is then reused for the target.
bool open_link(Link *l, int port, const char *from, int delay_ms) {
  if (from) {
    l->fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    if (bind(l->fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) return false;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(l->fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) return false;
  } else {
    l->fd = tk::connect_local(port);
  }
  if (!l->fd) return false;
  tk::set_timeouts(l->fd.get(), 20);
  C_nodelay(l->fd.get());  // as tarnel's own
  if (!crsock(&l->cs, KEY.c_str(), l->fd.get())) return false;
  char *hello = crstrget(&l->cs);
  // strlen + 1 takes the greeting's zero too, so it must equal all 17 bytes of HELLO; a null
  // greeting fails.
  bool ok = hello && HELLO == std::string(hello, strlen(hello) + 1);
  free(hello);
  // The delay falls between greeting and answer, which is how source_flood's slow client is made.
  if (ok && delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  return ok && crstrsend(&l->cs, ANSWER.c_str()) == 0;
}

// The echo may come back in several frames, so blocks are appended until at least as many bytes as
// were sent have arrived; an empty `what` reads nothing and succeeds when its send did.
bool echo_frame(Link *l, const std::string &what) {
  C_block b;
  C_initblock(&b);
  C_newblock(&b, what.size());
  memcpy(b.data, what.data(), what.size());
  bool ok = crblocksend(&l->cs, &b) == 0;
  C_clearblock(&b);
  std::string got;
  while (ok && got.size() < what.size()) {
    C_block r;
    C_initblock(&r);
    ok = crblockget(&l->cs, &r) == 0;
    if (ok) got.append(r.data, r.length);
    C_clearblock(&r);
  }
  return ok && got == what;
}

Server::Server(int target, const std::vector<std::string> &flags,
               const std::vector<std::string> &wrapper, const std::string &host) {
  std::vector<std::string> argv = wrapper;
  argv.push_back(RADIDEZ_BIN);
  argv.insert(argv.end(), flags.begin(), flags.end());
  for (const auto &a : {std::string("-k"), keyfile, std::string("-t"),
                        host + ":" + std::to_string(target), std::string("-p"), std::to_string(port)})
    argv.push_back(a);
  proc = std::make_unique<tk::Proc>(argv);
  tk::wait_listening(port, 20);
  // Callers that read proc->out() themselves call stop_reading first, so only one thread pumps at
  // a time.
  reader = std::thread([this] {
    while (reading) proc->pump(20);
  });
}

void Server::stop_reading() {
  reading = false;
  if (reader.joinable()) reader.join();
}

// The reader is stopped before the output is split; std::map prints the distinct lines in sorted
// order.
void Server::tell_errors() {
  stop_reading();
  std::map<std::string, int> lines;
  std::istringstream is(proc->out());
  for (std::string l; std::getline(is, l);) lines[l]++;
  for (const auto &[l, n] : lines) fprintf(stderr, "radidez: %d x %s\n", n, l.c_str());
}

// Takes the upper middle for even sizes: {1, 2, 3, 4} gives v[2] = 3; an empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace bk

namespace bk {

void silent_flood(int port, int n, int per_tick, const std::atomic<bool> *stop,
                  std::atomic<long> *opened) {
  std::vector<tk::Fd> held(static_cast<size_t>(n));
  struct sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t next = 0;
  while (!*stop) {
    // Each new connection goes into the next slot of the ring, replacing the oldest; with n = 8000
    // and per_tick = 40, 4000 open per second and each lives 2 s.
    for (int k = 0; k < per_tick && !*stop; k++, next = (next + 1) % held.size()) {
      tk::Fd s(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      // The socket is nonblocking, so connect returns before the handshake completes; its result
      // is not checked.
      connect(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
      held[next] = std::move(s);
      (*opened)++;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace bk
