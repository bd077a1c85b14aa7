// SPDX-License-Identifier: BSD-2-Clause
// Notices to the service manager from the real binaries, on a notify socket
// of the test's own: READY=1 only once the port accepts connections,
// nothing from a start that fails, STOPPING=1 from the listener on SIGTERM;
// and the service units' command line, expanded by hand, runs a tunnel.
#include <gtest/gtest.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "testkit.h"

namespace {

// Stands in for the service manager's notify socket: a datagram socket
// bound to a path in `dir`, or to an abstract name.
class Sink {
 public:
  Sink(const tk::TempDir &dir, bool abstract, const std::string &tag) {
    static int serial = 0;
    fd_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    name_ = abstract ? "@tarnel-test-" + std::to_string(getpid()) + "-" + std::to_string(++serial)
                     : dir.path() + "/" + tag;
    memcpy(a.sun_path, name_.data(), name_.size());
    if (abstract) a.sun_path[0] = 0;
    auto len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name_.size() +
                                      (abstract ? 0 : 1));
    if (bind(fd_.get(), reinterpret_cast<struct sockaddr *>(&a), len) < 0)
      ADD_FAILURE() << "bind " << name_ << ": " << strerror(errno);
  }
  const std::string &name() const { return name_; }
  // The next datagram within `ms` milliseconds; "" when none came.
  std::string next(int ms) {
    struct pollfd pf = {fd_.get(), POLLIN, 0};
    if (poll(&pf, 1, ms) <= 0) return "";
    char buf[512];
    ssize_t n = recv(fd_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  tk::Fd fd_;
  std::string name_;
};

struct Program {
  const char *name;
  const char *bin;
};
constexpr Program PROGRAMS[] = {{"tarnel", TARNEL_BIN}, {"radidez", RADIDEZ_BIN}};

// The program under NOTIFY_SOCKET, listening on `port`, its links toward
// `to` (a listener that never answers keeps a serving child waiting).
std::vector<std::string> command(const Program &p, const std::string &notify,
                                 const std::string &keyfile, int port, int to,
                                 const std::string &mode = "-F") {
  return {"/usr/bin/env", "NOTIFY_SOCKET=" + notify, p.bin, mode, "-s", "-k", keyfile,
          "-t", "127.0.0.1:" + std::to_string(to), "-p", std::to_string(port)};
}

// Waits up to `secs` for a process that is not a child of the test's own
// but adopted by it (subreaper); its status as tk::Outcome::status, or -1.
int reap_adopted(pid_t pid, int secs) {
  for (int i = 0; i < secs * 100; i++) {
    int st;
    if (waitpid(pid, &st, WNOHANG) == pid)
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    usleep(10000);
  }
  return -1;
}

TEST(Notify, ReadyOnceListeningSilentOnFailureStoppingOnSigterm) {
  for (const Program &p : PROGRAMS) {
    for (bool abstract : {false, true}) {
      SCOPED_TRACE(std::string(p.name) + (abstract ? " abstract socket" : " socket path"));
      tk::TempDir dir;
      std::string keyfile = dir.file("key", tk::pattern(16, 3));
      int hold_port = 0;
      tk::Fd hold = tk::listen_local(&hold_port);
      tk::Port kept;  // the programs bind it themselves: READY follows their listen(2)
      int port = kept.port();
      Sink sink(dir, abstract, "notify");
      tk::Proc first(command(p, sink.name(), keyfile, port, hold_port));

      ASSERT_EQ(sink.next(30000), "READY=1\n") << first.collect();
      // The port accepts at once: READY came after listen(2).
      tk::Fd app = tk::connect_local(port);
      ASSERT_TRUE(app) << "refused right after READY: " << strerror(errno);

      // A serving child of tarnel inherits the handler but is not the
      // listener: its SIGTERM says nothing. (radidez serves its links in
      // its own process.)
      if (std::string(p.name) == "tarnel") {
        std::vector<pid_t> kids;
        for (int i = 0; i < 1000 && kids.empty(); i++, usleep(10000))
          kids = tk::children_of(first.pid());
        ASSERT_EQ(kids.size(), 1u);
        kill(kids[0], SIGTERM);
        EXPECT_TRUE(tk::wait_gone(kids[0]));
        EXPECT_EQ(sink.next(300), "");
      }

      // A second instance on the busy port fails and never says READY.
      Sink busy_sink(dir, abstract, "busy");
      tk::Proc second(command(p, busy_sink.name(), keyfile, port, hold_port));
      EXPECT_EQ(second.wait(30), 1);
      EXPECT_EQ(busy_sink.next(200), "");

      first.signal(SIGTERM);
      EXPECT_EQ(sink.next(10000), "STOPPING=1\n");
      EXPECT_EQ(first.wait(30), 1);
      EXPECT_EQ(sink.next(100), "");
    }
  }
}

TEST(Notify, SigtermAsSoonAsReadyArrivesStillGetsStopping) {
  // The stop notice is armed before READY leaves: a manager that stops the
  // service the moment it is ready still hears STOPPING=1.
  constexpr int RUNS = 20;
  for (const Program &p : PROGRAMS) {
    SCOPED_TRACE(p.name);
    tk::TempDir dir;
    std::string keyfile = dir.file("key", tk::pattern(16, 3));
    int lost = 0, bad_status = 0;
    for (int i = 0; i < RUNS; i++) {
      Sink sink(dir, false, "notify" + std::to_string(i));
      tk::Port kept;
      tk::Proc proc(command(p, sink.name(), keyfile, kept.port(), tk::free_port()));
      ASSERT_EQ(sink.next(30000), "READY=1\n") << proc.collect();
      proc.signal(SIGTERM);
      // The notice is sent before the program ends: once it has ended, the
      // notice is queued at the sink or was never sent.
      if (proc.wait(30) != 1) bad_status++;
      if (sink.next(1000) != "STOPPING=1\n") lost++;
    }
    EXPECT_EQ(lost, 0) << "of " << RUNS << " runs";
    EXPECT_EQ(bad_status, 0) << "of " << RUNS << " runs";
  }
}

TEST(Notify, DaemonChildSaysReadyWithItsOwnPid) {
  // The daemon is adopted by the test, which then sees its status.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const Program &p : PROGRAMS) {
    SCOPED_TRACE(p.name);
    tk::TempDir dir;
    std::string keyfile = dir.file("key", tk::pattern(16, 4));
    tk::Port kept;
    int port = kept.port();
    Sink sink(dir, false, "notify");
    tk::Proc parent(command(p, sink.name(), keyfile, port, tk::free_port(), "-f"));
    EXPECT_EQ(parent.wait(30), 0);  // returns once the daemon listens

    std::string ready = sink.next(5000);
    const std::string head = "READY=1\nMAINPID=";
    ASSERT_EQ(ready.rfind(head, 0), 0u) << ready;
    ASSERT_EQ(ready.back(), '\n') << ready;
    pid_t daemon = static_cast<pid_t>(std::stol(ready.substr(head.size())));
    EXPECT_NE(daemon, parent.pid());
    EXPECT_TRUE(tk::connect_local(port));

    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    EXPECT_EQ(sink.next(10000), "STOPPING=1\n");
    EXPECT_EQ(reap_adopted(daemon, 30), 1);
  }
}

// NAME=value lines of an environment file, as the service manager reads
// them (no quotes in ours).
std::map<std::string, std::string> settings(const std::string &path) {
  std::map<std::string, std::string> vars;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return vars;
}

// The unit's ExecStart words, expanded as the service manager does: "$NAME"
// alone as a word gives the value split at white space, "${NAME}" gives
// exactly one word. The program becomes `bin`.
std::vector<std::string> execstart(const std::string &unit,
                                   const std::map<std::string, std::string> &vars,
                                   const std::string &bin) {
  std::ifstream f(unit);
  std::string line;
  while (std::getline(f, line) && line.rfind("ExecStart=", 0) != 0) {
  }
  std::istringstream words(line.substr(strlen("ExecStart=")));
  std::vector<std::string> argv;
  std::string w;
  auto value = [&](const std::string &name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
  while (words >> w) {
    if (argv.empty()) {
      argv.push_back(bin);
    } else if (w[0] == '$' && w[1] != '{') {
      std::istringstream split(value(w.substr(1)));
      for (std::string part; split >> part;) argv.push_back(part);
    } else {
      for (size_t at; (at = w.find("${")) != std::string::npos;) {
        size_t end = w.find('}', at);
        w.replace(at, end - at + 1, value(w.substr(at + 2, end - at - 2)));
      }
      argv.push_back(w);
    }
  }
  return argv;
}

// radidez in front of an echo target and tarnel in front of it, with the
// test's notify socket and `flags`; true once both listen and READY came.
struct Served {
  tk::TempDir dir;
  Sink sink{dir, false, "notify"};
  tk::Target target{tk::echo};
  tk::Tunnel t;
  bool start(const std::vector<std::string> &flags) {
    return t.start_server(target.port(), flags, {"/usr/bin/env", "NOTIFY_SOCKET=" + sink.name()}) &&
           t.start_client() && sink.next(10000) == "READY=1\n";
  }
};

double secs_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// True once a connect to the port is refused, within `secs`.
bool refused_within(int port, double secs) {
  auto start = std::chrono::steady_clock::now();
  while (secs_since(start) < secs) {
    if (!tk::connect_local(port) && errno == ECONNREFUSED) return true;
    usleep(20000);
  }
  return false;
}

TEST(GracefulStop, SigquitRefusesNewLinksAndLetsThoseInFlightFinish) {
  Served s;
  ASSERT_TRUE(s.start({"-v", "-w", "2"}));
  tk::Fd app = s.t.app();
  ASSERT_TRUE(tk::write_all(app.get(), "before"));
  ASSERT_EQ(tk::read_n(app.get(), 6), "before");
  s.t.server->signal(SIGQUIT);
  EXPECT_EQ(s.sink.next(5000), "STOPPING=1\n");
  EXPECT_TRUE(refused_within(s.t.sport, 5.0));
  // The link goes on: 4 MiB there and back, intact.
  const std::string data = tk::pattern(4 << 20, 9);
  std::thread writer([&] { tk::write_all(app.get(), data); });
  std::string back = tk::read_n(app.get(), data.size());
  writer.join();
  EXPECT_TRUE(back == data) << back.size() << " of " << data.size() << " bytes came back";
  EXPECT_TRUE(s.t.server->running());
  // Its end is the server's.
  auto start = std::chrono::steady_clock::now();
  app.reset();
  EXPECT_EQ(s.t.server->wait(10), 0);
  EXPECT_LT(secs_since(start), 5.0);
  EXPECT_NE(s.t.server->out().find("SIGQUIT: no new connections; the links in flight have 30 "
                                   "seconds to finish.\n"),
            std::string::npos)
      << s.t.server->out();
  EXPECT_NE(s.t.server->out().find("Every link has ended; exiting.\n"), std::string::npos)
      << s.t.server->out();
}

// The connections each of radidez's two event loops accepted, from its
// metrics port.
std::pair<long, long> accepted_per_loop(int mport) {
  tk::Fd s = tk::connect_local(mport);
  if (!s) return {-1, -1};
  tk::set_timeouts(s.get(), 20);
  if (!tk::write_all(s.get(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")) return {-1, -1};
  std::string text = tk::read_to_end(s.get()).bytes;
  auto value = [&](const char *worker) {
    std::string name = "radidez_worker_connections_total{worker=\"" + std::string(worker) + "\"} ";
    size_t at = text.find("\n" + name);
    return at == std::string::npos ? -1L : std::stol(text.substr(at + 1 + name.size()));
  };
  return {value("0"), value("1")};
}

// Opens links four at a time until both event loops hold some (a loop
// busy with one connection leaves the next to the other), at most 64.
std::vector<tk::Fd> links_on_both_loops(tk::Tunnel &t, int mport) {
  std::vector<tk::Fd> links;
  while (links.size() < 64) {
    std::vector<tk::Fd> batch(4);
    std::vector<std::thread> openers;
    for (auto &b : batch)
      openers.emplace_back([&] {
        std::vector<tk::Fd> one = tk::open_links(t, 1);
        if (!one.empty()) b = std::move(one[0]);
      });
    for (auto &o : openers) o.join();
    for (auto &b : batch)
      if (b) links.push_back(std::move(b));
    auto [first, second] = accepted_per_loop(mport);
    if (first > 0 && second > 0) break;
  }
  return links;
}

TEST(GracefulStop, SigquitResetsTheLinksStillOpenAtTheLimit) {
  // No link left, three on one loop, and links on both loops: one warning
  // counts every link reset.
  enum { NONE, THREE, BOTH } cases[] = {NONE, THREE, BOTH};
  for (auto c : cases) {
    SCOPED_TRACE(c == NONE ? "no link" : c == THREE ? "3 links" : "links on both loops");
    Served s;
    tk::Port mkept;  // radidez binds -M's port itself
    ASSERT_TRUE(s.start({"-g", "2", "-w", "2", "-M", "127.0.0.1:" + std::to_string(mkept.port())}));
    ASSERT_TRUE(tk::wait_listening(mkept.port(), 30));
    std::vector<tk::Fd> apps = c == BOTH ? links_on_both_loops(s.t, mkept.port())
                                         : tk::open_links(s.t, c == THREE ? 3 : 0);
    if (c == BOTH) {
      auto [first, second] = accepted_per_loop(mkept.port());
      ASSERT_TRUE(first > 0 && second > 0) << first << " and " << second << " links";
      ASSERT_EQ(first + second, static_cast<long>(apps.size()));
    } else {
      ASSERT_EQ(apps.size(), c == THREE ? 3u : 0u);
    }
    const double min_secs = apps.empty() ? 0.0 : 1.8, max_secs = apps.empty() ? 1.5 : 6.0;
    auto start = std::chrono::steady_clock::now();
    s.t.server->signal(SIGQUIT);
    // The links stay idle and open: each is ended by the server at the
    // limit, and the server with them.
    for (auto &a : apps) {
      EXPECT_EQ(tk::read_all(a.get()), "");
      double secs = secs_since(start);
      EXPECT_GE(secs, min_secs);
      EXPECT_LT(secs, max_secs);
    }
    EXPECT_EQ(s.t.server->wait(10), 0);
    double secs = secs_since(start);
    EXPECT_GE(secs, min_secs);
    EXPECT_LT(secs, max_secs);
    EXPECT_EQ(s.t.server->out(),
              apps.empty() ? ""
                           : "Warning: Stopping: " + std::to_string(apps.size()) +
                                 " links still open after 2 seconds; reset.\n")
        << s.t.server->out();
  }
}

TEST(Notify, UnitCommandLinesRunATunnel) {
  tk::Target target(tk::echo);
  tk::TempDir creds;
  std::string key = creds.file("key", tk::pattern(16, 6));
  chmod(key.c_str(), 0400);
  tk::Port skept, lkept;  // the units' command lines bind them
  int sport = skept.port(), lport = lkept.port();

  struct Service {
    Program program;
    std::string unit, settings, address_var, address, listen;
    int port;
  } services[] = {
      // The server listens where remote clients reach it, the client on
      // loopback only.
      {PROGRAMS[1], "radidez@.service.in", "radidez.default", "TARGET",
       "127.0.0.1:" + std::to_string(target.port()), "0.0.0.0", sport},
      {PROGRAMS[0], "tarnel@.service.in", "tarnel.default", "SERVER",
       "127.0.0.1:" + std::to_string(sport), "127.0.0.1", lport},
  };
  std::vector<std::unique_ptr<tk::Proc>> procs;
  std::vector<std::unique_ptr<Sink>> sinks;
  for (const Service &s : services) {
    SCOPED_TRACE(s.unit);
    auto vars = settings(std::string(DIST_DIR) + "/systemd/" + s.settings);
    EXPECT_EQ(vars["LISTEN"], s.listen);
    ASSERT_EQ(vars.count(s.address_var), 1u);
    ASSERT_EQ(vars.count("PORT"), 1u);
    // The example's addresses and ports, changed to the test's own.
    vars[s.address_var] = s.address;
    vars["PORT"] = std::to_string(s.port);
    vars["CREDENTIALS_DIRECTORY"] = creds.path();  // tarnel's credential
    vars["KEYFILE"] = key;                         // radidez's own file
    std::vector<std::string> argv =
        execstart(std::string(DIST_DIR) + "/systemd/" + s.unit, vars, s.program.bin);
    ASSERT_GT(argv.size(), 1u);

    // -l is left out where the program does not know it yet.
    tk::Proc help({s.program.bin, "-h"});
    help.wait(10);
    if (help.out().find("\n  -l ") == std::string::npos) {
      for (auto at = argv.begin() + 1; at + 1 < argv.end(); ++at)
        if (*at == "-l") at = argv.erase(at, at + 2) - 1;
    }
    sinks.push_back(std::make_unique<Sink>(creds, false, std::string(s.program.name) + ".notify"));
    argv.insert(argv.begin(), {"/usr/bin/env", "NOTIFY_SOCKET=" + sinks.back()->name()});
    procs.push_back(std::make_unique<tk::Proc>(argv));
    ASSERT_EQ(sinks.back()->next(30000), "READY=1\n");
  }

  const std::string text = "through the units' tunnel";
  tk::Fd app = tk::connect_local(lport);
  ASSERT_TRUE(app);
  tk::set_timeouts(app.get(), 20);
  EXPECT_TRUE(tk::write_all(app.get(), text));
  EXPECT_EQ(tk::read_n(app.get(), text.size()), text);
  app.reset();

  for (size_t i = 0; i < procs.size(); i++) {
    procs[i]->signal(SIGTERM);
    EXPECT_EQ(sinks[i]->next(10000), "STOPPING=1\n");
    EXPECT_EQ(procs[i]->wait(30), 1);
  }
}

}  // namespace
