// SPDX-License-Identifier: BSD-2-Clause
// Load on one radidez from a client of this program's own that speaks the
// protocol with the shared channel and frame code, toward an epoll echo
// target in this program: many idle links at once (resident memory), many
// active links at once (every byte back intact), and the set-up time of a
// keyed client while silent connections hold the server.
//
//   loadbench RESULT_FILE [IDLE_LINKS] [ACTIVE_LINKS] [ATTACKERS]
//
// Appends its rows to RESULT_FILE. Loopback only; every wait is bounded.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <csignal>
#include <thread>
#include <unistd.h>
#include <vector>

#include "frames.h"
#include "benchkit.h"
#include "testkit.h"

namespace {

using bk::Clock;
using bk::Link;
using bk::Server;
using bk::echo_frame;
using bk::median;
using bk::open_link;
using bk::since;

// Resident memory of radidez with every process under it (a forking server
// has one per link): proportional set sizes added up, in KiB, so that pages
// shared after fork count once.
long total_pss_kib(pid_t pid) {
  long sum = tk::proc_kib(pid, "smaps_rollup", "Pss:");
  for (pid_t c : tk::children_of(pid)) sum += std::max(0L, tk::proc_kib(c, "smaps_rollup", "Pss:"));
  return sum;
}


// Sends the pattern through each link as frames and checks the echo, all
// links at once, non-blocking, with the frame codec.
int active_links(std::vector<Link> &links, size_t bytes, double limit_secs) {
  const std::string data = tk::pattern(bytes, 11);
  struct State {
    size_t sent = 0, got = 0;
    std::string out;  // encrypted frames not yet written
    size_t outoff = 0;
    std::string in;   // decrypted bytes not yet taken as frames
    bool done = false, bad = false;
  };
  std::vector<State> st(links.size());
  tk::Fd ep(epoll_create1(EPOLL_CLOEXEC));
  for (size_t i = 0; i < links.size(); i++) {
    fcntl(links[i].fd.get(), F_SETFL, O_NONBLOCK);
    struct epoll_event e{};
    e.events = EPOLLIN | EPOLLOUT;
    e.data.u64 = i;
    epoll_ctl(ep.get(), EPOLL_CTL_ADD, links[i].fd.get(), &e);
  }
  size_t finished = 0;
  auto start = Clock::now();
  std::vector<struct epoll_event> evs(1024);
  std::vector<unsigned char> buf(256 * 1024);
  while (finished < links.size() && since(start) < limit_secs) {
    int n = epoll_wait(ep.get(), evs.data(), static_cast<int>(evs.size()), 200);
    for (int k = 0; k < n; k++) {
      size_t i = evs[k].data.u64;
      State &s = st[i];
      Link &l = links[i];
      if (s.done) continue;
      if (s.outoff == s.out.size() && s.sent < bytes) {
        size_t take = std::min<size_t>(64 * 1024, bytes - s.sent);
        s.out.resize(C_framewire(take));
        C_frameencode(&l.cs, reinterpret_cast<const unsigned char *>(data.data() + s.sent), take,
                      reinterpret_cast<unsigned char *>(&s.out[0]));
        s.outoff = 0;
        s.sent += take;
      }
      if (s.outoff < s.out.size()) {
        ssize_t w = send(l.fd.get(), s.out.data() + s.outoff, s.out.size() - s.outoff, MSG_NOSIGNAL);
        if (w > 0) s.outoff += static_cast<size_t>(w);
      }
      ssize_t r = read(l.fd.get(), buf.data(), buf.size());
      if (r == 0) s.bad = true;
      if (r > 0) {
        C_framedecrypt(&l.cs, buf.data(), static_cast<size_t>(r));
        s.in.append(reinterpret_cast<char *>(buf.data()), static_cast<size_t>(r));
        size_t pos = 0, len;
        while (C_framepeek(reinterpret_cast<const unsigned char *>(s.in.data() + pos), s.in.size() - pos,
                           &len) == C_FRAME_DATA) {
          if (s.in.compare(pos + 2, len, data, s.got, len) != 0) s.bad = true;
          s.got += len;
          pos += 2 + len;
        }
        s.in.erase(0, pos);
      }
      if (s.got >= bytes || s.bad) {
        s.done = true;
        finished++;
        struct epoll_event e{};
        epoll_ctl(ep.get(), EPOLL_CTL_DEL, l.fd.get(), &e);
      } else {
        struct epoll_event e{};
        e.events = EPOLLIN | (s.outoff < s.out.size() || s.sent < bytes ? EPOLLOUT : 0u);
        e.data.u64 = i;
        epoll_ctl(ep.get(), EPOLL_CTL_MOD, l.fd.get(), &e);
      }
    }
  }
  int intact = 0;
  for (auto &s : st) intact += s.done && !s.bad && s.got == bytes;
  return intact;
}

// Set-up time of one keyed link (connect, opening, handshake, one echoed
// frame), in milliseconds.
double setup_ms(int port) {
  auto t0 = Clock::now();
  Link l;
  if (!open_link(&l, port) || !echo_frame(&l, "x")) return -1;
  return since(t0) * 1e3;
}


}  // namespace

int main(int argc, char **argv) {
  std::string result_file = argc > 1 ? argv[1] : "";
  int idle = argc > 2 ? atoi(argv[2]) : 10000;
  int active = argc > 3 ? atoi(argv[3]) : 1000;
  int attackers = argc > 4 ? atoi(argv[4]) : 2000;
  bk::raise_nofile(static_cast<rlim_t>(idle) * 2 + 4096);
  // A link holds two descriptors in radidez: where the hard limit cannot
  // be raised (no CAP_SYS_RESOURCE), it bounds the idle links at once.
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  long fit = (static_cast<long>(rl.rlim_cur) - 64) / 2;
  if (idle > fit) {
    fprintf(stderr, "loadbench: %d idle links need %d descriptors in radidez; %ld fit under %lu\n", idle,
            2 * idle + 64, fit, static_cast<unsigned long>(rl.rlim_cur));
    idle = static_cast<int>(fit);
  }
  pid_t echo_pid = -1;
  struct {
    int p;
    int port() const { return p; }
  } echo{tk::echo_process(&echo_pid)};
  std::ostringstream o;
  char line[512];

  if (idle > 0) {  // Idle links: all served, resident memory of the one radidez.
    Server srv(echo.port(), {"-m", "0"});
    long before = total_pss_kib(srv.proc->pid());
    std::vector<Link> links(static_cast<size_t>(idle));
    auto t0 = Clock::now();
    int opened = 0;
    for (auto &l : links) opened += open_link(&l, srv.port);
    double open_secs = since(t0);
    int served = 0;
    for (auto &l : links) served += l.fd && echo_frame(&l, "idle?");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long rss = total_pss_kib(srv.proc->pid());
    snprintf(line, sizeof line,
             "| %d idle links at once through one radidez: served / resident MiB, all its processes (before: %.1f) / "
             "opened in s | %d / %.1f / %.1f | all, < 200 MiB |\n",
             idle, before / 1024.0, served, rss / 1024.0, open_secs);
    o << line;
    fputs(line, stdout);
    if (served < idle) srv.tell_errors();
  }
  if (active > 0) {  // Active links: every byte back intact.
    Server srv(echo.port(), {"-m", "0"});
    std::vector<Link> links(static_cast<size_t>(active));
    int opened = 0;
    for (auto &l : links) {
      if (!open_link(&l, srv.port)) break;
      opened++;
    }
    links.resize(static_cast<size_t>(opened));
    auto t0 = Clock::now();
    int intact = active_links(links, 1 << 20, 300);
    double secs = since(t0);
    long hwm = tk::proc_kib(srv.proc->pid(), "status", "VmHWM:");
    snprintf(line, sizeof line,
             "| %d active links at once, 1 MiB each way: intact / s / peak resident MiB | %d / %.1f / %.1f | "
             "all |\n",
             active, intact, secs, hwm / 1024.0);
    o << line;
    fputs(line, stdout);
  }
  if (attackers > 0) {  // Set-up time with and without silent connections holding the server.
    Server srv(echo.port(), {});
    std::vector<double> quiet, loaded;
    for (int i = 0; i < 200; i++) quiet.push_back(setup_ms(srv.port));
    std::atomic<bool> stop{false};
    std::atomic<long> reopened{0};
    // Each silent connection lives about as long as the server's
    // handshake limit.
    std::thread attacker(bk::silent_flood, srv.port, attackers, std::max(1, attackers / 1000), &stop,
                         &reopened);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto t0 = Clock::now();
    int failed = 0;
    while (since(t0) < 12.0) {
      double ms = setup_ms(srv.port);
      if (ms < 0) failed++; else loaded.push_back(ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop = true;
    attacker.join();
    double q = median(quiet), l = median(loaded);
    snprintf(line, sizeof line,
             "| set-up ms, median, quiet / under %d silent connections reopened (%ld opened in %.0f s; "
             "%d of %zu keyed links failed) | %.3f / %.3f (%.2fx) | within 2x |\n",
             attackers, reopened.load(), since(t0) + 1, failed, loaded.size() + failed, q, l, l / q);
    o << line;
    fputs(line, stdout);
  }
  if (!result_file.empty()) std::ofstream(result_file, std::ios::app) << o.str();
  kill(echo_pid, SIGKILL);
  waitpid(echo_pid, nullptr, 0);
  return 0;
}
