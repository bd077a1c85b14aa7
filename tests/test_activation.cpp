// SPDX-License-Identifier: BSD-2-Clause
// Socket activation: both programs serve on a listening socket that a
// service manager opened and handed over as descriptor 3 (here
// systemd-socket-activate, the manager's own test tool), in place of
// binding their own; connections opened while a program restarts wait in
// the socket's queue and are all served by the next start; sockets that
// cannot be served are refused with a clear error.
#include <gtest/gtest.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "testkit.h"

namespace {

constexpr const char *ACTIVATE = "/usr/bin/systemd-socket-activate";
constexpr const char *BASH = "/bin/bash";

#define NEED_ACTIVATE()                                                                        \
  do {                                                                                         \
    if (access(ACTIVATE, X_OK) != 0 || access(BASH, X_OK) != 0)                               \
      GTEST_SKIP() << ACTIVATE << " (package systemd) or " << BASH << " missing";              \
  } while (0)

// Runs under systemd-socket-activate, which holds the listening socket as
// descriptor 3 as a service manager does, and plays the manager's restart:
// runs the program with LISTEN_PID set to the program's own pid (written to
// $1 first), and after each end waits for a word on the fifo $2: "again"
// starts it anew on the same socket, anything else ends.
constexpr const char *RESTARTER = R"(pidfile=$1 go=$2; shift 2
while :; do
  (echo $BASHPID > "$pidfile.new" && mv "$pidfile.new" "$pidfile" && export LISTEN_PID=$BASHPID && exec "$@")
  read -r word < "$go" && [ "$word" = again ] || exit 0
done)";

pid_t read_pid(const std::string &file) {
  std::ifstream f(file);
  long pid = 0;
  f >> pid;
  return static_cast<pid_t>(pid);
}

// Waits up to `secs` for the pid in `file` to be set and differ from `old`.
pid_t wait_pid(const std::string &file, pid_t old, int secs = 20) {
  for (int i = 0; i < secs * 100; i++) {
    pid_t p = read_pid(file);
    if (p > 0 && p != old) return p;
    usleep(10000);
  }
  return 0;
}

// A process that is not the test's child (the restarter reaps it).
bool wait_ended(pid_t pid, int secs = 20) {
  for (int i = 0; i < secs * 100; i++) {
    if (kill(pid, 0) < 0 && errno == ESRCH) return true;
    usleep(10000);
  }
  return false;
}

// Writes one word to the restarter's fifo once it reads there.
bool tell(const std::string &fifo, const std::string &word, int secs = 20) {
  for (int i = 0; i < secs * 100; i++) {
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      std::string line = word + "\n";
      bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      close(fd);
      return ok;
    }
    usleep(10000);
  }
  return false;
}

// The restarter's files, and the program it runs, ended whatever happens.
struct Restarter {
  std::string pidfile, fifo;
  explicit Restarter(const tk::TempDir &dir)
      : pidfile(dir.path() + "/pid"), fifo(dir.path() + "/go") {
    mkfifo(fifo.c_str(), 0600);
  }
  ~Restarter() {
    pid_t p = read_pid(pidfile);
    if (p > 0 && kill(p, SIGKILL) == 0) wait_ended(p);
    tell(fifo, "stop", 2);
  }
  std::vector<std::string> wrapper(int port) const {
    return {ACTIVATE, "-l", "127.0.0.1:" + std::to_string(port), BASH, "-c", RESTARTER,
            "restarter", pidfile, fifo};
  }
};

// Links through the tunnel that each carry one message of their own.
struct Links {
  std::mutex m;
  std::vector<std::pair<tk::Fd, std::string>> open;
  int failed = 0;  // refused or reset at once
  void add(tk::Tunnel &t) {
    tk::Fd s = t.app();
    std::lock_guard<std::mutex> g(m);
    std::string msg = "link " + std::to_string(open.size()) + "\n";
    if (!s || !tk::write_all(s.get(), msg)) {
      failed++;
      return;
    }
    open.emplace_back(std::move(s), msg);
  }
  int served = 0;  // links read back so far
  // How many of the links not read yet come back whole from the echo
  // target; closes them.
  int intact() {
    int n = 0;
    for (auto &[s, msg] : open) n += tk::read_n(s.get(), msg.size()) == msg;
    served += static_cast<int>(open.size());
    open.clear();
    return n;
  }
};

struct Activated {
  const char *name;
  bool server;  // radidez is the activated end, else tarnel
};

class Restart : public testing::TestWithParam<Activated> {};

// The activated program is stopped with SIGTERM while the manager keeps the
// socket; links opened while it is down, and while the next one starts, are
// queued by the kernel and served by the next start: none is refused.
TEST_P(Restart, QueuedConnectionsAreServedByTheNextStart) {
  NEED_ACTIVATE();
  const Activated a = GetParam();
  tk::Target target(tk::echo);
  tk::Tunnel t;
  Restarter r(t.dir);
  // The manager binds the port of the activated program itself.
  if (a.server) {
    t.self_bind = true;
    ASSERT_TRUE(t.start_server(target.port(), {"-v"}, r.wrapper(t.sport)));
    t.self_bind = false;
    ASSERT_TRUE(t.start_client({"-s"}));
  } else {
    ASSERT_TRUE(t.start_server(target.port()));
    t.self_bind = true;
    ASSERT_TRUE(t.start_client({"-v", "-s"}, "", 0, r.wrapper(t.lport)));
  }
  tk::Proc &activated = a.server ? *t.server : *t.client;
  int port = a.server ? t.sport : t.lport;

  // The first connection starts the program (the manager waits for one).
  Links links;
  links.add(t);
  ASSERT_EQ(links.intact(), 1);
  pid_t first = wait_pid(r.pidfile, 0);
  ASSERT_GT(first, 0);

  // Links keep opening from before the stop until after the next start.
  // tarnel hands every connection it accepted to a child before SIGTERM
  // ends it, so links opened across the stop count too; radidez's links
  // still in their handshake end with it (SIGTERM is immediate), so for it
  // they open once it is gone.
  std::atomic<bool> stop{false};
  std::thread opener;
  auto open_meanwhile = [&] {
    opener = std::thread([&] {
      while (!stop) {
        links.add(t);
        usleep(20000);
      }
    });
  };
  if (!a.server) open_meanwhile();
  EXPECT_EQ(kill(first, SIGTERM), 0);
  bool ended = wait_ended(first);
  if (a.server) open_meanwhile();
  EXPECT_TRUE(ended);
  for (int i = 0; i < 10; i++) links.add(t);  // while no program runs
  usleep(200000);
  EXPECT_TRUE(tell(r.fifo, "again"));
  pid_t second = wait_pid(r.pidfile, first);
  EXPECT_GT(second, 0);
  usleep(300000);
  stop = true;
  opener.join();

  EXPECT_EQ(links.failed, 0);
  int opened = static_cast<int>(links.open.size());
  EXPECT_GE(opened, 12);
  EXPECT_EQ(links.intact(), opened);
  activated.pump(500);
  std::string line =
      "Listening on the socket from the service manager: 127.0.0.1 port " + std::to_string(port);
  EXPECT_EQ(tk::occurrences(activated.out(), line), 2u) << activated.out();
  EXPECT_EQ(tk::occurrences(activated.out(), "Making socket for port"), 0u) << activated.out();
}

INSTANTIATE_TEST_SUITE_P(Both, Restart,
                         testing::Values(Activated{"radidez", true}, Activated{"tarnel", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Without -p, and given two sockets: the first is served and the other
// closed at once, with a warning.
TEST(Activation, ServesTheFirstOfTwoSocketsWithoutPort) {
  NEED_ACTIVATE();
  tk::Target target(tk::echo);
  tk::Tunnel t;
  tk::Port kept;
  int other = kept.port();
  t.server = std::make_unique<tk::Proc>(std::vector<std::string>{
      ACTIVATE, "-l", "127.0.0.1:" + std::to_string(t.sport), "-l",
      "127.0.0.1:" + std::to_string(other), RADIDEZ_BIN, "-k", t.keyfile, "-t",
      "127.0.0.1:" + std::to_string(target.port())});
  ASSERT_TRUE(t.sreserved.bound(*t.server, "systemd-socket-activate"));
  ASSERT_TRUE(t.start_client({"-s"}));
  std::vector<tk::Fd> links = tk::open_links(t, 3);
  EXPECT_EQ(tk::echo_through(links, 100000), 3);
  EXPECT_TRUE(t.server->waitfor(
      "Warning: The service manager passed 2 sockets; only the first (descriptor 3) is served.\n"));
  EXPECT_FALSE(tk::connect_local(other)) << "the second socket is still open";
  EXPECT_TRUE(t.server->running());
}

// What cannot be served is refused before anything starts: descriptor 3
// not a listening TCP socket; and a LISTEN_PID of another process means
// nothing was passed, so -p is needed again.
TEST(Activation, UnusableSocketsAreRefused) {
  NEED_ACTIVATE();
  tk::TempDir dir;
  std::string key = dir.file("key", tk::pattern(16, 3));
  int port = 0;
  tk::Fd peer = tk::listen_local(&port);
  const std::string bad = "Error: The socket passed by the service manager (descriptor 3) is not "
                          "a listening TCP socket.\n";
  struct Case {
    const char *what, *setup, *expect;
  };
  const std::string tcp = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port);
  const Case cases[] = {
      {"a file", "exec 3</dev/null; export LISTEN_FDS=1 LISTEN_PID=$$", bad.c_str()},
      {"a connected socket", "", bad.c_str()},
      {"another process's", "exec 3</dev/null; export LISTEN_FDS=1 LISTEN_PID=1",
       "Error: A local port number must be specified.\n"},
      {"no count", "exec 3</dev/null; export LISTEN_FDS=0 LISTEN_PID=$$",
       "Error: A local port number must be specified.\n"},
  };
  for (const char *bin : {TARNEL_BIN, RADIDEZ_BIN}) {
    for (const Case &c : cases) {
      std::string setup = c.setup[0] ? c.setup : tcp + "; export LISTEN_FDS=1 LISTEN_PID=$$";
      tk::Proc p({BASH, "-c", setup + "; exec \"$@\"", "sh", bin, "-F", "-k", key, "-t",
                  "127.0.0.1:" + std::to_string(port)});
      EXPECT_EQ(p.wait(30), 1) << bin << ", " << c.what;
      EXPECT_EQ(p.out().substr(0, strlen(c.expect)), c.expect) << bin << ", " << c.what;
    }
  }
}

}  // namespace
