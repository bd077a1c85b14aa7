// SPDX-License-Identifier: BSD-2-Clause
// Side-by-side measurements on 127.0.0.1: tarnel -s + radidez in front of
// targets of this program's own, and a plain socat relay as the reference.
// Prints one markdown table (and writes it where the first argument says).
//
//   tunnelbench RESULT_FILE [MIB] [RUNS]
//   tunnelbench --modes RESULT_FILE [MIB] [RUNS]   the channel's modes beside
//                                                  socat, socat x2, HAProxy,
//                                                  stunnel, spiped and ssh -L
//
// --modes reads TARNEL_BENCH_ONLY (a text that picks rows, or "knocks") and
// TARNEL_BENCH_SERVER_WRAPPER (a command put in front of radidez).
#include <algorithm>
#include <cctype>
#include <csignal>
#include <functional>
#include <poll.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <pwd.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testkit.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

constexpr int DUPLEX_LIMIT = 60;  // seconds a full-duplex run may take

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// CPU seconds (user + system) a process has used so far, and with
// `reaped` those of its children it has waited for.
double cpu_seconds(pid_t pid, bool reaped = false) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  size_t rp = line.rfind(')');
  if (rp == std::string::npos) return 0;
  std::istringstream is(line.substr(rp + 2));
  std::string field;
  std::vector<std::string> fields;
  while (is >> field) fields.push_back(field);
  if (fields.size() < 15) return 0;
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  if (reaped) ticks += std::stod(fields[13]) + std::stod(fields[14]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of a process and all its descendants, those that ended
// included once their parent has reaped them (a forking listener's links,
// sshd's session processes).
double tree_cpu(pid_t pid) {
  double c = cpu_seconds(pid, true);
  for (pid_t child : tk::children_of(pid)) c += tree_cpu(child);
  return c;
}

// Peak resident memory, and anonymous memory: what a process holds beyond
// the mapped program and shared libraries.
long peak_kib(pid_t pid) { return tk::proc_kib(pid, "status", "VmHWM:"); }
long anon_kib(pid_t pid) { return tk::proc_kib(pid, "smaps_rollup", "Anonymous:"); }

// Watches the serving processes under the given listeners during a
// transfer: the CPU seconds of each listener's whole process tree, and the
// peak memory of its children, sampled.
struct Watch {
  std::vector<pid_t> listeners;
  std::atomic<bool> stop{false};
  double cpu[2] = {0, 0};  // per listener
  long child_peak[2] = {0, 0}, child_anon[2] = {0, 0};  // per listener
  std::thread th;
  void start() {
    for (size_t i = 0; i < listeners.size() && i < 2; i++) cpu[i] = -tree_cpu(listeners[i]);
    th = std::thread([this] {
      while (!stop) {
        for (size_t i = 0; i < listeners.size() && i < 2; i++)
          for (pid_t c : tk::children_of(listeners[i])) {
            child_peak[i] = std::max(child_peak[i], peak_kib(c));
            child_anon[i] = std::max(child_anon[i], anon_kib(c));
          }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  void finish() {
    stop = true;
    th.join();
    for (size_t i = 0; i < listeners.size() && i < 2; i++) cpu[i] += tree_cpu(listeners[i]);
  }
};

struct Figures {
  double up = 0, down = 0, rtt50 = 0, rtt99 = 0, cps = 0, cpu_per_gb = 0;
  double cpu_per_gb_end[2] = {0, 0};  // per listener
  double duplex = 0;                  // MB/s each way, both at once; -1: did not finish
  double link_cpu_ms[2] = {0, 0};     // CPU per new link, per listener
  int duplex_runs_stalled = 0;
  // Per listener, in the order the forwarder returned them.
  long listener_kib[2] = {0, 0}, child_kib[2] = {0, 0}, child_anon_kib[2] = {0, 0};
  void keep(const Watch &w) {
    for (int i = 0; i < 2; i++) {
      child_kib[i] = std::max(child_kib[i], w.child_peak[i]);
      child_anon_kib[i] = std::max(child_anon_kib[i], w.child_anon[i]);
    }
  }
};

// Round trips of 64 bytes on one connection, and connections per second
// (connect, 1-byte echo, close, one after the other), through a forwarder
// on `port` in front of an echo target; with the forwarder's listeners in
// `ends`, also the CPU each end spent per new link.
void chat(int port, Figures *out, const std::vector<pid_t> &ends = {}) {
  Figures &f = *out;
  // Round trips of 64 bytes on one connection.
  {
    tk::Fd app = tk::connect_local(port);
    std::string ping = tk::pattern(64, 5);
    std::vector<double> rtt;
    for (int i = 0; i < 3200; i++) {
      auto t0 = Clock::now();
      tk::write_all(app.get(), ping);
      if (tk::read_n(app.get(), 64).size() != 64) break;
      if (i >= 200) rtt.push_back(since(t0) * 1e6);
    }
    f.rtt50 = percentile(rtt, 0.50);
    f.rtt99 = percentile(rtt, 0.99);
  }
  // Sequential connections: connect, 1-byte echo, close.
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double cpu0[2] = {0, 0};
    for (size_t i = 0; i < ends.size() && i < 2; i++) cpu0[i] = tree_cpu(ends[i]);
    int n = 0;
    auto t0 = Clock::now();
    while (since(t0) < 3.0) {
      tk::Fd app = tk::connect_local(port);
      if (!app || !tk::write_all(app.get(), "x") || tk::read_n(app.get(), 1) != "x") break;
      n++;
    }
    f.cps = n / since(t0);
    // The last links' processes end and are reaped.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (size_t i = 0; i < ends.size() && i < 2 && n > 0; i++)
      f.link_cpu_ms[i] = (tree_cpu(ends[i]) - cpu0[i]) / n * 1e3;
  }
}

// Measures one forwarder: `forwarder_to` (re)starts it toward a target of
// this program's own (sink, source, echo) and returns its listeners;
// `local_port` says where the application connects.
Figures measure(const std::function<std::vector<pid_t>(int target)> &forwarder_to,
                const std::function<int()> &local_port, size_t bytes, int runs) {
  Figures f;
  std::atomic<size_t> sunk{0};
  std::atomic<int> sink_ends{0};
  tk::Target sink([&](int s) {
    char buf[65536];
    for (ssize_t n; (n = read(s, buf, sizeof buf)) > 0;) sunk += static_cast<size_t>(n);
    sink_ends++;
  });
  const std::string chunk = tk::pattern(1 << 20, 2);
  tk::Target source([&](int s) {
    for (size_t sent = 0; sent < bytes; sent += chunk.size())
      if (!tk::write_all(s, chunk.substr(0, std::min(chunk.size(), bytes - sent)))) break;
  });
  tk::Target echo(tk::echo);
  // Full duplex: reads `bytes` and writes `bytes` at the same time, then
  // closes. Its reads and writes give up after DUPLEX_LIMIT seconds.
  std::atomic<int> duplex_ends{0};
  std::atomic<size_t> duplex_got{0};
  tk::Target duplex([&](int s) {
    tk::set_timeouts(s, DUPLEX_LIMIT);
    std::thread w([&] {
      for (size_t sent = 0; sent < bytes; sent += chunk.size())
        if (!tk::write_all(s, chunk.substr(0, std::min(chunk.size(), bytes - sent)))) break;
    });
    char buf[65536];
    size_t got = 0;
    for (ssize_t n; got < bytes && (n = read(s, buf, sizeof buf)) > 0;) got += static_cast<size_t>(n);
    w.join();
    duplex_got = got;
    duplex_ends++;
  });
  double cpu_total = 0, moved = 0, cpu_end[2] = {0, 0};

  // Upload: the application writes, the sink counts until the end.
  std::vector<double> up, down;
  auto listeners = forwarder_to(sink.port());
  for (int r = 0; r < runs; r++) {
    Watch w;
    w.listeners = listeners;
    w.start();
    int ends = sink_ends;
    sunk = 0;
    tk::Fd app = tk::connect_local(local_port());
    auto t0 = Clock::now();
    for (size_t sent = 0; sent < bytes; sent += chunk.size())
      tk::write_all(app.get(), chunk.substr(0, std::min(chunk.size(), bytes - sent)));
    shutdown(app.get(), SHUT_WR);
    while (sink_ends == ends && since(t0) < DUPLEX_LIMIT) std::this_thread::sleep_for(std::chrono::microseconds(200));
    double secs = since(t0);
    app.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    w.finish();
    if (sunk != bytes) fprintf(stderr, "upload: %zu of %zu bytes arrived\n", sunk.load(), bytes);
    up.push_back(static_cast<double>(bytes) / secs / 1e6);
    cpu_total += w.cpu[0] + w.cpu[1];
    cpu_end[0] += w.cpu[0];
    cpu_end[1] += w.cpu[1];
    moved += static_cast<double>(bytes);
    f.keep(w);
  }
  // Download: the source writes, the application reads until the end.
  listeners = forwarder_to(source.port());
  for (int r = 0; r < runs; r++) {
    Watch w;
    w.listeners = listeners;
    w.start();
    tk::Fd app = tk::connect_local(local_port());
    auto t0 = Clock::now();
    size_t got = 0;
    char buf[65536];
    for (ssize_t n; (n = read(app.get(), buf, sizeof buf)) > 0;) got += static_cast<size_t>(n);
    double secs = since(t0);
    app.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    w.finish();
    if (got != bytes) fprintf(stderr, "download: %zu of %zu bytes arrived\n", got, bytes);
    down.push_back(static_cast<double>(bytes) / secs / 1e6);
    cpu_total += w.cpu[0] + w.cpu[1];
    cpu_end[0] += w.cpu[0];
    cpu_end[1] += w.cpu[1];
    moved += static_cast<double>(bytes);
    f.keep(w);
  }
  f.up = median(up);
  f.down = median(down);
  f.cpu_per_gb = cpu_total / (moved / 1e9);
  for (int i = 0; i < 2; i++) f.cpu_per_gb_end[i] = cpu_end[i] / (moved / 1e9);

  // Both directions at once: the application writes and reads `bytes`
  // while the target does the same.
  listeners = forwarder_to(duplex.port());
  {
    std::vector<double> rates;
    for (int r = 0; r < runs; r++) {
      int ends = duplex_ends;
      tk::Fd app = tk::connect_local(local_port());
      tk::set_timeouts(app.get(), DUPLEX_LIMIT);
      auto t0 = Clock::now();
      std::thread w([&] {
        for (size_t sent = 0; sent < bytes; sent += chunk.size())
          if (!tk::write_all(app.get(), chunk.substr(0, std::min(chunk.size(), bytes - sent)))) break;
      });
      char buf[65536];
      size_t got = 0;
      for (ssize_t n; got < bytes && (n = read(app.get(), buf, sizeof buf)) > 0;)
        got += static_cast<size_t>(n);
      w.join();
      while (duplex_ends == ends && since(t0) < DUPLEX_LIMIT + 5)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      double secs = since(t0);
      app.reset();
      if (got != bytes || duplex_got != bytes) {
        fprintf(stderr, "full duplex: %zu and %zu of %zu bytes arrived in %.1f s\n", got,
                duplex_got.load(), bytes, secs);
        f.duplex_runs_stalled++;
        // The stuck link's processes are ended and replaced for the next run.
        for (pid_t l : listeners)
          for (pid_t c : tk::children_of(l)) kill(c, SIGKILL);
        listeners = forwarder_to(duplex.port());
        continue;
      }
      rates.push_back(static_cast<double>(bytes) / secs / 1e6);
    }
    f.duplex = rates.empty() ? -1 : median(rates);
  }

  // Round trips and connections per second through the echo target.
  listeners = forwarder_to(echo.port());
  chat(local_port(), &f, listeners);
  for (size_t i = 0; i < listeners.size() && i < 2; i++) f.listener_kib[i] = peak_kib(listeners[i]);
  return f;
}

// How many system calls each end of a forwarder makes per MiB it moves:
// both listeners run under strace -c -f while `bytes` go each way at once
// through the echo target; the counts are read from strace's summaries.
struct Syscalls {
  double per_mib[2] = {0, 0};
  std::string top[2];  // the most frequent calls, "name count/MiB"
};

// Parses strace -c output: the total count and the three most frequent.
void strace_summary(const std::string &file, double mib, double *per_mib, std::string *top) {
  std::ifstream f(file);
  std::string line;
  std::vector<std::pair<long, std::string>> calls;
  while (std::getline(f, line)) {
    std::istringstream is(line);
    std::vector<std::string> w;
    for (std::string x; is >> x;) w.push_back(x);
    if (w.size() < 5 || !isdigit(static_cast<unsigned char>(w[0][0]))) continue;
    long n = atol(w[3].c_str());
    if (w.back() == "total")
      *per_mib = static_cast<double>(n) / mib;
    else
      calls.emplace_back(n, w.back());
  }
  std::sort(calls.rbegin(), calls.rend());
  char buf[64];
  for (size_t i = 0; i < calls.size() && i < 3; i++) {
    snprintf(buf, sizeof buf, "%s%s %.0f", i ? ", " : "", calls[i].second.c_str(),
             static_cast<double>(calls[i].first) / mib);
    *top += buf;
  }
}

// `start(wrapper_for_end_i)` starts the forwarder's listeners under the
// wrappers and returns the port the application connects to; `stop` ends
// them and waits.
Syscalls count_syscalls(const std::string &dir, int ends, size_t bytes,
                        const std::function<int(const std::vector<std::vector<std::string>> &, int target)> &start,
                        const std::function<void()> &stop) {
  Syscalls sc;
  tk::Target echo(tk::echo);
  std::vector<std::vector<std::string>> wrappers;
  for (int i = 0; i < ends; i++)
    wrappers.push_back({"/usr/bin/strace", "-c", "-f", "-o", dir + "/strace." + std::to_string(i)});
  int port = start(wrappers, echo.port());
  {
    tk::Fd app = tk::connect_local(port);
    tk::set_timeouts(app.get(), DUPLEX_LIMIT);
    const std::string chunk = tk::pattern(1 << 20, 6);
    std::thread w([&] {
      for (size_t sent = 0; sent < bytes; sent += chunk.size())
        if (!tk::write_all(app.get(), chunk.substr(0, std::min(chunk.size(), bytes - sent)))) break;
    });
    char buf[65536];
    size_t got = 0;
    for (ssize_t n; got < bytes && (n = read(app.get(), buf, sizeof buf)) > 0;) got += static_cast<size_t>(n);
    w.join();
    if (got != bytes) fprintf(stderr, "syscall count: %zu of %zu bytes came back\n", got, bytes);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop();
  // Each end moved `bytes` each way.
  double mib = 2.0 * static_cast<double>(bytes) / (1 << 20);
  for (int i = 0; i < ends; i++)
    strace_summary(dir + "/strace." + std::to_string(i), mib, &sc.per_mib[i], &sc.top[i]);
  return sc;
}

double cipher_mbps() {
  BF_KEY k;
  BF_set_key(&k, 16, reinterpret_cast<const unsigned char *>("0123456789abcdef"));
  std::vector<unsigned char> buf(1026, 7);
  unsigned char iv[8] = {0};
  int num = 0;
  std::vector<double> v;
  for (int r = 0; r < 3; r++) {
    auto t0 = Clock::now();
    size_t done = 0;
    while (since(t0) < 1.0) {
      for (int i = 0; i < 256; i++) BF_cfb64_encrypt(buf.data(), buf.data(), 1026, &k, iv, &num, BF_ENCRYPT);
      done += 256 * 1026;
    }
    v.push_back(static_cast<double>(done) / since(t0) / 1e6);
  }
  return median(v);
}

std::string command_line(const char *cmd) {
  std::string out;
  if (FILE *p = popen(cmd, "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// tarnel -S against a peer in this process that speaks the server's side of
// the protocol with the shared channel code: upload and download of `bytes`.
struct Alone {
  double up = 0, down = 0;
  long peak_kib = 0;
};

Alone tarnel_alone(const std::string &keyfile, const std::string &key, size_t bytes) {
  Alone a;
  const std::string frame = tk::pattern(1024, 3);
  for (int direction = 0; direction < 2; direction++) {
    int peer_port = 0, lport = tk::free_port();
    tk::Fd peer_listen = tk::listen_local(&peer_port);
    tk::Proc tarnel({TARNEL_BIN, "-S", "-k", keyfile, "-t", "127.0.0.1:" + std::to_string(peer_port), "-p",
                     std::to_string(lport)});
    tk::wait_listening(lport);
    tk::Fd app = tk::connect_local(lport);
    tk::Channel ch;
    std::string answer;
    if (!tk::serve_handshake(peer_listen.get(), key, &ch, std::string("You still there?\0", 17), &answer))
      return a;
    auto t0 = Clock::now();
    size_t moved = 0;
    if (direction == 0) {
      std::thread up([&] {
        for (size_t sent = 0; sent < bytes; sent += frame.size()) tk::write_all(app.get(), frame);
        shutdown(app.get(), SHUT_WR);
      });
      std::string f;
      while (ch.recv(&f) == 0) moved += f.size();
      up.join();
      a.up = static_cast<double>(moved) / since(t0) / 1e6;
    } else {
      std::thread down([&] {
        for (size_t sent = 0; sent < bytes; sent += frame.size()) ch.send(frame);
        ch.send_marker();
      });
      char buf[65536];
      for (ssize_t n; (n = read(app.get(), buf, sizeof buf)) > 0;) moved += static_cast<size_t>(n);
      down.join();
      a.down = static_cast<double>(moved) / since(t0) / 1e6;
    }
    a.peak_kib = std::max(a.peak_kib, peak_kib(tarnel.pid()));
    if (moved != bytes) fprintf(stderr, "tarnel alone: %zu of %zu bytes\n", moved, bytes);
    app.reset();
    ch.sock.reset();
    tarnel.wait(20);
  }
  return a;
}

// The target of the latency-under-load figure on 127.0.0.1: a connection
// whose first byte is 'b' is a bulk link, its bytes counted and dropped by
// one epoll thread for all of them; one whose first byte is 'p' is a ping
// link, echoed by a thread of its own.
class LoadTarget {
 public:
  LoadTarget() {
    listen_ = tk::listen_local(&port_, 256);
    ep_ = tk::Fd(epoll_create1(EPOLL_CLOEXEC));
    acceptor_ = std::thread([this] { accept_loop(); });
    sink_ = std::thread([this] { sink_loop(); });
  }
  ~LoadTarget() {
    stop_ = true;
    acceptor_.join();
    sink_.join();
    for (auto &t : pingers_) t.join();
  }
  int port() const { return port_; }
  std::atomic<size_t> sunk{0};  // bulk bytes taken
  std::atomic<int> bulk{0};     // bulk links accepted

 private:
  void accept_loop() {
    while (!stop_) {
      struct pollfd pf = {listen_.get(), POLLIN, 0};
      if (poll(&pf, 1, 100) <= 0) continue;
      tk::Fd c(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      tk::set_timeouts(c.get(), 20);
      char kind = 0;
      if (read(c.get(), &kind, 1) != 1) continue;
      if (kind == 'b') {
        fcntl(c.get(), F_SETFL, O_NONBLOCK);
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = c.get();
        epoll_ctl(ep_.get(), EPOLL_CTL_ADD, c.get(), &ev);
        links_.push_back(std::move(c));
        bulk++;
      } else {
        int fd = c.release();
        pingers_.emplace_back([fd] {
          tk::echo(fd);
          close(fd);
        });
      }
    }
  }
  void sink_loop() {
    static char buf[1 << 18];
    struct epoll_event evs[64];
    while (!stop_) {
      int n = epoll_wait(ep_.get(), evs, 64, 100);
      for (int i = 0; i < n; i++) {
        ssize_t r = read(evs[i].data.fd, buf, sizeof buf);
        if (r > 0)
          sunk += static_cast<size_t>(r);
        else if (r == 0 || errno != EAGAIN)
          epoll_ctl(ep_.get(), EPOLL_CTL_DEL, evs[i].data.fd, nullptr);  // closed at the end
      }
    }
  }
  tk::Fd listen_, ep_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<tk::Fd> links_;  // the acceptor's until the end
  std::vector<std::thread> pingers_;
  std::thread acceptor_, sink_;
};

// `n` bulk links through a forwarder on `port`, each writing as fast as it
// can (one epoll thread writes for all of them) until the object ends.
class BulkLoad {
 public:
  BulkLoad(int port, int n) {
    ep_ = tk::Fd(epoll_create1(EPOLL_CLOEXEC));
    for (int i = 0; i < n; i++) {
      tk::Fd c = tk::connect_local(port);
      if (!c || !tk::write_all(c.get(), "b")) continue;
      fcntl(c.get(), F_SETFL, O_NONBLOCK);
      struct epoll_event ev = {};
      ev.events = EPOLLOUT;
      ev.data.fd = c.get();
      epoll_ctl(ep_.get(), EPOLL_CTL_ADD, c.get(), &ev);
      links_.push_back(std::move(c));
    }
    th_ = std::thread([this] {
      const std::string chunk = tk::pattern(1 << 16, 8);
      struct epoll_event evs[64];
      while (!stop_) {
        int k = epoll_wait(ep_.get(), evs, 64, 100);
        for (int i = 0; i < k; i++)
          if (send(evs[i].data.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN)
            epoll_ctl(ep_.get(), EPOLL_CTL_DEL, evs[i].data.fd, nullptr);
      }
    });
  }
  ~BulkLoad() {
    stop_ = true;
    th_.join();
  }
  size_t opened() const { return links_.size(); }

 private:
  tk::Fd ep_;
  std::vector<tk::Fd> links_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// Round trips of 64 bytes on one link while `BULK_LINKS` bulk links run
// through the same forwarder, all started and flowing before the ping
// link: its p50 and p99, and the bulk links' aggregate rate meanwhile.
constexpr int BULK_LINKS = 50, LOADED_TRIPS = 3000, LOADED_SECONDS = 10;
struct Loaded {
  bool measured = false;
  double p50 = 0, p99 = 0, bulk_mbps = 0;
  int trips = 0, bulk_links = 0;
};

Loaded under_load(const std::function<std::vector<pid_t>(int target)> &forwarder_to,
                  const std::function<int()> &local_port) {
  Loaded l;
  LoadTarget target;
  forwarder_to(target.port());
  {
    BulkLoad load(local_port(), BULK_LINKS);
    auto t0 = Clock::now();
    while (target.bulk < static_cast<int>(load.opened()) && since(t0) < 20)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    l.bulk_links = target.bulk;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every link under way
    tk::Fd app = tk::connect_local(local_port());
    tk::set_timeouts(app.get(), 20);
    std::string ping = tk::pattern(64, 9);
    std::vector<double> rtt;
    size_t sunk0 = target.sunk;
    auto start = Clock::now();
    if (app && tk::write_all(app.get(), "p"))
      for (int i = 0; i < LOADED_TRIPS && since(start) < LOADED_SECONDS; i++) {
        auto t = Clock::now();
        if (!tk::write_all(app.get(), ping) || tk::read_n(app.get(), 64) != ping) break;
        rtt.push_back(since(t) * 1e6);
      }
    l.bulk_mbps = static_cast<double>(target.sunk - sunk0) / since(start) / 1e6;
    // The first round trips include the link's set-up.
    if (rtt.size() > 20) rtt.erase(rtt.begin(), rtt.begin() + 10);
    l.trips = static_cast<int>(rtt.size());
    l.p50 = percentile(rtt, 0.50);
    l.p99 = percentile(rtt, 0.99);
    l.measured = !rtt.empty();
  }
  return l;
}

// The machine's load average over the last minute.
std::string loadavg() {
  std::ifstream f("/proc/loadavg");
  std::string one;
  f >> one;
  return one;
}

// One forwarder of the modes table: (re)started toward a target, and the
// port the application connects to. `missing` names what is not installed
// (the row shows "-"); `loaded` asks for the latency under load too.
struct Forwarder {
  std::string name;
  std::function<std::vector<pid_t>(int target)> to;
  std::function<int()> port;
  std::function<void()> stop;
  bool loaded = false;
  std::string missing;
};

// Ends a process and every descendant it has, the descendants first.
void kill_tree(pid_t pid) {
  for (pid_t c : tk::children_of(pid)) kill_tree(c);
  kill(pid, SIGKILL);
}

// Starts a program and waits until something listens on `port`; null (and
// a line on stderr) when it does not within 30 s.
std::unique_ptr<tk::Proc> listening_proc(const std::vector<std::string> &argv, int port) {
  auto p = std::make_unique<tk::Proc>(argv);
  if (tk::wait_listening(port, 30)) return p;
  fprintf(stderr, "%s did not listen on %d: %s\n", argv[0].c_str(), port, p->collect().c_str());
  return nullptr;
}

// radidez against connections without the key, one after the other, each
// sending nothing or 8 random bytes (a channel opening) and closing: its
// CPU seconds per 1000 connections, serving many links (the default) and
// one link a process (-S, the classic channel only, no offer).
struct KnockCost {
  int n = 0, n_one = 0;              // connections: default mode; -S processes
  double per_1000[2][2] = {};        // [default, -S][nothing, 8 bytes]
  double one_whole[2] = {};          // -S, per 1000: whole processes (start, link, end)
  double one_start = 0;              // -S, per 1000: started and stopped without a connection
};

void knock(int port, bool opening, unsigned seed) {
  tk::Fd c = tk::connect_local(port);
  if (c && opening) tk::write_all(c.get(), tk::pattern(8, seed));
}

// CPU seconds the threads of a process (living, or a zombie not yet
// reaped) have run, to the nanosecond: the scheduler's own count.
double run_seconds(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double sum = 0;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(dir + "/" + e->d_name + "/schedstat");
      double ns = 0;
      if (f >> ns) sum += ns / 1e9;
    }
    closedir(d);
  }
  return sum;
}

// Waits up to `secs` until a child has ended (a zombie, not reaped yet).
bool ended(pid_t pid, int secs) {
  auto t0 = Clock::now();
  while (since(t0) < secs) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    size_t rp = line.rfind(')');
    if (rp == std::string::npos || (rp + 2 < line.size() && line[rp + 2] == 'Z')) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

double children_cpu() {
  struct rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

KnockCost knock_cost(const std::string &key, int n, int n_one) {
  KnockCost k;
  k.n = n;
  k.n_one = n_one;
  tk::Target echo(tk::echo);
  {
    tk::Tunnel t;
    t.keyfile = key;
    if (!t.start_server(echo.port(), {"-m", "0"})) return k;
    tk::OutputPump pump(t.server.get());
    for (int what = 0; what < 2; what++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      double c0 = run_seconds(t.server->pid());
      for (int i = 0; i < n; i++) knock(t.sport, what == 1, static_cast<unsigned>(i));
      // The last connections are taken down.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      k.per_1000[0][what] = (run_seconds(t.server->pid()) - c0) / n * 1000;
    }
  }
  // -S: the whole CPU of n_one processes that each served one knock (they
  // are reaped by this process), and what they ran from their accept loop
  // to their end less what n_one ran that were stopped there (SIGTERM)
  // without a knock.
  tk::Tunnel t;
  t.keyfile = key;
  double bare = 0;
  for (int what = -1; what < 2; what++) {
    double c0 = children_cpu(), spent = 0;
    for (int i = 0; i < n_one; i++) {
      if (!t.start_server(echo.port(), {"-S"})) return k;
      double r0 = run_seconds(t.server->pid());
      if (what < 0)
        t.server->signal(SIGTERM);
      else
        knock(t.sport, what == 1, static_cast<unsigned>(i));
      if (ended(t.server->pid(), 20)) spent += run_seconds(t.server->pid()) - r0;
      t.server->wait(20);
    }
    double whole = (children_cpu() - c0) / n_one * 1000;
    if (what < 0) {
      bare = spent;
      k.one_start = whole;
    } else {
      k.per_1000[1][what] = (spent - bare) / n_one * 1000;
      k.one_whole[what] = whole;
    }
  }
  return k;
}

// tunnelbench --modes: the channel's two modes side by side with other
// tunnels on this machine: socat (one relay, and two in a row as any
// two-ended tunnel has), HAProxy, stunnel (TLS, client and server), spiped
// and ssh -L, each when installed; the latency of a ping link under 50 bulk
// links for some of them; and radidez's CPU for key-less connections.
int modes(const std::string &result_file, size_t mib, int runs) {
  size_t bytes = mib << 20;
  tk::TempDir dir;
  std::string key = dir.file("key", tk::pattern(16, 1));
  std::vector<Forwarder> fw;

  // tarnel -s and radidez in one mode, this build's programs: the classic
  // channel (tarnel answers the offer as a classic client does), the
  // authenticated one with each suite as radidez offers it, and tarnel -A
  // speaking first to radidez -A.
  struct Variant {
    std::string name;
    const char *suite;  // TARNEL_SUITE for tarnel
    bool require;       // -A on both
    bool loaded;
  };
  std::vector<Variant> variants = {
      {"classic (Blowfish-CFB64)", "classic", false, true},
      {"authenticated, AES-256-GCM", "aesgcm", false, false},
      {"authenticated, ChaCha20-Poly1305", "chachapoly", false, false},
      {"-A, tarnel speaks first, AES-256-GCM", "aesgcm", true, true}};
  // TARNEL_BENCH_SERVER_WRAPPER: words put in front of radidez, such as
  // "/usr/bin/nice -n -15" (to see what the CPU the two ends share here
  // costs) or "/usr/bin/taskset -c 1": a program's full path, that execs
  // radidez (same pid, same socket).
  std::vector<std::string> server_wrap;
  if (const char *w = getenv("TARNEL_BENCH_SERVER_WRAPPER")) {
    std::istringstream words(w);
    for (std::string word; words >> word;) server_wrap.push_back(word);
  }
  std::unique_ptr<tk::Tunnel> tunnel;
  for (const Variant &v : variants) {
    std::vector<std::string> server_flags = {"-m", "0"}, client_flags = {"-s"};
    if (v.require) {
      server_flags.push_back("-A");
      client_flags.push_back("-A");
    }
    fw.push_back({"tarnel+radidez, " + v.name,
                  [&, v, server_flags, client_flags](int target) {
                    tunnel = std::make_unique<tk::Tunnel>();
                    tunnel->keyfile = key;
                    tk::ScopedEnv suite("TARNEL_SUITE", v.suite);
                    // -A: a radidez past its first minute forwards early
                    // data at once (it declines it before); the knob
                    // stands for that minute.
                    tk::ScopedEnv early("TARNEL_EARLY_AT_START", v.require ? "1" : nullptr);
                    if (!tunnel->start_server(target, server_flags, server_wrap) ||
                        !tunnel->start_client(client_flags))
                      return std::vector<pid_t>{};
                    return std::vector<pid_t>{tunnel->server->pid(), tunnel->client->pid()};
                  },
                  [&] { return tunnel->lport; }, [&] { tunnel.reset(); }, v.loaded, ""});
  }

  // The other forwarders: hop1 is the end the application connects to,
  // hop2 the end in front of the target.
  std::unique_ptr<tk::Proc> hop1, hop2;
  int near = 0;
  auto stop_hops = [&] {
    if (hop1) kill_tree(hop1->pid());
    if (hop2) kill_tree(hop2->pid());
    hop1.reset();
    hop2.reset();
  };
  // The listeners of the hops, none when one of them did not start.
  auto ends = [&](bool two) {
    std::vector<pid_t> v;
    if (!hop1 || (two && !hop2)) return v;
    if (hop2) v.push_back(hop2->pid());
    if (hop1) v.push_back(hop1->pid());
    return v;
  };
  auto socat = [](int from, int to) {
    return listening_proc({"/usr/bin/socat",
                           "TCP-LISTEN:" + std::to_string(from) + ",bind=127.0.0.1,fork,reuseaddr,backlog=128",
                           "TCP:127.0.0.1:" + std::to_string(to)},
                          from);
  };
  fw.push_back({"socat",
                [&](int target) {
                  stop_hops();
                  hop1 = socat(near = tk::free_port(), target);
                  return ends(false);
                },
                [&] { return near; }, stop_hops, false, ""});
  fw.push_back({"socat x2 (two relays in a row)",
                [&](int target) {
                  stop_hops();
                  int far = tk::free_port();
                  hop2 = socat(far, target);
                  hop1 = socat(near = tk::free_port(), far);
                  return ends(true);
                },
                [&] { return near; }, stop_hops, true, ""});

  // HAProxy: one frontend in TCP mode, the target its only server.
  std::string haproxy = tk::installed("haproxy");
  fw.push_back({"HAProxy (TCP mode, one relay)",
                [&](int target) {
                  stop_hops();
                  near = tk::free_port();
                  std::string cfg = dir.file(
                      "haproxy.cfg", "global\n  maxconn 4096\ndefaults\n  mode tcp\n  timeout connect 5s\n"
                                     "  timeout client 120s\n  timeout server 120s\nfrontend f\n  bind 127.0.0.1:" +
                                         std::to_string(near) + "\n  default_backend b\nbackend b\n  server t 127.0.0.1:" +
                                         std::to_string(target) + "\n");
                  hop1 = listening_proc({haproxy, "-db", "-f", cfg}, near);
                  return ends(false);
                },
                [&] { return near; }, stop_hops, true, haproxy.empty() ? "haproxy is not installed" : ""});

  // stunnel: a client and a server end, TLS with a throwaway certificate.
  std::string stunnel = tk::installed("stunnel4");
  std::string cert = dir.path() + "/cert.pem", certkey = dir.path() + "/certkey.pem";
  if (!stunnel.empty() &&
      system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=bench"
              " -keyout " + certkey + " -out " + cert + " 2>/dev/null").c_str()) != 0)
    stunnel.clear();
  fw.push_back({"stunnel x2 (TLS" +
                    (stunnel.empty() ? "" : ", " + command_line((stunnel + " -version 2>&1 | grep -m1 -o 'stunnel [0-9.]*'").c_str())) +
                    ")",
                [&](int target) {
                  stop_hops();
                  int far = tk::free_port();
                  near = tk::free_port();
                  std::string common = "foreground = yes\npid =\ndebug = 3\n";
                  std::string srv = dir.file("server.conf", common + "[s]\naccept = 127.0.0.1:" + std::to_string(far) +
                                                                "\nconnect = 127.0.0.1:" + std::to_string(target) +
                                                                "\ncert = " + cert + "\nkey = " + certkey + "\n");
                  std::string cli = dir.file("client.conf", common + "[c]\nclient = yes\naccept = 127.0.0.1:" +
                                                                std::to_string(near) + "\nconnect = 127.0.0.1:" +
                                                                std::to_string(far) + "\n");
                  hop2 = listening_proc({stunnel, srv}, far);
                  hop1 = listening_proc({stunnel, cli}, near);
                  return ends(true);
                },
                [&] { return near; }, stop_hops, false, stunnel.empty() ? "stunnel4 (or openssl, for its certificate) is not installed" : ""});

  // spiped: -e in front of -d, with a key file of their own.
  std::string spiped = tk::installed("spiped");
  std::string spiped_key = dir.file("spiped.key", tk::pattern(32, 11));
  fw.push_back({"spiped x2",
                [&](int target) {
                  stop_hops();
                  int far = tk::free_port();
                  near = tk::free_port();
                  auto at = [](int port) { return "[127.0.0.1]:" + std::to_string(port); };
                  hop2 = listening_proc({spiped, "-d", "-F", "-n", "0", "-s", at(far), "-t", at(target), "-k", spiped_key}, far);
                  hop1 = listening_proc({spiped, "-e", "-F", "-n", "0", "-s", at(near), "-t", at(far), "-k", spiped_key}, near);
                  return ends(true);
                },
                [&] { return near; }, stop_hops, true, spiped.empty() ? "spiped is not installed" : ""});

  // ssh -L through a private sshd on a port of its own, with a host key and
  // an authorized user key made here; each new link is a channel of the one
  // ssh connection.
  std::string sshd = tk::installed("sshd"), ssh = tk::installed("ssh");
  std::string ssh_missing = sshd.empty()  ? "sshd (openssh-server) is not installed"
                        : ssh.empty() ? "ssh (openssh-client) is not installed"
                                      : "";
  std::string user = getpwuid(getuid()) ? getpwuid(getuid())->pw_name : "root";
  std::string ssh_version;
  if (ssh_missing.empty()) {
    std::string d = dir.path();
    if (system(("ssh-keygen -q -t ed25519 -N '' -f " + d + "/hostkey && ssh-keygen -q -t ed25519 -N '' -f " + d +
                "/userkey && cp " + d + "/userkey.pub " + d + "/authorized_keys").c_str()) != 0)
      ssh_missing = "ssh-keygen failed";
    if (getuid() == 0) mkdir("/run/sshd", 0755);  // sshd's privilege separation directory
    ssh_version = command_line((ssh + " -V 2>&1 | grep -o '^OpenSSH_[^ ,]*'").c_str());
  }
  fw.push_back({"ssh -L (" + (ssh_version.empty() ? std::string("OpenSSH") : ssh_version) +
                    ", aes128-gcm@openssh.com)",
                [&](int target) {
                  stop_hops();
                  std::string d = dir.path();
                  int far = tk::free_port();
                  near = tk::free_port();
                  std::string cfg = dir.file(
                      "sshd_config", "ListenAddress 127.0.0.1:" + std::to_string(far) + "\nHostKey " + d +
                                         "/hostkey\nPidFile none\nAuthorizedKeysFile " + d +
                                         "/authorized_keys\nPermitRootLogin prohibit-password\n"
                                         "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                                         "StrictModes no\nAllowTcpForwarding yes\nCiphers aes128-gcm@openssh.com\n"
                                         "LogLevel ERROR\n");
                  hop2 = listening_proc({sshd, "-D", "-e", "-f", cfg}, far);
                  hop1 = listening_proc(
                      {ssh, "-F", "/dev/null", "-N", "-q", "-p", std::to_string(far), "-i", d + "/userkey", "-o",
                       "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                       "-o", "GlobalKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes",
                       "-o", "Ciphers=aes128-gcm@openssh.com", "-o", "Compression=no", "-L",
                       "127.0.0.1:" + std::to_string(near) + ":127.0.0.1:" + std::to_string(target),
                       user + "@127.0.0.1"},
                      near);
                  return ends(true);
                },
                [&] { return near; }, stop_hops, false, ssh_missing});

  std::string load_start = loadavg();
  std::vector<Figures> figs(fw.size());
  std::vector<Loaded> loads(fw.size());
  std::vector<size_t> nends(fw.size(), 0);
  // TARNEL_BENCH_ONLY: only the rows whose name holds this text, or only
  // the key-less connections with "knocks".
  const char *only = getenv("TARNEL_BENCH_ONLY");
  for (size_t i = 0; i < fw.size(); i++) {
    Forwarder &f = fw[i];
    if (only && f.name.find(only) == std::string::npos && f.missing.empty()) f.missing = "left out (TARNEL_BENCH_ONLY)";
    if (!f.missing.empty()) continue;
    fprintf(stderr, "measuring %s\n", f.name.c_str());
    auto to = [&](int target) {
      auto l = f.to(target);
      if (l.empty()) throw std::runtime_error("did not start");
      nends[i] = l.size();
      return l;
    };
    try {
      figs[i] = measure(to, f.port, bytes, runs);
      f.stop();
      if (f.loaded) {
        fprintf(stderr, "measuring %s under load\n", f.name.c_str());
        loads[i] = under_load(to, f.port);
        f.stop();
      }
    } catch (const std::runtime_error &e) {
      f.stop();
      f.missing = "it did not start (its output is on stderr)";
    }
  }
  constexpr int KNOCKS = 3000, KNOCK_STARTS = 40;
  KnockCost knocks;
  if (!only || std::string(only) == "knocks") {
    fprintf(stderr, "measuring radidez against key-less connections\n");
    knocks = knock_cost(key, KNOCKS, KNOCK_STARTS);
  }

  struct utsname u;
  uname(&u);
  std::ostringstream o;
  o << "# The channel's modes beside other tunnels\n\n";
  o << "- date: " << command_line("date -u '+%Y-%m-%d %H:%M UTC'") << "\n";
  o << "- machine: " << u.machine << ", " << sysconf(_SC_NPROCESSORS_ONLN) << " cores, "
    << command_line("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'")
    << (command_line("grep -m1 -ow aes /proc/cpuinfo").empty() ? " (no AES instructions)" : " (AES instructions)")
    << ", Linux " << u.release << "\n";
  o << "- versions: " << command_line("git rev-parse --short HEAD 2>/dev/null || echo unknown") << " (tarnel), "
    << command_line("openssl version") << "\n";
  if (!server_wrap.empty())
    o << "- radidez started under: " << getenv("TARNEL_BENCH_SERVER_WRAPPER") << "\n";
  o << "- tarnel+radidez: this build's programs; classic: tarnel with TARNEL_SUITE=classic (it answers the offer\n"
       "  as a classic client does); authenticated: the suite forced with TARNEL_SUITE, radidez offering it\n";
  o << "- bulk: " << mib << " MiB each way, median of " << runs
    << " runs, all on 127.0.0.1; CPU: user + system seconds of each end's whole process tree\n"
       "  (server end / client end: radidez / tarnel, the relay nearest the target / nearest the application)\n"
       "  per GB moved, or per new link; round trips: 64 bytes, 3000 on one link; new links: sequential for 3 s,\n"
       "  each with a 1-byte echo (ssh -L: a new channel of one ssh connection)\n"
    << "- under load: " << BULK_LINKS
    << " bulk links, each writing as fast as it can toward a target that drops the bytes, all\n"
       "  flowing before a ping link opens; then up to "
    << LOADED_TRIPS << " round trips of 64 bytes on the ping link (at most " << LOADED_SECONDS
    << " s; the first 10 left out),\n  and the bulk links' aggregate rate at the target meanwhile (\"-\": a row not measured under load)\n"
    << "- load average (1 minute) at the start and at the end: " << load_start << " / " << loadavg() << "\n\n";
  o << "| forwarder | upload MB/s | download MB/s | full duplex MB/s each way | CPU s per GB, server / client end "
       "| round trip p50 / p99 µs | new links/s | CPU ms per new link, server / client end "
       "| under load: round trip p50 / p99 µs | under load: bulk MB/s |\n";
  o << "|---|---|---|---|---|---|---|---|---|---|\n";
  auto ends_text = [](const double v[2], size_t n, const char *fmt) {
    char a[32], b[32];
    snprintf(a, sizeof a, fmt, v[0]);
    snprintf(b, sizeof b, fmt, v[1]);
    return n > 1 ? std::string(a) + " / " + b : std::string(a);
  };
  std::string notes;
  char line[768];
  for (size_t i = 0; i < fw.size(); i++) {
    const Figures &x = figs[i];
    const Loaded &l = loads[i];
    if (!fw[i].missing.empty()) {
      o << "| " << fw[i].name << " | - | - | - | - | - | - | - | - | - |\n";
      notes += "- " + fw[i].name + ": not measured: " + fw[i].missing + "\n";
      continue;
    }
    char loaded_rtt[64] = "-", loaded_rate[32] = "-";
    if (l.measured) {
      snprintf(loaded_rtt, sizeof loaded_rtt, "%.0f / %.0f", l.p50, l.p99);
      snprintf(loaded_rate, sizeof loaded_rate, "%.0f", l.bulk_mbps);
      if (l.trips < LOADED_TRIPS - 10 || l.bulk_links < BULK_LINKS) {
        snprintf(line, sizeof line, "- %s under load: %d round trips within the time, %d bulk links flowing\n",
                 fw[i].name.c_str(), l.trips, l.bulk_links);
        notes += line;
      }
    } else if (fw[i].loaded) {
      snprintf(loaded_rtt, sizeof loaded_rtt, "failed");
    }
    snprintf(line, sizeof line, "| %s | %.1f | %.1f | %s | %s | %.1f / %.1f | %.0f | %s | %s | %s |\n",
             fw[i].name.c_str(), x.up, x.down,
             x.duplex < 0 ? "stalled" : std::to_string(static_cast<int>(x.duplex + 0.5)).c_str(),
             ends_text(x.cpu_per_gb_end, nends[i], "%.2f").c_str(), x.rtt50, x.rtt99, x.cps,
             ends_text(x.link_cpu_ms, nends[i], "%.2f").c_str(), loaded_rtt, loaded_rate);
    o << line;
  }
  if (!notes.empty()) o << "\n" << notes;
  if (knocks.n) {
  o << "\n| radidez, connections without the key, one after the other | CPU s per 1000 connections |\n|---|---|\n";
  snprintf(line, sizeof line,
           "| default (-s, offers the authenticated channel), %d that send nothing and close | %.3f |\n"
           "| default, %d that send 8 random bytes (an opening) and close | %.3f |\n"
           "| -S (one link a process, classic only), %d that send nothing and close: whole processes | %.3f |\n"
           "| -S, %d that send 8 random bytes and close: whole processes | %.3f |\n"
           "| -S, send nothing: from the accept loop to the end, less a SIGTERM stop's | %.3f |\n"
           "| -S, 8 random bytes: from the accept loop to the end, less a SIGTERM stop's | %.3f |\n"
           "| -S, %d started and stopped (SIGTERM) without a connection: whole processes | %.3f |\n",
           knocks.n, knocks.per_1000[0][0], knocks.n, knocks.per_1000[0][1], knocks.n_one, knocks.one_whole[0],
           knocks.n_one, knocks.one_whole[1], knocks.per_1000[1][0], knocks.per_1000[1][1],
           knocks.n_one, knocks.one_start);
  o << line;
  }
  printf("%s", o.str().c_str());
  if (!result_file.empty()) std::ofstream(result_file) << o.str();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::string(argv[1]) == "--modes")
    return modes(argc > 2 ? argv[2] : "", argc > 3 ? static_cast<size_t>(atoi(argv[3])) : 128,
                 argc > 4 ? atoi(argv[4]) : 3);
  std::string result_file = argc > 1 ? argv[1] : "";
  size_t mib = argc > 2 ? static_cast<size_t>(atoi(argv[2])) : 256;
  int runs = argc > 3 ? atoi(argv[3]) : 3;
  size_t bytes = mib << 20;

  double cipher = cipher_mbps();

  // tarnel -s and radidez, restarted toward each target.
  tk::TempDir dir;
  std::string key = dir.file("key", tk::pattern(16, 1));
  std::unique_ptr<tk::Tunnel> tunnel;
  auto tarnel_to = [&](int target) {
    tunnel = std::make_unique<tk::Tunnel>();
    tunnel->keyfile = key;
    tunnel->start_server(target, {"-m", "0"});
    tunnel->start_client({"-s"});
    return std::vector<pid_t>{tunnel->server->pid(), tunnel->client->pid()};
  };
  Alone alone = tarnel_alone(key, tk::pattern(16, 1), std::min<size_t>(bytes, 64u << 20));
  Figures t = measure(tarnel_to, [&] { return tunnel->lport; }, bytes, runs);
  tunnel.reset();

  std::unique_ptr<tk::Proc> socat;
  int socat_port = 0;
  auto socat_to = [&](int target) {
    socat.reset();
    socat_port = tk::free_port();
    socat = std::make_unique<tk::Proc>(std::vector<std::string>{
        "/usr/bin/socat", "TCP-LISTEN:" + std::to_string(socat_port) + ",bind=127.0.0.1,fork,reuseaddr",
        "TCP:127.0.0.1:" + std::to_string(target)});
    tk::wait_listening(socat_port);
    return std::vector<pid_t>{socat->pid()};
  };
  Figures s = measure(socat_to, [&] { return socat_port; }, bytes, runs);
  socat.reset();
  // Two socat relays in a row: any tunnel with two ends pays two relays.
  Figures s2;
  {
    tk::Target echo(tk::echo);
    int far = tk::free_port(), near = tk::free_port();
    tk::Proc hop2({"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(far) + ",bind=127.0.0.1,fork,reuseaddr",
                   "TCP:127.0.0.1:" + std::to_string(echo.port())});
    tk::Proc hop1({"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(near) + ",bind=127.0.0.1,fork,reuseaddr",
                   "TCP:127.0.0.1:" + std::to_string(far)});
    tk::wait_listening(far);
    tk::wait_listening(near);
    chat(near, &s2);
  }

  // System calls per MiB, on a smaller transfer (strace slows every call).
  size_t traced = std::min<size_t>(bytes, 32u << 20);
  Syscalls tsc = count_syscalls(
      dir.path(), 2, traced,
      [&](const std::vector<std::vector<std::string>> &w, int target) {
        tunnel = std::make_unique<tk::Tunnel>();
        tunnel->keyfile = key;
        tunnel->start_server(target, {"-m", "0"}, w[0]);
        tunnel->start_client({"-s"}, "", 0, w[1]);
        return tunnel->lport;
      },
      [&] {
        // The listeners are strace's children: they end, then strace writes
        // its summary and ends too.
        for (pid_t l : tk::children_of(tunnel->server->pid())) kill(l, SIGTERM);
        for (pid_t l : tk::children_of(tunnel->client->pid())) kill(l, SIGTERM);
        tunnel->server->wait(30);
        tunnel->client->wait(30);
        tunnel.reset();
      });
  Syscalls ssc = count_syscalls(
      dir.path(), 1, traced,
      [&](const std::vector<std::vector<std::string>> &w, int target) {
        socat_port = tk::free_port();
        std::vector<std::string> argv = w[0];
        argv.push_back("/usr/bin/socat");
        argv.push_back("TCP-LISTEN:" + std::to_string(socat_port) + ",bind=127.0.0.1,fork,reuseaddr");
        argv.push_back("TCP:127.0.0.1:" + std::to_string(target));
        socat = std::make_unique<tk::Proc>(argv);
        tk::wait_listening(socat_port);
        return socat_port;
      },
      [&] {
        for (pid_t l : tk::children_of(socat->pid())) kill(l, SIGTERM);
        socat->wait(30);
        socat.reset();
      });

  struct utsname u;
  uname(&u);
  std::ostringstream o;
  char line[512];
  o << "# tarnel benchmark\n\n";
  o << "- date: " << command_line("date -u '+%Y-%m-%d %H:%M UTC'") << "\n";
  o << "- machine: " << u.machine << ", " << sysconf(_SC_NPROCESSORS_ONLN) << " cores, "
    << command_line("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'") << ", Linux "
    << u.release << "\n";
  o << "- versions: " << command_line("git rev-parse --short HEAD 2>/dev/null || echo unknown")
    << " (tarnel), " << command_line("openssl version") << ", "
    << command_line("socat -V 2>/dev/null | grep -m1 'socat version' | sed 's/^socat //'") << "\n";
  o << "- bulk: " << mib << " MiB each way, median of " << runs
    << " runs; round trips: 3000 of 64 bytes on one connection; connections: sequential for 3 s;\n"
    << "  full duplex: " << mib << " MiB each way at once, median of " << runs
    << " runs; system calls: strace -c -f on each end, " << (traced >> 20)
    << " MiB each way at once through an echo target\n\n";
  o << "| figure | tarnel+radidez | socat | ratio |\n|---|---|---|---|\n";
  snprintf(line, sizeof line, "| upload MB/s | %.1f | %.1f | %.2f of cipher |\n", t.up, s.up, t.up / cipher);
  o << line;
  snprintf(line, sizeof line, "| download MB/s | %.1f | %.1f | %.2f of cipher |\n", t.down, s.down,
           t.down / cipher);
  o << line;
  snprintf(line, sizeof line, "| BF_cfb64_encrypt, 1026-byte chunks, MB/s | %.1f | | |\n", cipher);
  o << line;
  snprintf(line, sizeof line, "| round trip p50 µs | %.1f | %.1f | %.2f x socat |\n", t.rtt50, s.rtt50,
           t.rtt50 / s.rtt50);
  o << line;
  snprintf(line, sizeof line, "| round trip p99 µs | %.1f | %.1f | %.2f x socat |\n", t.rtt99, s.rtt99,
           t.rtt99 / s.rtt99);
  o << line;
  snprintf(line, sizeof line, "| connections/s | %.0f | %.0f | %.2f x socat |\n", t.cps, s.cps, t.cps / s.cps);
  o << line;
  snprintf(line, sizeof line, "| round trip p50 µs, against two chained socat hops | %.1f | %.1f | %.2f x 2 socat |\n",
           t.rtt50, s2.rtt50, t.rtt50 / s2.rtt50);
  o << line;
  snprintf(line, sizeof line, "| connections/s, against two chained socat hops | %.0f | %.0f | %.2f x 2 socat |\n",
           t.cps, s2.cps, t.cps / s2.cps);
  o << line;
  snprintf(line, sizeof line, "| CPU s per GB moved (serving processes) | %.2f | %.2f | |\n", t.cpu_per_gb,
           s.cpu_per_gb);
  o << line;
  snprintf(line, sizeof line, "| CPU s per GB moved, each end (radidez / tarnel) | %.2f / %.2f | %.2f | |\n",
           t.cpu_per_gb_end[0], t.cpu_per_gb_end[1], s.cpu_per_gb_end[0]);
  o << line;
  auto duplex_text = [](const Figures &x) {
    char b[96];
    if (x.duplex < 0)
      snprintf(b, sizeof b, "stalled (%d runs, none done in %d s)", x.duplex_runs_stalled, DUPLEX_LIMIT);
    else if (x.duplex_runs_stalled)
      snprintf(b, sizeof b, "%.1f (%d runs stalled)", x.duplex, x.duplex_runs_stalled);
    else
      snprintf(b, sizeof b, "%.1f", x.duplex);
    return std::string(b);
  };
  o << "| full duplex, both ways at once, MB/s each way | " << duplex_text(t) << " | " << duplex_text(s)
    << " | |\n";
  snprintf(line, sizeof line,
           "| system calls per MiB moved, each end (radidez / tarnel) | %.1f / %.1f | %.1f | |\n",
           tsc.per_mib[0], tsc.per_mib[1], ssc.per_mib[0]);
  o << line;
  o << "| most frequent calls per MiB: radidez | " << tsc.top[0] << " | | |\n";
  o << "| most frequent calls per MiB: tarnel | " << tsc.top[1] << " | | |\n";
  o << "| most frequent calls per MiB: socat | | " << ssc.top[0] << " | |\n";
  // tarnel's figures are "radidez / tarnel".
  auto pair = [](const long v[2]) { return std::to_string(v[0]) + " / " + std::to_string(v[1]); };
  o << "| peak RSS of the listener, KiB (radidez / tarnel) | " << pair(t.listener_kib) << " | "
    << s.listener_kib[0] << " | |\n";
  // radidez has no serving child: its links live in the listener's
  // process, whose peak is the row above.
  o << "| peak RSS of a serving child, KiB (radidez / tarnel) | " << pair(t.child_kib) << " | "
    << s.child_kib[0] << " | |\n";
  o << "| anonymous memory of a serving child, KiB (radidez / tarnel) | " << pair(t.child_anon_kib)
    << " | " << s.child_anon_kib[0] << " | |\n";
  snprintf(line, sizeof line, "| tarnel alone, %zu MiB against an in-process peer: up / down MB/s | %.1f / %.1f | | |\n",
           mib, alone.up, alone.down);
  o << line;
  o << "| tarnel alone: peak RSS of the process, KiB | " << alone.peak_kib << " | | |\n";
  printf("%s", o.str().c_str());
  if (!result_file.empty()) std::ofstream(result_file) << o.str();
  return 0;
}
