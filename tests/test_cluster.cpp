// SPDX-License-Identifier: BSD-2-Clause
// radidez behind a load balancer, with the real binary and a balancer of
// the test's own: PROXY headers from a trusted address (-P) name the client
// in the log, in whatever pieces they come; connections without a valid
// header, and headers from untrusted addresses, are refused and said so;
// the balancer's health checks (LOCAL) are closed without a word. With a
// Redis of the test's own (-R): an opening that one instance accepted is
// refused by every instance, and an outage of Redis either leaves each
// instance to its own memory or, with -X, refuses new links.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "testkit.h"

namespace {

using namespace std::chrono_literals;

const std::string ANSWER("Yup, I am still here.\0", 22);
const std::string KEY = tk::pattern(16, 5);  // the key of tk::Tunnel
const std::string SIG = tk::unhex("0d0a0d0a000d0a515549540a");

// A version 2 header for a TCP client at addr:port (IPv4 or IPv6), or a
// LOCAL one when addr is null.
std::string v2(const char *addr, unsigned port) {
  std::string h = SIG;
  if (!addr) return h + tk::unhex("20000000");
  unsigned char a[16];
  bool six = inet_pton(AF_INET6, addr, a) == 1;
  if (!six) inet_pton(AF_INET, addr, a);
  size_t alen = six ? 16 : 4;
  std::string body(reinterpret_cast<char *>(a), alen);
  body += body;  // the destination: not looked at
  body += static_cast<char>(port >> 8);
  body += static_cast<char>(port & 0xff);
  body += tk::unhex("2329");
  h += static_cast<char>(0x21);
  h += static_cast<char>(six ? 0x21 : 0x11);
  h += static_cast<char>(0);
  h += static_cast<char>(body.size());
  return h + body;
}

// A connection to radidez from the loopback address `from`.
tk::Fd connect_from(const char *from, int port) {
  tk::Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  if (bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) return tk::Fd();
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) return tk::Fd();
  tk::set_timeouts(s.get(), 15);
  return s;
}

// Sends `pieces` one after the other (each its own segment, a moment
// apart); the last one is held back (MSG_MORE) so that it and the client's
// opening leave together.
bool send_pieces(int fd, const std::vector<std::string> &pieces) {
  for (size_t i = 0; i < pieces.size(); i++) {
    bool last = i + 1 == pieces.size();
    const std::string &p = pieces[i];
    if (send(fd, p.data(), p.size(), MSG_NOSIGNAL | (last ? MSG_MORE : 0)) !=
        static_cast<ssize_t>(p.size()))
      return false;
    if (!last) std::this_thread::sleep_for(30ms);
  }
  return true;
}

// The client's handshake and one echo on a socket whose header is sent.
bool serves(tk::Channel *ch, const std::string &what) {
  std::string hello, back;
  return ch->open(KEY) && ch->recv(&hello) == 0 && tk::is_hello(hello) && ch->send(ANSWER) &&
         ch->send(what) && ch->recv(&back) == 0 && back == what;
}

// True when the socket's peer closes within `secs`, without having sent a
// byte.
bool closed_silently(int fd, int secs) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, secs * 1000) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

TEST(Balancer, TrustedHeadersNameTheClientInWhateverPiecesTheyCome) {
  tk::Target target(tk::echo);
  tk::Tunnel t;
  ASSERT_TRUE(t.start_server(target.port(), {"-v", "-P", "127.0.0.9,127.0.0.1"}));
  std::string hdr4 = v2("192.0.2.7", 4242);
  std::string hdr6 = v2("2001:db8::5", 65535);
  struct Case {
    const char *name;
    std::vector<std::string> pieces;
    const char *logged;
  } cases[] = {
      {"v1 whole", {"PROXY TCP4 198.51.100.3 127.0.0.1 5000 9001\r\n"}, "198.51.100.3"},
      {"v1 in three", {"PROXY TCP4 198.5", "1.100.4 127.0.0.1 50", "00 9001\r\n"}, "198.51.100.4"},
      {"v1 UNKNOWN", {"PROXY UNKNOWN\r\n"}, "127.0.0.1"},
      {"v2 TCP4 whole", {hdr4}, "192.0.2.7"},
      {"v2 TCP6 a byte, the signature, the rest",
       {hdr6.substr(0, 1), hdr6.substr(1, 11), hdr6.substr(12)}, "2001:db8::5"},
      {"v2 cut inside the addresses", {hdr4.substr(0, 20), hdr4.substr(20)}, "192.0.2.7"},
  };
  for (const Case &c : cases) {
    tk::Channel ch;
    ch.sock = connect_from("127.0.0.1", t.sport);
    ASSERT_TRUE(ch.sock) << c.name;
    ASSERT_TRUE(send_pieces(ch.sock.get(), c.pieces)) << c.name;
    EXPECT_TRUE(serves(&ch, c.name)) << c.name;
    EXPECT_TRUE(t.server->waitfor(std::string("Connection from ") + c.logged + ".\n", 10))
        << c.name << "\n"
        << t.server->out();
  }
  // Nothing was refused, and the balancer's own address was logged only
  // for the header that named no client.
  t.server->pump(200);
  EXPECT_EQ(tk::occurrences(t.server->out(), "refused"), 0u) << t.server->out();
  EXPECT_EQ(tk::occurrences(t.server->out(), "Connection from 127.0.0.1."), 1u) << t.server->out();
}

TEST(Balancer, RefusalsAreLoggedAndHealthChecksAreNot) {
  tk::Target target(tk::echo);
  tk::Tunnel t;
  ASSERT_TRUE(t.start_server(target.port(), {"-v", "-P", "127.0.0.1,127.0.0.4"}));
  // A second of health checks, as a balancer sends them: not a line.
  t.server->pump(300);
  size_t before = t.server->out().size();
  auto end = std::chrono::steady_clock::now() + 1s;
  int checks = 0;
  while (std::chrono::steady_clock::now() < end) {
    tk::Fd s = connect_from("127.0.0.1", t.sport);
    ASSERT_TRUE(s);
    ASSERT_TRUE(tk::write_all(s.get(), v2(nullptr, 0)));
    ASSERT_TRUE(closed_silently(s.get(), 10)) << "check " << checks;
    checks++;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(checks, 10);
  t.server->pump(300);
  EXPECT_EQ(t.server->out().substr(before), "");

  // Refusals: the first three of each trusted balancer in full (the log
  // limiter's share of one address), the rest counted.
  struct Case {
    const char *name, *from;
    std::string bytes;  // empty: the client's opening comes first
    bool close_after;   // the connection ends after the bytes
    const char *line;   // null: counted, not told
  } cases[] = {
      {"no header", "127.0.0.1", "", false,
       "127.0.0.1: no PROXY header from a trusted balancer (-P); refused.\n"},
      {"malformed v1", "127.0.0.1", "PROXY TCP4 1.2.3.4\r\n", false,
       "127.0.0.1: invalid PROXY header from a trusted balancer (-P); refused.\n"},
      {"closed inside", "127.0.0.1", "PROXY TCP4 1.2.3", true,
       "127.0.0.1: connection closed inside the PROXY header from a trusted balancer (-P); "
       "refused.\n"},
      {"v1 from an untrusted address", "127.0.0.2", "PROXY TCP4 192.0.2.7 127.0.0.1 1 2\r\n", false,
       "127.0.0.2: PROXY header from an address not trusted (-P); refused.\n"},
      {"v2 from an untrusted address", "127.0.0.3", v2("192.0.2.7", 1), false,
       "127.0.0.3: PROXY header from an address not trusted (-P); refused.\n"},
      {"v2 over the size limit", "127.0.0.4", SIG + tk::unhex("21110800"), false,
       "127.0.0.4: invalid PROXY header from a trusted balancer (-P); refused.\n"},
      {"closed before", "127.0.0.4", "", true,
       "127.0.0.4: no PROXY header from a trusted balancer (-P); refused.\n"},
      {"a fourth from one balancer", "127.0.0.1", "", false, nullptr},
  };
  for (const Case &c : cases) {
    tk::Fd s = connect_from(c.from, t.sport);
    ASSERT_TRUE(s) << c.name;
    if (c.bytes.empty() && !c.close_after) {
      ASSERT_TRUE(tk::write_all(s.get(), tk::pattern(8, 3))) << c.name;
    } else if (!c.bytes.empty()) {
      ASSERT_TRUE(tk::write_all(s.get(), c.bytes)) << c.name;
    }
    if (c.close_after) shutdown(s.get(), SHUT_WR);
    // A trusted connection gets nothing before its header; an untrusted
    // one gets the opening (the first message waits for a valid opening
    // of the client's), then the end.
    bool trusted = std::string(c.from) == "127.0.0.1" || std::string(c.from) == "127.0.0.4";
    std::string got = tk::read_all(s.get());
    EXPECT_EQ(got.size(), trusted ? 0u : 8u) << c.name;
    if (c.line) {
      EXPECT_TRUE(t.server->waitfor(std::string("Error: srlink(): ") + c.line, 10))
          << c.name << "\n"
          << t.server->out();
    }
    // At most four lines of a kind a second in all.
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(t.server->waitfor(
      "Warning: ... and 1 more connections from a trusted balancer were refused for their PROXY "
      "header in the last second.\n", 10))
      << t.server->out();
  EXPECT_EQ(tk::occurrences(t.server->out(), "127.0.0.1: no PROXY header"), 1u) << t.server->out();
  // An untrusted client without a header is served as ever.
  tk::Channel ch;
  ch.sock = connect_from("127.0.0.2", t.sport);
  EXPECT_TRUE(serves(&ch, "direct"));
  EXPECT_TRUE(t.server->waitfor("Connection from 127.0.0.2.\n", 10)) << t.server->out();
}

TEST(Balancer, AHeaderThatStopsHalfWayIsRefusedAtTheHandshakeLimit) {
  tk::ScopedEnv limit("TARNEL_HANDSHAKE_SECONDS", "2");
  tk::Target target(tk::echo);
  tk::Tunnel t;
  ASSERT_TRUE(t.start_server(target.port(), {"-P", "127.0.0.1"}));
  tk::Fd s = connect_from("127.0.0.1", t.sport);
  ASSERT_TRUE(tk::write_all(s.get(), v2("192.0.2.7", 1).substr(0, 20)));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(tk::read_all(s.get()), "");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(secs, 1.5);
  EXPECT_LT(secs, 8.0);
  EXPECT_TRUE(t.server->waitfor(
      "Error: srlink(): 127.0.0.1: no PROXY header within 2 seconds from a trusted balancer (-P); "
      "refused.\n"));
}

TEST(Balancer, CommandLineErrors) {
  tk::TempDir dir;
  std::string key = dir.file("key", KEY);
  struct Case {
    std::vector<std::string> args;
    const char *line;
  } cases[] = {
      {{"-P", "127.0.0.1,balancer"},
       "Error: -P needs numeric IPv4 or IPv6 addresses separated by commas, not 'balancer'.\n"},
      {{"-P", ""}, "Error: -P needs numeric IPv4 or IPv6 addresses separated by commas, not ''.\n"},
      {{"-S", "-P", "127.0.0.1"}, "Error: -P and -R need the event loops; they do not work with -S.\n"},
      {{"-S", "-R", "127.0.0.1:6379"},
       "Error: -P and -R need the event loops; they do not work with -S.\n"},
      {{"-X"}, "Error: -E and -X need -R.\n"},
      {{"-E", "60"}, "Error: -E and -X need -R.\n"},
      {{"-R", "127.0.0.1:6379", "-E", "0"}, "Error: -E needs a number from 1 to 315360000, not '0'.\n"},
      {{"-R", "127.0.0.1"}, "Error: -R needs host:port or the path of a Unix socket, not '127.0.0.1'.\n"},
      {{"-R", "127.0.0.1:0"}, "Error: -R needs host:port or the path of a Unix socket, not '127.0.0.1:0'.\n"},
      {{"-R", "no-such-host.invalid:6379"}, "Error: -R: couldn't resolve 'no-such-host.invalid'.\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv = {RADIDEZ_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string port = std::to_string(tk::free_port());
    for (const std::string &a : {std::string("-k"), key, std::string("-t"),
                                 std::string("127.0.0.1:9"), std::string("-p"), port})
      argv.push_back(a);
    tk::Proc p(argv);
    EXPECT_EQ(p.wait(), 1) << c.line;
    EXPECT_EQ(p.out().rfind(c.line, 0), 0u) << p.out();
  }
}

// A target that counts the bytes that reach it.
struct Counting {
  std::atomic<size_t> bytes{0};
  tk::Target target{[this](int s) {
    char buf[4096];
    for (ssize_t n; (n = read(s, buf, sizeof buf)) > 0;) bytes += static_cast<size_t>(n);
  }};
};

// Plays `bytes` to radidez at `port` and reads until it closes.
std::string play(int port, const std::string &bytes) {
  tk::Fd s = tk::connect_local(port);
  tk::set_timeouts(s.get(), 15);
  if (!tk::write_all(s.get(), bytes)) return "";
  shutdown(s.get(), SHUT_WR);
  return tk::read_all(s.get());
}

// Waits until `cond` holds, up to `secs`.
bool eventually(const std::function<bool()> &cond, int secs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

#define NEED_REDIS(port, var)                                                    \
  if (tk::installed("redis-server").empty())                                     \
    GTEST_SKIP() << "redis-server is not installed (Debian package redis-server)"; \
  auto var = tk::start_redis(port);                                              \
  ASSERT_TRUE(var) << "redis-server did not start"

TEST(SharedReplayMemory, AnOpeningOneInstanceAcceptedIsRefusedByAll) {
  tk::Port rkept;  // Redis binds it
  int rport = rkept.port();
  NEED_REDIS(rport, redis);
  Counting c;
  std::string r = "127.0.0.1:" + std::to_string(rport);
  tk::Tunnel a, b;
  ASSERT_TRUE(a.start_server(c.target.port(), {"-R", r}));
  ASSERT_TRUE(b.start_server(c.target.port(), {"-R", r, "-E", "60"}));
  const std::string payload = "recorded once";
  // Keyed with tk::Tunnel's key: every instance's.
  std::string link = tk::recorded_link(KEY, payload);
  ASSERT_EQ(link.size(), 8 + 24 + 2 + payload.size());
  play(a.sport, link);
  ASSERT_TRUE(eventually([&] { return c.bytes == payload.size(); }, 10));
  for (int i = 0; i < 5; i++)
    for (tk::Tunnel *t : {&a, &b}) {
      // The opening and the first message, then the end.
      EXPECT_EQ(play(t->sport, link).size(), tk::GREETING);
    }
  // Each instance tells the first three from the address; the log limiter
  // counts the rest in its summary line a second later.
  for (tk::Tunnel *t : {&a, &b})
    EXPECT_TRUE(t->server->waitfor(
        "... and 2 more connections replayed an opening used before in the last second.\n", 10));
  std::string both = a.server->out() + b.server->out();
  EXPECT_EQ(tk::occurrences(both, "127.0.0.1: opening accepted before (a replayed link); refused.\n"), 6u);
  EXPECT_EQ(tk::held_back(both, "connections replayed an opening used before"), 4u);
  EXPECT_EQ(c.bytes.load(), payload.size());
  EXPECT_EQ(c.target.accepted(), 1);
  // A new link passes either instance.
  for (tk::Tunnel *t : {&b, &a}) {
    size_t before = c.bytes;
    play(t->sport, tk::recorded_link(KEY, payload));
    EXPECT_TRUE(eventually([&] { return c.bytes == before + payload.size(); }, 10));
  }
  // Both end as a server ends, their connections to Redis with them.
  for (tk::Tunnel *t : {&a, &b}) {
    t->server->signal(SIGTERM);
    EXPECT_EQ(t->server->wait(), 1) << t->server->out();
  }
}

TEST(SharedReplayMemory, AnOutageLeavesEachInstanceItsOwnMemoryOrRefusesWithX) {
  tk::Port rkept;  // refuses connections until Redis binds it
  int rport = rkept.port();
  if (tk::installed("redis-server").empty())
    GTEST_SKIP() << "redis-server is not installed (Debian package redis-server)";
  std::string r = "127.0.0.1:" + std::to_string(rport);
  tk::Target target(tk::echo);
  tk::Tunnel lenient, strict;
  // One worker each: each worker has a connection of its own, and tells
  // of its own outage.
  ASSERT_TRUE(lenient.start_server(target.port(), {"-w", "1", "-R", r}));
  ASSERT_TRUE(strict.start_server(target.port(), {"-w", "1", "-R", r, "-X"}));
  auto link = [&](tk::Tunnel &t, const std::string &what) {
    tk::Channel ch;
    ch.sock = tk::connect_local(t.sport);
    tk::set_timeouts(ch.sock.get(), 15);
    return serves(&ch, what);
  };
  // Nothing listens where Redis should be.
  EXPECT_TRUE(link(lenient, "served all the same"));
  EXPECT_FALSE(link(strict, "refused"));
  EXPECT_TRUE(lenient.server->waitfor("Warning: Redis at " + r +
                                      " cannot be reached (Connection refused); openings are "
                                      "checked against this server's own memory until it can.\n"));
  EXPECT_TRUE(strict.server->waitfor("Warning: Redis at " + r +
                                     " cannot be reached (Connection refused); refusing new "
                                     "links until it can (-X).\n"));
  EXPECT_TRUE(strict.server->waitfor("127.0.0.1: Redis cannot be reached; refused (-X).\n"));
  // Once Redis is there, within the second between attempts, both serve.
  auto redis = tk::start_redis(rport);
  ASSERT_TRUE(redis);
  for (tk::Tunnel *t : {&lenient, &strict}) {
    EXPECT_TRUE(eventually(
        [&] {
          return link(*t, "back") &&
                 t->server->waitfor("Warning: Redis at " + r + " can be reached again.\n", 0);
        },
        10));
  }
  // A Redis that stops answering (it still accepts connections) costs the
  // links that asked it the limit of one question; after that no link
  // waits, and "reached again" waits for an answer: none comes while it
  // is stopped, through the attempts made every second or two.
  auto timed_link = [&](const std::string &what) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = link(lenient, what);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return ok ? secs : -1.0;
  };
  const std::string again = "Warning: Redis at " + r + " can be reached again.\n";
  size_t agains = tk::occurrences(lenient.server->out(), again);
  redis->signal(SIGSTOP);
  double first = timed_link("after a silence");
  EXPECT_GE(first, 0.8);
  EXPECT_LT(first, 8.0);
  EXPECT_TRUE(lenient.server->waitfor("cannot be reached (no answer in time)"));
  for (int i = 0; i < 8; i++) {
    double secs = timed_link("while it is stopped");
    EXPECT_GE(secs, 0.0) << i;
    EXPECT_LT(secs, 0.9) << i;
    std::this_thread::sleep_for(400ms);
  }
  lenient.server->pump(200);
  EXPECT_EQ(tk::occurrences(lenient.server->out(), again), agains) << lenient.server->out();
  redis->signal(SIGCONT);
  EXPECT_TRUE(eventually(
      [&] {
        lenient.server->pump(50);
        return tk::occurrences(lenient.server->out(), again) == agains + 1;
      },
      10))
      << lenient.server->out();
  // A Redis that answers with errors (here: out of memory) is as good as
  // gone, and said so once.
  auto config = [&](const char *maxmemory) {
    tk::Fd s = tk::connect_local(rport);
    tk::set_timeouts(s.get(), 10);
    std::string v(maxmemory);
    std::string cmd = "*4\r\n$6\r\nCONFIG\r\n$3\r\nSET\r\n$9\r\nmaxmemory\r\n$" +
                      std::to_string(v.size()) + "\r\n" + v + "\r\n";
    return tk::write_all(s.get(), cmd) && tk::read_n(s.get(), 5) == "+OK\r\n";
  };
  ASSERT_TRUE(config("1"));
  EXPECT_TRUE(eventually(
      [&] {
        return link(lenient, "out of memory") &&
               lenient.server->waitfor("Warning: Redis at " + r + " answered: OOM", 0);
      },
      10));
  EXPECT_TRUE(link(lenient, "still out of memory"));
  ASSERT_TRUE(config("0"));
  EXPECT_TRUE(eventually(
      [&] {
        return link(lenient, "memory again") &&
               lenient.server->waitfor("Warning: Redis at " + r + " can be reached again.\n", 0);
      },
      10));
  EXPECT_EQ(tk::occurrences(lenient.server->out(), "answered: OOM"), 1u);
  for (tk::Tunnel *t : {&lenient, &strict}) {
    t->server->signal(SIGTERM);
    EXPECT_EQ(t->server->wait(), 1) << t->server->out();
  }
}

TEST(SharedReplayMemory, OpeningsAcceptedDuringAnOutageAreWrittenWhenRedisAnswersAgain) {
  tk::Port rkept;  // refuses connections until Redis binds it
  int rport = rkept.port();
  if (tk::installed("redis-server").empty())
    GTEST_SKIP() << "redis-server is not installed (Debian package redis-server)";
  std::string r = "127.0.0.1:" + std::to_string(rport);
  Counting c;
  tk::Tunnel a, b;
  ASSERT_TRUE(a.start_server(c.target.port(), {"-w", "1", "-R", r}));
  ASSERT_TRUE(b.start_server(c.target.port(), {"-w", "1", "-R", r}));
  // Two links accepted by a while Redis is not there, on a's memory alone.
  const std::string payload = "accepted in the outage";
  std::vector<std::string> links = {tk::recorded_link(KEY, payload), tk::recorded_link(KEY, payload)};
  for (const std::string &l : links) play(a.sport, l);
  ASSERT_TRUE(eventually([&] { return c.bytes == 2 * payload.size(); }, 10));
  EXPECT_TRUE(a.server->waitfor("cannot be reached (Connection refused)"));
  // Redis comes; a finds it within its second between attempts, with no
  // link to make it look, and writes both openings.
  auto redis = tk::start_redis(rport);
  ASSERT_TRUE(redis);
  EXPECT_TRUE(a.server->waitfor("Warning: Redis at " + r + " can be reached again.\n", 10))
      << a.server->out();
  EXPECT_TRUE(a.server->waitfor(
      "Warning: Redis at " + r + ": wrote 2 openings accepted while it could not be reached.\n", 10))
      << a.server->out();
  // Replayed to the other server: refused there, as to a.
  for (tk::Tunnel *t : {&b, &a})
    for (const std::string &l : links) EXPECT_EQ(play(t->sport, l).size(), tk::GREETING);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(c.bytes.load(), 2 * payload.size());
  EXPECT_EQ(c.target.accepted(), 2);
  EXPECT_TRUE(b.server->waitfor("127.0.0.1: opening accepted before (a replayed link); refused.\n"))
      << b.server->out();
  for (tk::Tunnel *t : {&a, &b}) {
    t->server->signal(SIGTERM);
    EXPECT_EQ(t->server->wait(), 1) << t->server->out();
  }
}

TEST(SharedReplayMemory, AFullQueueOfOpeningsKeptDuringAnOutageDropsTheOldestAndSaysHowMany) {
  tk::Port rkept;  // refuses connections until Redis binds it
  int rport = rkept.port();
  if (tk::installed("redis-server").empty())
    GTEST_SKIP() << "redis-server is not installed (Debian package redis-server)";
  std::string r = "127.0.0.1:" + std::to_string(rport);
  Counting c;
  tk::Tunnel a, b;
  {
    tk::ScopedEnv small("TARNEL_REDIS_HELD", "2");
    ASSERT_TRUE(a.start_server(c.target.port(), {"-w", "1", "-R", r}));
  }
  ASSERT_TRUE(b.start_server(c.target.port(), {"-w", "1", "-R", r}));
  // Five links accepted by a while Redis is not there, one after the other.
  const std::string payload = "five";
  std::vector<std::string> links;
  for (int i = 0; i < 5; i++) {
    links.push_back(tk::recorded_link(KEY, payload));
    play(a.sport, links.back());
    ASSERT_TRUE(eventually([&] { return c.bytes == links.size() * payload.size(); }, 10));
  }
  auto redis = tk::start_redis(rport);
  ASSERT_TRUE(redis);
  EXPECT_TRUE(a.server->waitfor("Warning: Redis at " + r +
                                    ": wrote 2 openings accepted while it could not be reached; 3 "
                                    "more were dropped from the full queue of 2, and a replay of "
                                    "those links to another server passes within their -E expiry.\n",
                                10))
      << a.server->out();
  // At b, the two latest are refused; the three oldest, dropped, pass.
  for (size_t i = 0; i < links.size(); i++) {
    size_t before = c.bytes;
    play(b.sport, links[i]);
    bool passed = eventually([&] { return c.bytes > before; }, i < 3 ? 10 : 1);
    EXPECT_EQ(passed, i < 3) << i;
  }
  for (tk::Tunnel *t : {&a, &b}) {
    t->server->signal(SIGTERM);
    EXPECT_EQ(t->server->wait(), 1) << t->server->out();
  }
}

// ---- behind a real HAProxy (tests named Slow*: the --full run) ----

// Redis, `n` radidez sharing it and trusting 127.0.0.1, and HAProxy in
// front of them on 127.0.0.1:fport, checking each every `inter_ms`.
struct Farm {
  std::unique_ptr<tk::Proc> redis, haproxy;
  std::vector<std::unique_ptr<tk::Tunnel>> servers;
  tk::TempDir dir;
  tk::Port rkept, fkept;  // Redis and HAProxy bind them
  int fport = fkept.port();
  tk::Tunnel client;  // its tarnel goes to the balancer

  // `verbose`: the servers log each connection (-v); the test must then
  // read their output before a pipe's worth of it stops them.
  std::string start(int n, int target_port, int inter_ms, bool verbose = true) {
    if (tk::installed("haproxy").empty() || tk::installed("redis-server").empty())
      return "haproxy or redis-server is not installed (Debian packages haproxy, redis-server; "
             "scripts/test --full installs them)";
    int rport = rkept.port();
    redis = tk::start_redis(rport);
    if (!redis) return "redis-server did not start";
    std::vector<std::string> flags = {"-P", "127.0.0.1", "-R", "127.0.0.1:" + std::to_string(rport)};
    if (verbose) flags.push_back("-v");
    std::vector<int> ports;
    for (int i = 0; i < n; i++) {
      servers.push_back(std::make_unique<tk::Tunnel>());
      if (!servers.back()->start_server(target_port, flags)) return "radidez did not start";
      ports.push_back(servers.back()->sport);
    }
    haproxy = tk::start_haproxy(dir, fport, ports, inter_ms);
    if (!haproxy) return "haproxy did not start";
    return "";
  }

  // Lines in every server's output so far that contain `what`.
  size_t lines(size_t i, const std::string &what) {
    servers[i]->server->pump(100);
    return tk::occurrences(servers[i]->server->out(), what);
  }

  // Events of one kind at server i: the lines that tell them, plus those
  // the log limiter counted in its summary lines.
  size_t events(size_t i, const std::string &line, const std::string &summary) {
    return lines(i, line) + tk::held_back(servers[i]->server->out(), summary);
  }
};

#define START_FARM(farm, ...)                        \
  do {                                               \
    std::string why = (farm).start(__VA_ARGS__);     \
    if (why.find("not installed") != std::string::npos) GTEST_SKIP() << why; \
    ASSERT_EQ(why, "");                              \
  } while (0)

TEST(SlowBalancer, AHundredTunnelsThroughHaproxySpreadOverThreeServersEveryByteIntact) {
  tk::Target target(tk::echo);
  Farm farm;
  START_FARM(farm, 3, target.port(), 500);
  ASSERT_TRUE(farm.client.start_client({"-s"}, "", farm.fport));
  std::vector<tk::Fd> links = tk::open_links(farm.client, 100);
  ASSERT_EQ(links.size(), 100u);
  EXPECT_EQ(tk::echo_through(links, 64 * 1024), 100);
  auto connections = [&](size_t i) {
    return farm.events(i, "Connection from 127.0.0.1.\n", "connections were accepted");
  };
  EXPECT_TRUE(eventually([&] { return connections(0) + connections(1) + connections(2) == 100; }, 10));
  for (size_t i = 0; i < 3; i++) EXPECT_GE(connections(i), 20u) << "server " << i;
}

TEST(SlowBalancer, ALinkRecordedThroughTheBalancerAndReplayedTenTimesNeverReachesTheTarget) {
  Counting c;
  Farm farm;
  START_FARM(farm, 2, c.target.port(), 500);
  const std::string payload = "only once";
  std::string link = tk::recorded_link(KEY, payload);
  play(farm.fport, link);
  ASSERT_TRUE(eventually([&] { return c.bytes == payload.size(); }, 10));
  for (int i = 0; i < 10; i++) play(farm.fport, link);
  auto refused = [&](size_t i) {
    return farm.events(i, "(a replayed link); refused.", "connections replayed an opening used before");
  };
  EXPECT_TRUE(eventually([&] { return refused(0) + refused(1) == 10; }, 10));
  // Round robin: both servers refused some.
  EXPECT_GT(farm.lines(0, "(a replayed link); refused."), 0u);
  EXPECT_GT(farm.lines(1, "(a replayed link); refused."), 0u);
  EXPECT_EQ(c.bytes.load(), payload.size());
  EXPECT_EQ(c.target.accepted(), 1);
}

TEST(SlowBalancer, OneServerKilledUnderLoadEveryNewTunnelSucceedsWithinAFewChecks) {
  tk::Target target(tk::echo);
  Farm farm;
  START_FARM(farm, 2, target.port(), 200, false);
  ASSERT_TRUE(farm.client.start_client({"-s"}, "", farm.fport));
  // Tunnels one after the other, from two threads, all along.
  std::atomic<bool> on{true};
  std::atomic<int> ok{0}, failed{0};
  std::mutex m;
  std::vector<std::pair<double, bool>> results;  // seconds since the kill, success
  std::atomic<double> killed_at{-1};
  auto t0 = std::chrono::steady_clock::now();
  auto secs = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<std::thread> users;
  for (int u = 0; u < 2; u++)
    users.emplace_back([&] {
      while (on) {
        tk::Fd app = farm.client.app();
        tk::set_timeouts(app.get(), 10);
        bool good = app && tk::write_all(app.get(), "ping") && tk::read_n(app.get(), 4) == "ping";
        (good ? ok : failed)++;
        std::lock_guard<std::mutex> g(m);
        if (killed_at >= 0) results.emplace_back(secs() - killed_at, good);
      }
    });
  std::this_thread::sleep_for(1s);
  farm.servers[0]->server->signal(SIGKILL);
  killed_at = secs();
  // A few check intervals (fall 2 at 200 ms) take it out; then 2 s of
  // tunnels that must all succeed.
  std::this_thread::sleep_for(3s);
  on = false;
  for (auto &u : users) u.join();
  size_t late = 0, late_ok = 0;
  for (auto &r : results)
    if (r.first >= 1.0) {
      late++;
      if (r.second) late_ok++;
    }
  EXPECT_GT(late, 20u);
  EXPECT_EQ(late_ok, late) << failed << " failed in all, " << ok << " succeeded";
}

TEST(SlowBalancer, ClientsAtTwoAddressesAreLoggedUnderTheirOwn) {
  tk::Target target(tk::echo);
  Farm farm;
  START_FARM(farm, 1, target.port(), 500);
  for (const char *from : {"127.0.0.2", "127.0.0.3", "127.0.0.2"}) {
    tk::Channel ch;
    ch.sock = connect_from(from, farm.fport);
    ASSERT_TRUE(ch.sock);
    EXPECT_TRUE(serves(&ch, from)) << from;
  }
  EXPECT_TRUE(eventually([&] { return farm.lines(0, "Connection from 127.0.0.2.\n") == 2; }, 10));
  EXPECT_EQ(farm.lines(0, "Connection from 127.0.0.3.\n"), 1u);
  EXPECT_EQ(farm.lines(0, "Connection from 127.0.0.1."), 0u);
}

TEST(SlowBalancer, ASecondOfHealthChecksLeavesNoLogLine) {
  tk::Target target(tk::echo);
  Farm farm;
  START_FARM(farm, 2, target.port(), 50);
  for (auto &s : farm.servers) s->server->pump(300);
  std::vector<size_t> before;
  for (auto &s : farm.servers) before.push_back(s->server->out().size());
  // 20 checks a second on each, through the balancer's own connections.
  std::this_thread::sleep_for(1500ms);
  for (size_t i = 0; i < farm.servers.size(); i++) {
    farm.servers[i]->server->pump(200);
    EXPECT_EQ(farm.servers[i]->server->out().substr(before[i]), "") << "server " << i;
  }
  // And both are in use: the checks passed.
  for (int i = 0; i < 4; i++) {
    tk::Channel ch;
    ch.sock = connect_from("127.0.0.1", farm.fport);
    EXPECT_TRUE(serves(&ch, "after the checks"));
  }
  EXPECT_TRUE(eventually(
      [&] {
        return farm.lines(0, "Connection from 127.0.0.1.") == 2 &&
               farm.lines(1, "Connection from 127.0.0.1.") == 2;
      },
      10));
}

}  // namespace
