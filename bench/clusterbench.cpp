// SPDX-License-Identifier: BSD-2-Clause
// radidez behind HAProxy, sharing a Redis: connections per second (each a
// whole link: connect, opening, handshake, one frame echoed, close) and the
// round trip of a 64-byte frame on an open link, for radidez alone, alone
// with -R, and behind HAProxy with one and with two servers; and the Redis
// round trip per handshake as radidez measures it (-d).
//
//   clusterbench RESULT_FILE [SECONDS per rate run, default 3]
//
// Appends its rows to RESULT_FILE. Clients of this program's own (tarnel
// would fork a process per link and measure that instead), four processes.
// Loopback only; every wait is bounded.
#include <algorithm>
#include <csignal>
#include <sys/wait.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testkit.h"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

const std::string KEY = tk::pattern(16, 5);  // the key of tk::Tunnel
const std::string HELLO("You still there?\0", 17);
const std::string ANSWER("Yup, I am still here.\0", 22);

// One whole link to port; its set-up time (to the first echo) in *secs.
bool one_link(int port, double *secs) {
  auto t0 = Clock::now();
  tk::Channel ch;
  ch.sock = tk::connect_local(port);
  if (!ch.sock) return false;
  tk::set_timeouts(ch.sock.get(), 15);
  C_nodelay(ch.sock.get());  // as tarnel's own sockets: no wait for the ACK of the answer
  std::string hello, back;
  bool ok = ch.open(KEY) && ch.recv(&hello) == 0 && hello == HELLO && ch.send(ANSWER) &&
            ch.send("x") && ch.recv(&back) == 0 && back == "x";
  *secs = since(t0);
  return ok;
}

struct Figures {
  double rate = 0;      // links per second
  double setup_ms = 0;  // median set-up time
  double rtt_us = 0;    // median frame round trip
  int failed = 0;
};

// Four client processes (the channel code keeps per-process state) make
// links one after the other for `seconds`.
Figures measure(int port, double seconds) {
  Figures f;
  std::vector<double> setups;
  long done = 0;
  std::mutex m;
  auto t0 = Clock::now();
  std::vector<std::thread> users;
  for (int u = 0; u < 4; u++)
    users.emplace_back([&] {
      tk::Outcome o = tk::in_child(
          [&] {
            auto start = Clock::now();
            int bad = 0;
            std::vector<double> mine;
            while (since(start) < seconds) {
              double s;
              if (one_link(port, &s)) mine.push_back(s); else bad++;
            }
            printf("%zu %d\n", mine.size(), bad);
            for (double s : mine) printf("%.6f\n", s);
            return 0;
          },
          static_cast<int>(seconds) + 60);
      std::istringstream in(o.out);
      long n = 0;
      int bad = 0;
      in >> n >> bad;
      std::vector<double> mine;
      for (double s; in >> s;) mine.push_back(s);
      std::lock_guard<std::mutex> g(m);
      done += n;
      f.failed += bad + (o.status == 0 ? 0 : 1);
      setups.insert(setups.end(), mine.begin(), mine.end());
    });
  for (auto &u : users) u.join();
  f.rate = static_cast<double>(done) / since(t0);
  if (!setups.empty()) {
    std::sort(setups.begin(), setups.end());
    f.setup_ms = setups[setups.size() / 2] * 1000;
  }
  // Round trips on one link.
  tk::Channel ch;
  ch.sock = tk::connect_local(port);
  tk::set_timeouts(ch.sock.get(), 15);
  C_nodelay(ch.sock.get());
  std::string hello, back, what = tk::pattern(64, 3);
  if (ch.open(KEY) && ch.recv(&hello) == 0 && ch.send(ANSWER)) {
    std::vector<double> rtts;
    for (int i = 0; i < 2000; i++) {
      auto t = Clock::now();
      if (!ch.send(what) || ch.recv(&back) != 0 || back != what) break;
      rtts.push_back(since(t));
    }
    if (!rtts.empty()) {
      std::sort(rtts.begin(), rtts.end());
      f.rtt_us = rtts[rtts.size() / 2] * 1e6;
    }
  }
  return f;
}

// Reads a server's output all along, so that a full pipe never stops it.
struct Reader {
  tk::Proc *p;
  std::atomic<bool> on{true};
  std::thread th;
  explicit Reader(tk::Proc *proc) : p(proc), th([this] {
    while (on) p->pump(50);
  }) {}
  ~Reader() {
    on = false;
    th.join();
  }
};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "Use: clusterbench RESULT_FILE [SECONDS]\n");
    return 2;
  }
  double seconds = argc > 2 ? atof(argv[2]) : 3;
  std::ofstream out(argv[1], std::ios::app);
  auto row = [&](const std::string &line) {
    printf("%s\n", line.c_str());
    out << line << "\n";
  };
  if (tk::installed("haproxy").empty() || tk::installed("redis-server").empty()) {
    row("clusterbench: haproxy or redis-server is not installed; skipped.");
    return 0;
  }
  pid_t echo_pid = -1;
  struct Ender {
    pid_t *pid;
    ~Ender() {
      if (*pid > 0) {
        kill(*pid, SIGKILL);
        waitpid(*pid, nullptr, 0);
      }
    }
  } ender{&echo_pid};
  int echo_port = tk::echo_process(&echo_pid);
  if (!echo_port) {
    row("clusterbench: the echo target did not start.");
    return 1;
  }
  int rport = tk::free_port();
  auto redis = tk::start_redis(rport);
  if (!redis) {
    row("clusterbench: redis-server did not start.");
    return 1;
  }
  std::string r = "127.0.0.1:" + std::to_string(rport);
  row("");
  row("| radidez behind HAProxy (" + std::to_string(static_cast<int>(seconds)) +
      " s per rate, 4 client processes) | links/s | median set-up | median 64-byte round trip | "
      "failed |");
  row("|---|---|---|---|---|");
  auto report = [&](const std::string &name, const Figures &f) {
    char line[256];
    snprintf(line, sizeof line, "| %s | %.0f | %.2f ms | %.0f us | %d |", name.c_str(), f.rate,
             f.setup_ms, f.rtt_us, f.failed);
    row(line);
  };
  struct Setup {
    const char *name;
    int servers;
    bool balancer, redis;
  } setups[] = {
      {"radidez alone", 1, false, false},
      {"radidez alone, -R", 1, false, true},
      {"HAProxy, one radidez (-P, -R)", 1, true, true},
      {"HAProxy, two radidez (-P, -R)", 2, true, true},
  };
  for (const Setup &s : setups) {
    tk::TempDir dir;
    std::vector<std::unique_ptr<tk::Tunnel>> servers;
    std::vector<int> ports;
    std::vector<std::string> flags;
    if (s.balancer) flags = {"-P", "127.0.0.1"};
    if (s.redis) flags.insert(flags.end(), {"-R", r});
    for (int i = 0; i < s.servers; i++) {
      servers.push_back(std::make_unique<tk::Tunnel>());
      if (!servers.back()->start_server(echo_port, flags)) {
        row(std::string("clusterbench: radidez did not start for ") + s.name);
        return 1;
      }
      ports.push_back(servers.back()->sport);
    }
    // Each link here ends without the end-of-link marker, and radidez
    // says so: its output is read all along.
    std::vector<std::unique_ptr<Reader>> readers;
    for (auto &t : servers) readers.push_back(std::make_unique<Reader>(t->server.get()));
    int port = ports[0];
    std::unique_ptr<tk::Proc> haproxy;
    if (s.balancer) {
      port = tk::free_port();
      haproxy = tk::start_haproxy(dir, port, ports, 2000);
      if (!haproxy) {
        row("clusterbench: haproxy did not start.");
        return 1;
      }
    }
    report(s.name, measure(port, seconds));
  }
  // The Redis round trip as radidez sees it, over a run of its own with
  // debug lines.
  tk::Tunnel t;
  if (!t.start_server(echo_port, {"-d", "-w", "1", "-R", r})) return 1;
  {
    Reader reader(t.server.get());
    measure(t.sport, 1);
  }
  std::smatch m;
  std::string text = t.server->out();
  std::regex last(R"(Redis answered in \d+ us \((\d+) answers, (\d+) us on average\)\.\n$)");
  size_t at = text.rfind("Debug: Redis answered");
  std::string tail = at == std::string::npos ? "" : text.substr(at + 7);
  tail = tail.substr(0, tail.find('\n') + 1);
  if (std::regex_search(tail, m, last))
    row("| Redis round trip per handshake, as radidez measures it (-d) | " + m[2].str() +
        " us on average over " + m[1].str() + " handshakes | | | |");
  else
    row("| Redis round trip per handshake | not found in radidez's output | | | |");
  return 0;
}
