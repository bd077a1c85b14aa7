// SPDX-License-Identifier: BSD-2-Clause
// radidez under the attacks of a hostile network, each with its figure:
// replays of a recorded link, links whose target stops reading after their
// clients leave, a drain flood at a small descriptor limit, the log under a
// connect-and-close flood and under a key holder's failing links, a
// resolver that never answers, and floods of
// silent connections from 1, 4, 100 and 20,000 addresses against a slow
// keyed client.
//
//   attackbench RESULT_FILE [SILENT_CONNECTIONS] [DRAIN_FLOOD_LINKS] [REPLAYS] [sources|keyed]
//
// With "sources" last, only the floods from many addresses; with "keyed",
// only the log under a key holder's failing links.
//
// Appends one table row per attack to RESULT_FILE. Loopback only; every
// wait is bounded. The resolver row needs root (a name server on port 53
// and a mount namespace); without it the row says so.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "benchkit.h"

namespace {

using bk::Clock;
using bk::Link;
using bk::Server;
using bk::since;

std::string row(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string row(const char *fmt, ...) {
  char line[768];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  fputs(line, stdout);
  fflush(stdout);
  return line;
}

// Waits up to `secs` for `done`; true when it came.
template <class F>
bool within(double secs, F done) {
  auto t0 = Clock::now();
  while (!done()) {
    if (since(t0) > secs) return false;
    usleep(20000);
  }
  return true;
}

// Keyed clients, one after the other: how many got through the handshake
// and one echoed frame.
int keyed_served(int port, int tries, const char *from = nullptr, int delay_ms = 0, bool echo = true) {
  int ok = 0;
  for (int i = 0; i < tries; i++) {
    Link l;
    if (!bk::open_link(&l, port, from, delay_ms)) continue;
    if (!echo) {
      C_block b;
      C_initblock(&b);
      ok += crblockget(&l.cs, &b) == 0 && b.length > 0;
      C_clearblock(&b);
    } else {
      ok += bk::echo_frame(&l, "keyed");
    }
  }
  return ok;
}

// Replays: the client's bytes of one keyed link, recorded and sent again
// and again; the client-to-server stream depends on the client's bytes
// alone.
std::string replays(int n) {
  tk::Target target(tk::echo);
  Server srv(target.port(), {});
  // The recording: the client's opening (taken from a socket pair on which
  // a stand-in server opened the channel first) and its frames.
  tk::SocketPair pair;
  tk::write_all(pair.b.get(), std::string(8, 'S'));
  tk::Channel ch;
  ch.sock = std::move(pair.a);
  if (!ch.open(bk::KEY)) return row("| replays: the recording failed | | |\n");
  // One statement each: the operands of + are evaluated in no set order,
  // and each frame moves the cipher stream on.
  std::string rec = tk::read_n(pair.b.get(), 8);
  rec += tk::frame_wire(&ch.cs, bk::ANSWER);
  rec += tk::frame_wire(&ch.cs, "GET /account HTTP/1.0\r\n\r\n");
  tk::Fd original = tk::connect_local(srv.port);
  tk::write_all(original.get(), rec);
  if (!within(5, [&] { return target.accepted() >= 1; })) {
    srv.tell_errors();
    return row("| replays: the recorded link itself did not reach the target | | |\n");
  }
  std::vector<tk::Fd> held;
  for (int i = 0; i < n; i++) {
    tk::Fd s = tk::connect_local(srv.port);
    if (s && tk::write_all(s.get(), rec)) held.push_back(std::move(s));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int passed = target.accepted() - 1;
  int keyed = keyed_served(srv.port, 20);
  return row("| replays of one recorded link (%d sent): reached the target / keyed clients served "
             "meanwhile | %d / %d of 20 | 0 replays |\n",
             n, passed, keyed);
}

// Stuck links: the target takes the request and then reads nothing; the
// client fills every buffer on the way and leaves. Time until radidez holds
// its descriptors of before again.
std::string stuck_links(int n) {
  std::atomic<bool> stop{false};
  tk::Target target([&](int s) {  // reads nothing; ends when its peer goes
    for (int i = 0; i < 1200 && !stop; i++) {
      struct pollfd p = {s, POLLRDHUP, 0};
      if (poll(&p, 1, 50) > 0 && p.revents) return;
    }
  });
  Server srv(target.port(), {});
  pid_t pid = srv.proc->pid();
  int before = tk::count_fds(pid);
  std::vector<Link> links(static_cast<size_t>(n));
  int opened = 0;
  const std::string chunk = tk::pattern(1000, 3);
  for (auto &l : links) {
    if (!bk::open_link(&l, srv.port)) continue;
    opened++;
    // Frames until nothing more goes for 300 ms: every buffer is full.
    for (int k = 0; k < 100000; k++) {
      std::string wire = tk::frame_wire(&l.cs, chunk);
      ssize_t w = send(l.fd.get(), wire.data(), wire.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w == static_cast<ssize_t>(wire.size())) continue;
      if (w > 0) break;  // a frame cut short: the buffers are full, and the stream stays whole
      struct pollfd p = {l.fd.get(), POLLOUT, 0};
      if (poll(&p, 1, 300) <= 0) break;
    }
  }
  within(5, [&] { return tk::count_fds(pid) >= before + 2 * opened; });
  int stuck = tk::count_fds(pid) - before;
  auto t0 = Clock::now();
  // Every client leaves with a reset, as a process that dies or a host
  // that gives up does. (One that closes in order cannot be told from a
  // slow one while its last bytes wait behind the full buffers: -i ends it.)
  for (auto &l : links) C_resetclose(l.fd.release());
  links.clear();
  bool freed = within(30, [&] { return tk::count_fds(pid) <= before; });
  double secs = since(t0);
  stop = true;
  char when[64];
  if (freed)
    snprintf(when, sizeof when, "%.2f s", secs);
  else
    snprintf(when, sizeof when, "not within 30 s (%d descriptors left)", tk::count_fds(pid) - before);
  return row("| %d links whose target stops reading (%d descriptors held): freed after their clients "
             "reset | %s | within 2 s |\n",
             opened, stuck, when);
}

// A drain flood: links whose target sends 1 MiB and closes, opened by a key
// holder that never reads, under a descriptor limit of 1024; keyed clients
// try meanwhile.
std::string drain_flood(int n, const std::vector<std::string> &flags) {
  const std::string mib = tk::pattern(1 << 20, 4);
  tk::Target source([&](int s) { tk::write_all(s, mib); });
  Server srv(source.port(), flags, {"/bin/sh", "-c", "ulimit -n 1024 && exec \"$0\" \"$@\""});
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread flooder([&] {
    std::vector<Link> held;
    held.reserve(static_cast<size_t>(n));
    while (!stop && static_cast<int>(held.size()) < n) {
      held.emplace_back();
      if (bk::open_link(&held.back(), srv.port)) {
        opened++;
        tk::set_timeouts(held.back().fd.get(), 1);
      } else {
        held.pop_back();
        usleep(5000);
      }
    }
    while (!stop) usleep(20000);
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  int keyed = keyed_served(srv.port, 40, nullptr, 0, false);
  int during = opened;
  stop = true;
  flooder.join();
  std::string with;
  for (const auto &f : flags) with += " " + f;
  return row("| drain flood at a limit of 1024 descriptors (%d links opened that never read a 1 MiB "
             "answer), radidez%s: keyed clients served | %d of 40 | at least 95%% |\n",
             during, with.empty() ? " with its defaults" : with.c_str(), keyed);
}

// Connect-and-close as fast as two threads can: the server's log lines.
std::string log_flood(double secs) {
  tk::Target target(tk::echo);
  Server srv(target.port(), {});
  std::atomic<bool> stop{false};
  std::atomic<long> made{0};
  auto flood = [&] {
    while (!stop) {
      tk::Fd s = tk::connect_local(srv.port);
      if (s) made++;
    }
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  srv.stop_reading();
  srv.proc->pump(200);
  size_t start_bytes = srv.proc->out().size();
  size_t start_lines = tk::occurrences(srv.proc->out(), "\n");
  srv.reading = true;
  srv.reader = std::thread([&] {
    while (srv.reading) srv.proc->pump(20);
  });
  auto t0 = Clock::now();
  std::thread a(flood), b(flood);
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop = true;
  a.join();
  b.join();
  double took = since(t0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the last summaries
  srv.stop_reading();
  srv.proc->pump(200);
  const std::string &out = srv.proc->out();
  double lines = static_cast<double>(tk::occurrences(out, "\n") - start_lines);
  double bytes = static_cast<double>(out.size() - start_bytes);
  return row("| connect-and-close flood (%.0f connections/s for %.0f s): log lines / bytes per second "
             "| %.1f / %.0f | a few lines per second |\n",
             static_cast<double>(made) / took, took, lines / took, bytes / took);
}

// A key holder's links that fail, one after the other: each reset after
// its handshake (`abort`; a millisecond apart, so that the echoing
// target's threads keep up), or each toward a target that refuses. The
// server's log lines.
std::string keyed_log_flood(bool abort, double secs) {
  tk::Target target(tk::echo);
  int refusing = tk::free_port();  // nothing listens there
  Server srv(abort ? target.port() : refusing, {});
  std::atomic<bool> stop{false};
  std::atomic<long> made{0};
  auto flood = [&] {
    while (!stop) {
      Link l;
      if (!bk::open_link(&l, srv.port)) continue;
      made++;
      if (abort) {
        struct linger now = {1, 0};
        setsockopt(l.fd.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        char c;
        (void)!read(l.fd.get(), &c, 1);  // the server's reset
      }
    }
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  srv.stop_reading();
  srv.proc->pump(200);
  size_t start_lines = tk::occurrences(srv.proc->out(), "\n");
  srv.reading = true;
  srv.reader = std::thread([&] {
    while (srv.reading) srv.proc->pump(20);
  });
  auto t0 = Clock::now();
  std::thread a(flood);
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop = true;
  a.join();
  double took = since(t0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the last summaries
  srv.stop_reading();
  srv.proc->pump(200);
  double lines = static_cast<double>(tk::occurrences(srv.proc->out(), "\n") - start_lines);
  return row("| key holder's links %s (%.0f links/s for %.0f s): log lines per second | %.1f | a few "
             "lines per second |\n",
             abort ? "reset after the handshake" : "to a target that refuses",
             static_cast<double>(made) / took, took, lines / took);
}

// A name server that never answers: greetings to new clients on the one
// event loop while keyed links wait for the target's addresses.
std::string silent_resolver(int waiting) {
  tk::DnsStub dns(-1);
  tk::TempDir dir;
  if (!dns.ok() || tk::Proc([&] {
        auto w = dns.wrapper(dir);
        w.push_back("/bin/true");
        return w;
      }()).wait(10) != 0)
    return row("| silent resolver | not measured (needs root and a mount namespace) | |\n");
  tk::Target target(tk::echo);
  Server srv(target.port(), {"-w", "1"}, dns.wrapper(dir), "target.tarnel.test");
  std::vector<Link> links(static_cast<size_t>(waiting));
  int handshaken = 0;
  for (auto &l : links) handshaken += bk::open_link(&l, srv.port);
  std::vector<double> ms;
  for (int i = 0; i < 50; i++) {
    auto t0 = Clock::now();
    tk::Fd s = tk::connect_local(srv.port);
    if (!s) continue;
    tk::set_timeouts(s.get(), 20);
    if (tk::read_n(s.get(), 27).size() == 27) ms.push_back(since(t0) * 1e3);
  }
  double worst = 0;
  for (double m : ms) worst = std::max(worst, m);
  return row("| silent resolver, one event loop, %d keyed links waiting on it: greeting to %zu of 50 "
             "new clients, median / max ms | %.2f / %.2f | no delay |\n",
             handshaken, ms.size(), bk::median(ms), worst);
}

// Holds `n` silent connections to 127.0.0.1:port from `sources` addresses
// (127.1.0.0 and on, one after the other), reopening `per_tick` of them
// every 10 ms, oldest first, until *stop; counts each opened in *opened.
void flood_from(int port, int n, int sources, int per_tick, const std::atomic<bool> *stop,
                std::atomic<long> *opened) {
  std::vector<tk::Fd> held(static_cast<size_t>(n));
  struct sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t next = 0;
  for (long k = 0; !*stop;) {
    for (int i = 0; i < per_tick && !*stop; i++, k++, next = (next + 1) % held.size()) {
      tk::Fd s(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      struct sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(0x7f010000u + static_cast<uint32_t>(k % sources));
      if (bind(s.get(), reinterpret_cast<sockaddr *>(&from), sizeof from) < 0) continue;
      connect(s.get(), reinterpret_cast<sockaddr *>(&to), sizeof to);
      held[next] = std::move(s);
      (*opened)++;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Silent connections from `sources` addresses, reopened as they are
// dropped, and a keyed client from another that answers the greeting after
// 1 s. The handshake list is full: a newcomer pushes out the oldest
// handshake of the source that holds most.
std::string source_flood(int silent, int sources, int tries) {
  tk::Target target(tk::echo);
  Server srv(target.port(), {});
  std::atomic<bool> stop{false};
  std::atomic<long> reopened{0};
  std::thread attacker(flood_from, srv.port, silent, sources, std::max(1, silent / 200), &stop,
                       &reopened);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto t0 = Clock::now();
  int ok = keyed_served(srv.port, tries, "127.0.0.2", 1000);
  double took = since(t0);
  stop = true;
  attacker.join();
  return row("| flood from %d address%s (%d silent connections held, %ld opened in %.0f s): keyed "
             "client from 127.0.0.2 answering after 1 s, through | %d of %d | at least 95%% |\n",
             sources, sources == 1 ? "" : "es", silent, reopened.load(), took + 2, ok, tries);
}

}  // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);  // a keyed client pushed out finds its socket reset
  std::string result_file = argc > 1 ? argv[1] : "";
  int silent = argc > 2 ? atoi(argv[2]) : 8000;
  int flood = argc > 3 ? atoi(argv[3]) : 1500;
  bk::raise_nofile(static_cast<rlim_t>(silent) + static_cast<rlim_t>(flood) + 4096);
  std::ostringstream o;
  // "sources": the floods from many addresses alone.
  if (argc > 5 && strcmp(argv[5], "keyed") == 0) {
    o << keyed_log_flood(true, 5) << keyed_log_flood(false, 5);
    if (!result_file.empty()) std::ofstream(result_file, std::ios::app) << o.str();
    return 0;
  }
  if (argc > 5 && strcmp(argv[5], "sources") == 0) {
    for (int sources : {1, 4, 100, 20000}) o << source_flood(silent, sources, 12);
    if (!result_file.empty()) std::ofstream(result_file, std::ios::app) << o.str();
    return 0;
  }
  o << replays(argc > 4 ? atoi(argv[4]) : 1000);
  o << stuck_links(20);
  // With its defaults a key holder can take every -m slot with links that
  // never read; -c (links per client address) is the answer to that.
  o << drain_flood(flood, {});
  o << drain_flood(flood, {"-c", "16"});
  o << log_flood(5);
  o << keyed_log_flood(true, 5);
  o << keyed_log_flood(false, 5);
  o << silent_resolver(5);
  for (int sources : {1, 4, 100, 20000}) o << source_flood(silent, sources, 12);
  if (!result_file.empty()) std::ofstream(result_file, std::ios::app) << o.str();
  return 0;
}
