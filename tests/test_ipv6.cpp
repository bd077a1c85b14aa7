// SPDX-License-Identifier: BSD-2-Clause
// Listening addresses (-l) and IPv6 with the real binaries: which local
// addresses are served, which peers are reported, a tunnel over IPv6 on both
// hops, the order in which a name's addresses are tried and the time limit
// over all of them, and the failures of a listening address.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "testkit.h"

namespace {

using namespace std::chrono_literals;
const std::string HELLO1("You still there?\0", 17);
const std::string HELLO2("Yup, I am still here.\0", 22);
const std::string NOT_LOCAL =
    "Error: crlink(): attempt to connect from address other than 127.0.0.1 (TODO: implement "
    "hosts.deny/allow\n";

bool have_ip6_loopback() {
  tk::Fd s(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  return s && bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

// Whether an IPv6 socket bound to :: also takes IPv4 peers.
bool dual_stack() {
  std::ifstream f("/proc/sys/net/ipv6/bindv6only");
  int v = 1;
  f >> v;
  return v == 0;
}

// A numeric address of either family with a port.
bool sockaddr_of(const std::string &addr, int port, sockaddr_storage *sa, socklen_t *len) {
  struct addrinfo hints{}, *found = nullptr;
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(addr.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  memcpy(sa, found->ai_addr, found->ai_addrlen);
  *len = found->ai_addrlen;
  freeaddrinfo(found);
  return true;
}

// A listener on a numeric address; *port 0 picks one, which is stored back.
tk::Fd listen_on(const std::string &addr, int *port, int backlog = 16) {
  sockaddr_storage sa;
  socklen_t len;
  if (!sockaddr_of(addr, *port, &sa, &len)) return tk::Fd();
  tk::Fd s(socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  if (sa.ss_family == AF_INET6) setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(s.get(), reinterpret_cast<sockaddr *>(&sa), len) < 0) return tk::Fd();
  listen(s.get(), backlog);
  getsockname(s.get(), reinterpret_cast<sockaddr *>(&sa), &len);
  *port = ntohs(sa.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&sa)->sin_port
                                        : reinterpret_cast<sockaddr_in6 *>(&sa)->sin6_port);
  return s;
}

// A connection to addr:port, from the address `from` when given, reads and
// writes bounded; *err gets errno on failure.
tk::Fd connect_to(const std::string &addr, int port, int *err = nullptr,
                  const std::string &from = "") {
  sockaddr_storage sa, src;
  socklen_t len, srclen;
  if (!sockaddr_of(addr, port, &sa, &len)) return tk::Fd();
  tk::Fd s(socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!from.empty() && (!sockaddr_of(from, 0, &src, &srclen) ||
                        bind(s.get(), reinterpret_cast<sockaddr *>(&src), srclen) < 0))
    return tk::Fd();
  if (connect(s.get(), reinterpret_cast<sockaddr *>(&sa), len) < 0) {
    if (err) *err = errno;
    return tk::Fd();
  }
  tk::set_timeouts(s.get(), 30);
  return s;
}

// True once something listens on the port over IPv6.

bool readable(int fd, int ms) {
  struct pollfd pf = {fd, POLLIN, 0};
  return poll(&pf, 1, ms) == 1;
}

// Runs the command inside a mount namespace of its own whose /etc/hosts is
// `hosts`: names resolve as the test says, for this command only.
std::vector<std::string> with_hosts(const std::string &hosts, std::vector<std::string> argv) {
  std::vector<std::string> w = tk::with_files({{hosts, "/etc/hosts"}});
  w.insert(w.end(), argv.begin(), argv.end());
  return w;
}
bool can_replace_hosts() {
  tk::TempDir dir;
  tk::Proc p(with_hosts(dir.file("hosts", "127.0.0.1 localhost\n"), {"/bin/true"}));
  return p.wait(10) == 0;
}

// tarnel -S in front of a test peer on 127.0.0.1 that plays the server.
struct Client {
  tk::TempDir dir;
  std::string key = tk::pattern(16, 3);
  std::string keyfile = dir.file("key", key);
  int peer_port = 0;
  tk::Fd peer = tk::listen_local(&peer_port);
  tk::Port kept;  // tarnel binds it itself: these tests check -l
  int lport = kept.port();
  std::unique_ptr<tk::Proc> proc;

  // Starts tarnel with the flags; true once it listens (over IPv6 when the
  // -l address has a colon).
  bool start(const std::vector<std::string> &flags, const std::string &server = "",
             const std::string &hosts = "") {
    std::vector<std::string> argv = {TARNEL_BIN, "-S"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    std::string to = server.empty() ? "127.0.0.1:" + std::to_string(peer_port) : server;
    for (const auto &a : {std::string("-k"), keyfile, std::string("-t"), to, std::string("-p"),
                          std::to_string(lport)})
      argv.push_back(a);
    proc = std::make_unique<tk::Proc>(hosts.empty() ? argv : with_hosts(hosts, argv));
    bool v6 = false;
    for (size_t i = 0; i + 1 < flags.size(); i++)
      if (flags[i] == "-l") v6 = flags[i + 1].find(':') != std::string::npos;
    return kept.bound(*proc, "tarnel", 60, v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  }
};

// Plays the server on an accepted connection, carries one message up and
// ends the link from the application's side: true when all of it arrived.
bool one_link(tk::Fd &app, int lfd, const std::string &key) {
  tk::Channel ch;
  std::string answer, got;
  if (!tk::serve_handshake(lfd, key, &ch, HELLO1, &answer) || answer != HELLO2) return false;
  if (!tk::write_all(app.get(), "ping") || ch.recv(&got) != 0 || got != "ping") return false;
  app.reset();
  return ch.recv(&got) == 1;  // the end-of-link marker
}

struct ListenCase {
  std::vector<std::string> flags;
  std::string refused;  // a local address that must not reach tarnel, if any
  std::string client;   // the address the application connects to
  std::string from;     // and its own address, when not the system's choice
  std::string out;      // all that tarnel prints
};

void run_listen_cases(const std::vector<ListenCase> &cases) {
  for (const auto &c : cases) {
    std::string shown;
    for (const auto &f : c.flags) shown += f + " ";
    SCOPED_TRACE(shown + "client " + c.client + " from " + c.from);
    Client t;
    ASSERT_TRUE(t.start(c.flags));
    // Without an IPv6 loopback no IPv6 connect can be refused by a listener.
    bool v6 = c.refused.find(':') != std::string::npos;
    if (!c.refused.empty() && (!v6 || have_ip6_loopback())) {
      int err = 0;
      EXPECT_FALSE(connect_to(c.refused, t.lport, &err));
      EXPECT_EQ(err, ECONNREFUSED) << strerror(err);
    }
    tk::Fd app = connect_to(c.client, t.lport, nullptr, c.from);
    ASSERT_TRUE(app);
    EXPECT_TRUE(one_link(app, t.peer.get(), t.key));
    EXPECT_EQ(t.proc->wait(), 1);
    EXPECT_EQ(t.proc->out(), c.out);
  }
}

TEST(Listen, OnlyOnTheGivenIpv4Address) {
  run_listen_cases({
      // Without -l: every IPv4 address and no IPv6 one; a peer at 127.0.0.2
      // is served and reported.
      {{}, "::1", "127.0.0.2", "127.0.0.2", NOT_LOCAL},
      {{}, "::1", "127.0.0.1", "", ""},
      {{"-l", "127.0.0.1"}, "127.0.0.2", "127.0.0.1", "", ""},
      {{"-l", "127.0.0.1"}, "127.0.0.2", "127.0.0.1", "127.0.0.2", NOT_LOCAL},
      // The system's source address for 127.0.0.2 is 127.0.0.1.
      {{"-l127.0.0.2"}, "127.0.0.1", "127.0.0.2", "", ""},
  });
}

TEST(Listen, OnlyOnTheGivenIpv6Address) {
  if (!have_ip6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
  std::vector<ListenCase> cases = {
      {{"-l", "::1"}, "127.0.0.1", "::1", "", ""},
      {{"-l", "[::1]"}, "127.0.0.1", "::1", "", ""},
  };
  // On a dual-stack "::" an IPv4 peer arrives as ::ffff:a.b.c.d and is
  // judged as the IPv4 address it is.
  if (dual_stack()) {
    cases.push_back({{"-l", "::"}, "", "::1", "", ""});
    cases.push_back({{"-l", "::"}, "", "127.0.0.1", "", ""});
    cases.push_back({{"-l", "::"}, "", "127.0.0.2", "127.0.0.2", NOT_LOCAL});
  }
  run_listen_cases(cases);
}

TEST(Listen, DebugNamesTheAddressAndThePeer) {
  if (!have_ip6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
  Client t;
  ASSERT_TRUE(t.start({"-d", "-l", "::1"}));
  tk::Fd app = connect_to("::1", t.lport);
  ASSERT_TRUE(app);
  EXPECT_TRUE(one_link(app, t.peer.get(), t.key));
  EXPECT_EQ(t.proc->wait(), 1);
  const std::string &out = t.proc->out();
  EXPECT_EQ(out.substr(0, out.find("Debug: crlink(): Starting handshaking.")),
            "Debug: Reading key file.\n"
            "Debug: Setting up signals.\n"
            "Debug: mainsock(): start...\n"
            "Debug: Listen address: ::1 (::1)\n"
            "Debug: Address type: " + std::to_string(AF_INET6) + "\n"
            "Debug: crlink(): starting.  Got connection from ::1.  Connecting to 127.0.0.1:" +
                std::to_string(t.peer_port) + "\n")
      << out;
}

// An echo service on [::1], one connection after the other.
struct Echo6 {
  int port = 0;
  tk::Fd lfd = listen_on("::1", &port);
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::thread th{[this] {
    while (!stop) {
      if (!readable(lfd.get(), 50)) continue;
      tk::Fd s(accept(lfd.get(), nullptr, nullptr));
      if (!s) continue;
      accepted++;
      tk::set_timeouts(s.get(), 30);
      tk::echo(s.get());
    }
  }};
  ~Echo6() {
    stop = true;
    th.join();
  }
};

TEST(Ipv6, TunnelOverIpv6OnBothHops) {
  if (!have_ip6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
  Echo6 target;
  ASSERT_TRUE(target.lfd);
  tk::TempDir dir;
  std::string keyfile = dir.file("key", tk::pattern(16, 4));
  tk::Port skept, lkept;  // both programs bind them on ::1 themselves
  int sport = skept.port(), lport = lkept.port();
  tk::Proc server({RADIDEZ_BIN, "-S", "-v", "-l", "::1", "-k", keyfile, "-t",
                   "[::1]:" + std::to_string(target.port), "-p", std::to_string(sport)});
  ASSERT_TRUE(skept.bound(server, "radidez", 60, "/proc/net/tcp6"));
  tk::Proc client({TARNEL_BIN, "-S", "-l", "::1", "-k", keyfile, "-t",
                   "[::1]:" + std::to_string(sport), "-p", std::to_string(lport)});
  ASSERT_TRUE(lkept.bound(client, "tarnel", 60, "/proc/net/tcp6"));
  tk::Fd app = connect_to("::1", lport);
  ASSERT_TRUE(app);
  const std::string data = tk::pattern(200000, 6);
  std::thread up([&] { tk::write_all(app.get(), data); });
  std::string back = tk::read_n(app.get(), data.size());
  up.join();
  EXPECT_TRUE(back == data) << back.size() << " of " << data.size() << " bytes came back";
  app.reset();
  EXPECT_EQ(client.wait(), 1);
  EXPECT_EQ(client.out(), "");
  EXPECT_EQ(server.wait(), 1);
  // Its lines, and the link's record with the IPv6 client (the duration
  // varies).
  const std::string out = server.out();
  const std::string lines = "Starting radidez\nNot going into daemon mode\nMaking socket for port " +
                            std::to_string(sport) +
                            "\nOpening main socket...\nBinding main sock...\nNot forking.\n"
                            "Connection from ::1.\nStarting select() loop\n"
                            "Link terminated by remote host.\nLink ended: client=::1 duration=";
  const std::string tail = "s client_to_target=200000 target_to_client=200000 end=orderly\n";
  EXPECT_EQ(out.substr(0, lines.size()), lines) << out;
  EXPECT_GE(out.size(), lines.size() + tail.size()) << out;
  EXPECT_EQ(out.substr(out.size() - std::min(out.size(), tail.size())), tail) << out;
  EXPECT_EQ(out.find('\n', lines.size()), out.size() - 1) << out;
  EXPECT_EQ(target.accepted, 1);
}

TEST(Ipv6, NameOfBothFamiliesIsTriedOverIpv4First) {
  if (!have_ip6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
  if (!can_replace_hosts()) GTEST_SKIP() << "no mount namespace for a test /etc/hosts";
  tk::TempDir dir;
  // The IPv6 address comes first in the file, and the resolver prefers it:
  // the order is tarnel's own.
  std::string hosts = dir.file("hosts", "::1 localhost\n127.0.0.1 localhost\n");
  for (bool v4_up : {true, false}) {
    SCOPED_TRACE(v4_up ? "both listen" : "only [::1] listens");
    Client t;
    int port = t.peer_port;
    tk::Fd peer6 = listen_on("::1", &port);
    ASSERT_TRUE(peer6);
    if (!v4_up) t.peer.reset();
    // -l: the listener needs no lookup of this machine's name, which the
    // test's /etc/hosts lacks.
    ASSERT_TRUE(t.start({"-d", "-l", "127.0.0.1"}, "localhost:" + std::to_string(port), hosts));
    tk::Fd app = tk::connect_local(t.lport);
    ASSERT_TRUE(app);
    tk::set_timeouts(app.get(), 30);
    int wanted = v4_up ? t.peer.get() : peer6.get();
    ASSERT_TRUE(readable(wanted, 15000));
    EXPECT_TRUE(one_link(app, wanted, t.key));
    if (v4_up) {
      EXPECT_FALSE(readable(peer6.get(), 0));  // IPv6 was never tried
    }
    EXPECT_EQ(t.proc->wait(), 1);
    const std::string &out = t.proc->out();
    EXPECT_EQ(tk::occurrences(out, "Error: "), 0u) << out;
    EXPECT_EQ(tk::occurrences(out, "Debug: makesockto(): 127.0.0.1: Connection refused; trying "
                                   "the next address.\n"),
              v4_up ? 0u : 1u)
        << out;
  }
}

TEST(Ipv6, ConnectLimitCoversEveryAddressOfAName) {
  if (!can_replace_hosts()) GTEST_SKIP() << "no mount namespace for a test /etc/hosts";
  // Two addresses on one port, each a listener that never accepts and whose
  // queue is full: a connect to either hangs.
  int port = 0;
  tk::Fd l1 = listen_on("127.0.0.1", &port, 0);
  tk::Fd l2 = listen_on("127.0.0.2", &port, 0);
  ASSERT_TRUE(l1 && l2);
  std::vector<tk::Fd> fillers = tk::fill_queue(port, 8, "127.0.0.1");
  for (auto &f : tk::fill_queue(port, 8, "127.0.0.2")) fillers.push_back(std::move(f));
  tk::TempDir dir;
  std::string hosts = dir.file("hosts", "127.0.0.1 slowpair\n127.0.0.2 slowpair\n");
  auto start = std::chrono::steady_clock::now();
  tk::Outcome o = tk::in_child([&] {
    if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
        mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) < 0)
      return 99;
    C_limit.connect_s = 5;  // 10 by default
    return makesockto("slowpair", port) == 0 && timedout == 1 ? 0 : 1;
  });
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Error: makesockto(): Couldn't connect make connection: Interrupted system call\n");
  EXPECT_GE(secs, 4.5);
  EXPECT_LT(secs, 8.5);  // not five seconds for each address
}

TEST(Listen, AddressFailuresEndWithStatusOne) {
  tk::TempDir dir;
  std::string keyfile = dir.file("key", tk::pattern(16, 8));
  const std::string failed = "Error: main(): Couldn't make main socket.\n";
  const struct {
    std::vector<std::string> argv;
    std::string out;
  } cases[] = {
      // A name that does not resolve, looked up in a network namespace of
      // its own so that no query leaves the machine.
      {{"/usr/bin/unshare", "--net", TARNEL_BIN, "-l", "no-such-host.invalid"},
       "Error: Couldn't resolve listen address 'no-such-host.invalid'.\n" + failed},
      {{"/usr/bin/unshare", "--net", RADIDEZ_BIN, "-m", "3", "-l", "no-such-host.invalid"},
       "Error: Couldn't resolve listen address 'no-such-host.invalid'.\n" + failed},
      // An address that is not this machine's.
      {{TARNEL_BIN, "-l", "192.0.2.1"},
       "Error: Couldn't bind(2) to main socket, Cannot assign requested address\n" + failed},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.argv[c.argv.size() - 1]);
    std::vector<std::string> argv = c.argv;
    for (const auto &a : {std::string("-k"), keyfile, std::string("-t"), std::string("127.0.0.1:1"),
                          std::string("-p"), std::to_string(tk::free_port())})
      argv.push_back(a);
    tk::Proc p(argv);
    EXPECT_EQ(p.wait(20), 1);
    EXPECT_EQ(p.out(), c.out);
  }
}

TEST(Listen, WithoutAnAddressOnlyTheClientNeedsItsOwnNameToResolve) {
  // A host whose own name resolves nowhere: a name of its own, looked up
  // only in an empty /etc/hosts.
  tk::TempDir dir;
  std::vector<std::string> nameless =
      tk::with_files({{dir.file("nsswitch.conf", "hosts: files\n"), "/etc/nsswitch.conf"},
                      {dir.file("hosts", ""), "/etc/hosts"}},
                     "nameless-host");
  {
    std::vector<std::string> probe = nameless;
    for (const char *a : {"/bin/sh", "-c", "! getent hosts nameless-host"}) probe.push_back(a);
    if (tk::Proc(probe).wait(10) != 0) GTEST_SKIP() << "no mount and UTS namespaces";
  }
  tk::Target target(tk::echo);
  tk::Tunnel t;
  // tarnel looks its name up before it listens, and cannot start.
  std::vector<std::string> client = nameless;
  for (const auto &a : {std::string(TARNEL_BIN), std::string("-k"), t.keyfile, std::string("-t"),
                        "127.0.0.1:" + std::to_string(t.sport), std::string("-p"),
                        std::to_string(t.lport)})
    client.push_back(a);
  tk::Proc p(client);
  EXPECT_EQ(p.wait(20), 1);
  EXPECT_EQ(p.out(), "Error: Couldn't read host information.\n\nError: main(): Couldn't make main socket.\n");
  // radidez listens on every IPv4 address without the name, and serves.
  t.self_bind = true;
  ASSERT_TRUE(t.start_server(target.port(), {}, nameless));
  t.self_bind = false;
  ASSERT_TRUE(t.start_client());
  tk::Fd app = t.app();
  ASSERT_TRUE(tk::write_all(app.get(), "served"));
  EXPECT_EQ(tk::read_n(app.get(), 6), "served");
  EXPECT_EQ(t.server->out(), "");
}

}  // namespace
