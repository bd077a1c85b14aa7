// SPDX-License-Identifier: BSD-2-Clause
// Side-by-side measurements on 127.0.0.1: tarnel -s + radidez in front of
// targets of this program's own, and a plain socat relay as the reference.
// Prints one markdown table (and writes it where the first argument says).
//
//   tunnelbench RESULT_FILE [MIB] [RUNS]
//   tunnelbench --modes RESULT_FILE [MIB] [RUNS]   the channel's modes beside
//                                                  socat, socat x2 and stunnel
#include <algorithm>
#include <cctype>
#include <csignal>
#include <functional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <thread>
#include <tuple>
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

// CPU seconds (user + system) a process has used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  size_t rp = line.rfind(')');
  if (rp == std::string::npos) return 0;
  std::istringstream is(line.substr(rp + 2));
  std::string field;
  std::vector<std::string> fields;
  while (is >> field) fields.push_back(field);
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Peak resident memory, and anonymous memory: what a process holds beyond
// the mapped program and shared libraries.
long peak_kib(pid_t pid) { return tk::proc_kib(pid, "status", "VmHWM:"); }
long anon_kib(pid_t pid) { return tk::proc_kib(pid, "smaps_rollup", "Anonymous:"); }

// Watches the serving processes under the given listeners during a
// transfer: their CPU seconds (per listener) and peak memory, taken at the
// last sample.
struct Watch {
  std::vector<pid_t> listeners;
  std::atomic<bool> stop{false};
  double cpu[2] = {0, 0};  // per listener
  long child_peak[2] = {0, 0}, child_anon[2] = {0, 0};  // per listener
  std::thread th;
  std::vector<double> own;  // the listeners' own CPU at the start
  void start() {
    // radidez serves its links in its own process: its CPU counts too.
    for (pid_t l : listeners) own.push_back(cpu_seconds(l));
    th = std::thread([this] {
      std::vector<std::tuple<pid_t, size_t, double>> last;
      while (!stop) {
        std::vector<std::tuple<pid_t, size_t, double>> now;
        for (size_t i = 0; i < listeners.size() && i < 2; i++)
          for (pid_t c : tk::children_of(listeners[i])) {
            now.emplace_back(c, i, cpu_seconds(c));
            child_peak[i] = std::max(child_peak[i], peak_kib(c));
            child_anon[i] = std::max(child_anon[i], anon_kib(c));
          }
        // Keep the figures of processes that ended since the last sample.
        for (auto &o : last)
          if (std::none_of(now.begin(), now.end(),
                           [&](auto &n) { return std::get<0>(n) == std::get<0>(o); }))
            cpu[std::get<1>(o)] += std::get<2>(o);
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      for (auto &o : last) cpu[std::get<1>(o)] += std::get<2>(o);
    });
  }
  void finish() {
    stop = true;
    th.join();
    for (size_t i = 0; i < listeners.size() && i < own.size() && i < 2; i++)
      cpu[i] += cpu_seconds(listeners[i]) - own[i];
  }
};

struct Figures {
  double up = 0, down = 0, rtt50 = 0, rtt99 = 0, cps = 0, cpu_per_gb = 0;
  double cpu_per_gb_end[2] = {0, 0};  // per listener
  double duplex = 0;                  // MB/s each way, both at once; -1: did not finish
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
// on `port` in front of an echo target.
void chat(int port, Figures *out) {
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
    int n = 0;
    auto t0 = Clock::now();
    while (since(t0) < 3.0) {
      tk::Fd app = tk::connect_local(port);
      if (!app || !tk::write_all(app.get(), "x") || tk::read_n(app.get(), 1) != "x") break;
      n++;
    }
    f.cps = n / since(t0);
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
    while (sink_ends == ends) std::this_thread::sleep_for(std::chrono::microseconds(200));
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
  chat(local_port(), &f);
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

// One forwarder of the modes table: (re)started toward a target, and the
// port the application connects to.
struct Forwarder {
  std::string name;
  std::function<std::vector<pid_t>(int target)> to;
  std::function<int()> port;
  std::function<void()> stop;
};

// tunnelbench --modes: the channel's two modes side by side with other
// tunnels on this machine: socat (one relay, and two in a row as any
// two-ended tunnel has) and stunnel (TLS, client and server) when installed.
int modes(const std::string &result_file, size_t mib, int runs) {
  size_t bytes = mib << 20;
  tk::TempDir dir;
  std::string key = dir.file("key", tk::pattern(16, 1));
  std::vector<Forwarder> fw;

  // tarnel -s and radidez in one mode. The authenticated mode's suite is
  // tarnel's pick (TARNEL_SUITE forces it). The classic mode needs programs
  // that make no offer: those built from a tree before the authenticated
  // mode, in the directory TARNEL_BENCH_CLASSIC (bench/run builds them);
  // without it the row is left out.
  struct Variant {
    std::string name;
    std::string bindir;  // other programs than this build's, or ""
    const char *suite;   // TARNEL_SUITE for tarnel, or null
  };
  std::vector<Variant> variants;
  if (const char *c = getenv("TARNEL_BENCH_CLASSIC"))
    variants.push_back({"classic (Blowfish-CFB64)", c, nullptr});
  variants.push_back({"authenticated, AES-256-GCM", "", "aesgcm"});
  variants.push_back({"authenticated, ChaCha20-Poly1305", "", "chachapoly"});
  std::unique_ptr<tk::Tunnel> tunnel;
  for (const Variant &v : variants) {
    // In front of this build's program: a shell that runs the other one in
    // its place (exec keeps the pid and the handed socket).
    auto wrap = [&v](const char *prog) {
      return v.bindir.empty() ? std::vector<std::string>{}
                              : std::vector<std::string>{"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"",
                                                         v.bindir + "/" + prog};
    };
    fw.push_back({"tarnel+radidez, " + v.name,
                  [&, v, wrap](int target) {
                    tunnel = std::make_unique<tk::Tunnel>();
                    tunnel->keyfile = key;
                    tunnel->start_server(target, {"-m", "0"}, wrap("radidez"));
                    tk::ScopedEnv suite("TARNEL_SUITE", v.suite);
                    tunnel->start_client({"-s"}, "", 0, wrap("tarnel"));
                    return std::vector<pid_t>{tunnel->server->pid(), tunnel->client->pid()};
                  },
                  [&] { return tunnel->lport; }, [&] { tunnel.reset(); }});
  }

  std::unique_ptr<tk::Proc> hop1, hop2;
  int near = 0;
  auto socat = [](int from, int to) {
    return std::make_unique<tk::Proc>(std::vector<std::string>{
        "/usr/bin/socat", "TCP-LISTEN:" + std::to_string(from) + ",bind=127.0.0.1,fork,reuseaddr",
        "TCP:127.0.0.1:" + std::to_string(to)});
  };
  fw.push_back({"socat",
                [&](int target) {
                  hop1 = socat(near = tk::free_port(), target);
                  tk::wait_listening(near);
                  return std::vector<pid_t>{hop1->pid()};
                },
                [&] { return near; }, [&] { hop1.reset(); }});
  fw.push_back({"socat x2 (two relays in a row)",
                [&](int target) {
                  hop1.reset();
                  int far = tk::free_port();
                  hop2 = socat(far, target);
                  tk::wait_listening(far);
                  hop1 = socat(near = tk::free_port(), far);
                  tk::wait_listening(near);
                  return std::vector<pid_t>{hop2->pid(), hop1->pid()};
                },
                [&] { return near; }, [&] { hop1.reset(); hop2.reset(); }});

  // stunnel: a client and a server end, TLS with a throwaway certificate.
  std::string stunnel = tk::installed("stunnel4");
  std::string cert = dir.path() + "/cert.pem", certkey = dir.path() + "/certkey.pem";
  if (!stunnel.empty() &&
      system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=bench"
              " -keyout " + certkey + " -out " + cert + " 2>/dev/null").c_str()) == 0) {
    fw.push_back({"stunnel x2 (TLS, " + command_line((stunnel + " -version 2>&1 | grep -m1 -o 'stunnel [0-9.]*'").c_str()) + ")",
                  [&](int target) {
                    hop1.reset();
                    hop2.reset();
                    int far = tk::free_port();
                    near = tk::free_port();
                    std::string common = "foreground = yes\npid =\ndebug = 3\n";
                    std::string srv = dir.file("server.conf", common + "[s]\naccept = 127.0.0.1:" + std::to_string(far) +
                                                                  "\nconnect = 127.0.0.1:" + std::to_string(target) +
                                                                  "\ncert = " + cert + "\nkey = " + certkey + "\n");
                    std::string cli = dir.file("client.conf", common + "[c]\nclient = yes\naccept = 127.0.0.1:" +
                                                                  std::to_string(near) + "\nconnect = 127.0.0.1:" +
                                                                  std::to_string(far) + "\n");
                    hop2 = std::make_unique<tk::Proc>(std::vector<std::string>{stunnel, srv});
                    hop1 = std::make_unique<tk::Proc>(std::vector<std::string>{stunnel, cli});
                    tk::wait_listening(far);
                    tk::wait_listening(near);
                    return std::vector<pid_t>{hop2->pid(), hop1->pid()};
                  },
                  [&] { return near; }, [&] { hop1.reset(); hop2.reset(); }});
  }

  std::vector<Figures> figs;
  for (Forwarder &f : fw) {
    fprintf(stderr, "measuring %s\n", f.name.c_str());
    figs.push_back(measure(f.to, f.port, bytes, runs));
    f.stop();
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
  o << "- bulk: " << mib << " MiB each way, median of " << runs
    << " runs, all on 127.0.0.1; CPU: user + system seconds of every serving process per GB moved\n"
       "  (both ends together); round trips: 64 bytes; connections: sequential for 3 s, each with a 1-byte echo\n\n";
  o << "| forwarder | upload MB/s | download MB/s | full duplex MB/s each way | CPU s per GB | round trip p50 µs | connections/s |\n";
  o << "|---|---|---|---|---|---|---|\n";
  char line[512];
  for (size_t i = 0; i < fw.size(); i++) {
    const Figures &x = figs[i];
    snprintf(line, sizeof line, "| %s | %.1f | %.1f | %s | %.2f | %.1f | %.0f |\n", fw[i].name.c_str(), x.up,
             x.down, x.duplex < 0 ? "stalled" : std::to_string(static_cast<int>(x.duplex + 0.5)).c_str(),
             x.cpu_per_gb, x.rtt50, x.cps);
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
