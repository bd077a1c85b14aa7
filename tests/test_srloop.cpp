// SPDX-License-Identifier: BSD-2-Clause
// radidez's event loops with the real binaries: the handshake limit and the
// handshake list under silent peers, targets that never answer or refuse, a
// client that stops reading, a client whose path vanishes, SIGTERM with
// links open, and the number of workers.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <thread>
#include <unistd.h>

#include "testkit.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

const std::string KEY = tk::pattern(16, 5);  // the key of tk::Tunnel

// A keyed peer of the test's own through the handshake, from `from`.
bool handshake(tk::Channel *ch, int port, const char *from = nullptr) {
  return tk::keyed_handshake(ch, port, KEY, from);
}

// A link that could not be set up ends with a reset and no marker: the
// client's application must not take the empty stream for a whole one.
bool reset_without_marker(tk::Channel *ch) {
  bool marker = true;
  tk::StreamEnd end = ch->recv_to_end(&marker);
  return !marker && end.bytes.empty() && end.err == ECONNRESET;
}

using tk::closed_within;
using tk::echoes;
using Reader = tk::OutputPump;

// The events of a kind that the log limiter counted instead of telling,
// once `want` of them are (or after 3 s).
size_t counted(tk::Proc *server, const std::string &kind, size_t want) {
  for (int i = 0; i < 60 && tk::held_back(server->out(), kind) < want; i++) server->pump(50);
  return tk::held_back(server->out(), kind);
}

int threads_of(pid_t pid) {
  return static_cast<int>(tk::proc_kib(pid, "status", "Threads:"));
}

TEST(Handshake, ManySilentPeersAreDroppedAtTheLimitWhileKeyedClientsGetThrough) {
  tk::ScopedEnv limit("TARNEL_HANDSHAKE_SECONDS", "3");  // 10 by default
  tk::Target target(tk::echo);
  tk::Tunnel t;
  ASSERT_TRUE(t.start_server(target.port()));
  Reader reader(t.server.get());
  constexpr int SILENT = 300;
  std::vector<tk::Fd> silent;
  auto start = Clock::now();
  for (int i = 0; i < SILENT; i++) silent.push_back(tk::connect_local(t.sport));
  // A keyed client goes through at once, among them.
  auto t0 = Clock::now();
  tk::Channel ch;
  ASSERT_TRUE(handshake(&ch, t.sport));
  EXPECT_TRUE(echoes(&ch, "among the silent"));
  EXPECT_LT(since(t0), 1.0);
  // Every silent peer gets the opening (the first message waits for
  // theirs), then the end at the limit, not before.
  int dropped = 0;
  for (auto &s : silent) {
    tk::set_timeouts(s.get(), 15);
    if (tk::read_n(s.get(), 8).size() == 8 && tk::read_all(s.get()).empty()) dropped++;
  }
  double secs = since(start);
  EXPECT_EQ(dropped, SILENT);
  EXPECT_GE(secs, 2.5);
  EXPECT_LT(secs, 8.0);
  EXPECT_TRUE(echoes(&ch, "still served"));
  ch.sock.reset();
  // The time-outs of one address: the first three told in full, the rest
  // counted in the summary lines once their second is over (the time-outs
  // may span two seconds, or more under load).
  reader.stop();
  counted(t.server.get(), "connections failed the handshake", SILENT - 3);
  t.server->signal(SIGTERM);
  EXPECT_EQ(t.server->wait(), 1);
  std::string out = t.server->out();
  EXPECT_EQ(tk::occurrences(out, "Error: srlink(): 127.0.0.1: handshake not completed within 3 seconds; dropped.\n"),
            3u) << out;
  EXPECT_EQ(tk::held_back(out, "connections failed the handshake"), static_cast<size_t>(SILENT - 3)) << out;
}

TEST(Handshake, ClientsThatOpenTheChannelButNeverAnswerAreToldAsAWrongKey) {
  // A tarnel under another key opens the channel, cannot read CHANDSHAKE1,
  // and sends nothing until it gives up and closes.
  tk::ScopedEnv limit("TARNEL_HANDSHAKE_SECONDS", "2");
  const std::string causes =
      "; dropped. Likely causes: the key files at the two ends differ, or the client is not a "
      "tarnel.\n";
  const std::string closed =
      "Error: srlink(): 127.0.0.1: closed after the channel opening without sending CHANDSHAKE2" +
      causes;
  const std::string silent =
      "Error: srlink(): 127.0.0.1: no CHANDSHAKE2 within 2 seconds of the channel opening" + causes;
  // One link of -S and of -s each: one line, and no failed-read lines.
  for (const char *mode : {"-S", "-s"}) {
    for (bool closes : {true, false}) {
      SCOPED_TRACE(std::string(mode) + (closes ? " closes" : " stays silent"));
      tk::Tunnel t;
      ASSERT_TRUE(t.start_server(1, {mode}));
      tk::Channel ch;
      ch.sock = tk::connect_local(t.sport);
      ASSERT_TRUE(ch.open(KEY));
      tk::set_timeouts(ch.sock.get(), 15);
      std::string hello;
      ASSERT_EQ(ch.recv(&hello), 0);
      if (closes) {
        ch.sock.reset();
      } else {
        EXPECT_EQ(ch.recv(&hello), 2);  // the server hangs up at its limit
      }
      if (std::string(mode) == "-S") {
        EXPECT_EQ(t.server->wait(), 0);
      } else {
        EXPECT_TRUE(t.server->waitfor("\n", 10));
        t.server->signal(SIGTERM);
        EXPECT_EQ(t.server->wait(), 1);
      }
      EXPECT_EQ(t.server->out(), closes ? closed : silent);
    }
  }
  // Many at once through the log limiter: the first named at once, the
  // others of the same second told in one line when the second is over.
  constexpr int MANY = 20;
  tk::Tunnel t;
  ASSERT_TRUE(t.start_server(1));
  std::vector<tk::Channel> peers(MANY);
  for (auto &ch : peers) {
    ch.sock = tk::connect_local(t.sport);
    ASSERT_TRUE(ch.open(KEY));
  }
  // Each closes once the server has answered its opening.
  for (auto &ch : peers) {
    tk::set_timeouts(ch.sock.get(), 15);
    std::string hello;
    EXPECT_EQ(ch.recv(&hello), 0);
    ch.sock.reset();
  }
  // Usually 1 named and 19 counted; a slow machine may cross a second, and
  // each second has its own summary.
  const std::string &out = t.server->out();
  const std::regex more(
      "Error: srlink\\(\\): ([0-9]+) more clients opened the channel but sent no CHANDSHAKE2; "
      "dropped\\. Likely causes: the key files at the two ends differ, or they are not tarnel "
      "clients\\.\n");
  size_t named = 0, counted = 0, lines = 0;
  auto tally = [&] {
    named = tk::occurrences(out, closed);
    counted = lines = 0;
    for (std::sregex_iterator m(out.begin(), out.end(), more), end; m != end; ++m, lines++)
      counted += std::stoul((*m)[1]);
  };
  for (int i = 0; i < 200 && named + counted < MANY; i++) {
    t.server->pump(50);
    tally();
  }
  t.server->signal(SIGTERM);
  EXPECT_EQ(t.server->wait(), 1);
  tally();
  EXPECT_EQ(named + counted, static_cast<size_t>(MANY)) << out;
  EXPECT_EQ(named + lines, tk::occurrences(out, "\n")) << out;  // nothing else
  EXPECT_LE(named, 3u) << out;
}

TEST(Handshake, OneSourceEvictsItsOwnOldestAndAFullListItsOldestOfAll) {
  // 96 descriptors size the handshake list to (96 - 32 - 2) / 4 = 15, of
  // which one address may hold 3.
  tk::Target target(tk::echo);
  tk::Tunnel t;
  ASSERT_TRUE(t.start_server(target.port(), {"-w", "1"},
                             {"/bin/sh", "-c", "ulimit -n 96 && exec \"$0\" \"$@\""}));
  Reader reader(t.server.get());
  auto silent_from = [&](const char *from) {
    tk::Fd s = tk::connect_from(t.sport, from);
    tk::set_timeouts(s.get(), 5);
    EXPECT_EQ(tk::read_n(s.get(), 8).size(), 8u);  // accepted, in this order
    return s;
  };
  std::vector<tk::Fd> flood;
  for (int i = 0; i < 3; i++) flood.push_back(silent_from("127.0.0.2"));
  // A fourth from the same address pushes out that address's oldest only.
  flood.push_back(silent_from("127.0.0.2"));
  EXPECT_TRUE(closed_within(flood[0].get(), 1.0));
  EXPECT_FALSE(closed_within(flood[1].get(), 0.3));
  // Other addresses fill the list: 3 + 3 * 4 = 15.
  std::vector<tk::Fd> others;
  for (const char *from : {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"})
    for (int i = 0; i < 3; i++) others.push_back(silent_from(from));
  for (auto &s : others) EXPECT_FALSE(closed_within(s.get(), 0.02));
  // The list is full: a keyed client of an address of its own takes the
  // place of the oldest of all.
  tk::Channel first;
  ASSERT_TRUE(handshake(&first, t.sport));
  EXPECT_TRUE(echoes(&first, "through"));
  EXPECT_TRUE(closed_within(flood[1].get(), 1.0));
  EXPECT_FALSE(closed_within(flood[2].get(), 0.3));
  EXPECT_FALSE(closed_within(others[0].get(), 0.1));
  // The second refusal line, told once its second is over.
  reader.stop();
  const std::string line = "Warning: 15 connections in the handshake; dropped the oldest.\n";
  for (int i = 0; i < 100 && tk::occurrences(t.server->out(), line) < 2; i++) t.server->pump(50);
  t.server->signal(SIGTERM);
  EXPECT_EQ(t.server->wait(), 1);
  // Refusals are told at most once a second: the first at once, the second
  // held until its second is over.
  EXPECT_EQ(tk::occurrences(t.server->out(), "connections in the handshake"), 2u) << t.server->out();
  EXPECT_EQ(tk::occurrences(t.server->out(), line), 2u) << t.server->out();
}

TEST(Target, NoAnswerOrRefusalResetsTheClientWithoutTheMarker) {
  tk::ScopedEnv limit("TARNEL_CONNECT_SECONDS", "2");  // 10 by default
  // A target whose queue is full: its connects are never answered.
  int silent_port = 0;
  tk::Fd full = tk::listen_local(&silent_port, 0);
  std::vector<tk::Fd> fillers = tk::fill_queue(silent_port, 2);
  std::this_thread::sleep_for(200ms);
  int refusing = 0;
  { tk::Fd l = tk::listen_local(&refusing); }
  const struct {
    const char *name;
    int port;
    const char *why;
    double min_secs, max_secs;
  } cases[] = {
      {"no answer", silent_port, "Connection timed out", 1.5, 6.0},
      {"refused", refusing, "Connection refused", 0.0, 1.0},
  };
  for (const auto &c : cases) {
    for (const char *mode : {"-s", "-S"}) {
      SCOPED_TRACE(std::string(c.name) + " " + mode);
      tk::Tunnel t;
      ASSERT_TRUE(t.start_server(c.port, {mode}));
      tk::Channel ch;
      ASSERT_TRUE(handshake(&ch, t.sport));
      auto start = Clock::now();
      EXPECT_TRUE(reset_without_marker(&ch));
      double secs = since(start);
      EXPECT_GE(secs, c.min_secs);
      EXPECT_LT(secs, c.max_secs);
      if (std::string(mode) == "-s") {
        t.server->signal(SIGTERM);
        EXPECT_EQ(t.server->wait(), 1);
      } else {
        EXPECT_EQ(t.server->wait(), 0);
      }
      std::string expected = std::string("Error: makesockto(): Couldn't connect make connection: ") +
                             (std::string(mode) == "-S" && c.min_secs > 0 ? "Interrupted system call"
                                                                          : c.why) +
                             "\nError: srlink(): Couldn't connect to target 127.0.0.1:" +
                             std::to_string(c.port) + "; ending the link.\n";
      EXPECT_EQ(t.server->out(), expected);
    }
  }
}

// The name server's test set-up: root for port 53 and the mount namespace.
bool can_stub_dns(const tk::DnsStub &dns) {
  if (!dns.ok()) return false;
  tk::TempDir dir;
  std::vector<std::string> probe = dns.wrapper(dir);
  probe.push_back("/bin/true");
  return tk::Proc(probe).wait(10) == 0;
}

TEST(Resolver, ASilentResolverHoldsOnlyTheLinksThatWaitForTheTarget) {
  tk::DnsStub dns(-1);
  if (!can_stub_dns(dns)) GTEST_SKIP() << "needs root and a mount namespace for a test resolver";
  tk::Target target(tk::echo);
  tk::Tunnel t;
  t.target_host = "target.tarnel.test";
  // One event loop: the lookup that never ends must not hold it. (A
  // connect limit of 3 s instead of 10.)
  std::vector<std::string> wrapper = dns.wrapper(t.dir);
  for (const char *a : {"/usr/bin/env", "TARNEL_CONNECT_SECONDS=3"}) wrapper.push_back(a);
  ASSERT_TRUE(t.start_server(target.port(), {"-w", "1"}, wrapper));
  Reader reader(t.server.get());
  tk::Channel first;
  ASSERT_TRUE(handshake(&first, t.sport));
  auto start = Clock::now();
  // Meanwhile new clients are served at once, each through its handshake.
  std::vector<tk::Channel> more(5);
  for (auto &ch : more) {
    auto t0 = Clock::now();
    ASSERT_TRUE(handshake(&ch, t.sport));
    EXPECT_LT(since(t0), 1.0);
  }
  // Every waiting link ends at its connect limit, with a reset.
  EXPECT_TRUE(reset_without_marker(&first));
  double secs = since(start);
  EXPECT_GE(secs, 2.5);
  EXPECT_LT(secs, 8.0);
  for (auto &ch : more) EXPECT_TRUE(reset_without_marker(&ch));
  EXPECT_GE(dns.queries(), 1);
  EXPECT_EQ(target.accepted(), 0);
  // Through the log limiter: three told (the share of one address), the
  // other three counted in the summary.
  reader.stop();
  EXPECT_EQ(counted(t.server.get(), "links could not connect to the target", 3), 3u)
      << t.server->out();
  t.server->signal(SIGTERM);
  EXPECT_EQ(t.server->wait(), 1);
  EXPECT_EQ(tk::occurrences(t.server->out(),
                            "Error: makesockto(): Couldn't connect make connection: Connection timed "
                            "out\nError: srlink(): Couldn't connect to target target.tarnel.test:" +
                                std::to_string(target.port()) + "; ending the link.\n"),
            3u)
      << t.server->out();
}

TEST(Resolver, AnAnswerWakesTheWaitingLinksAndServesTheNextOnes) {
  const struct {
    const char *name;
    int answer_ms;
    const char *ipv4;  // empty: the name does not exist
  } cases[] = {{"late answer", 1500, "127.0.0.1"}, {"no such name", 0, ""}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    tk::DnsStub dns(c.answer_ms, c.ipv4);
    if (!can_stub_dns(dns)) GTEST_SKIP() << "needs root and a mount namespace for a test resolver";
    tk::Target target(tk::echo);
    tk::Tunnel t;
    t.target_host = "target.tarnel.test";
    ASSERT_TRUE(t.start_server(target.port(), {"-w", "2"}, dns.wrapper(t.dir)));
    Reader reader(t.server.get());
    // Links that wait for the first answer (on either loop), then one
    // after it.
    std::vector<tk::Channel> links(5);
    auto start = Clock::now();
    for (auto &ch : links) ASSERT_TRUE(handshake(&ch, t.sport));
    for (size_t i = 0; i <= links.size(); i++) {
      tk::Channel late;
      tk::Channel &ch = i < links.size() ? links[i] : late;
      if (i == links.size()) {
        start = Clock::now();
        ASSERT_TRUE(handshake(&ch, t.sport));
      }
      if (*c.ipv4) {
        EXPECT_TRUE(echoes(&ch, "resolved"));
      } else {
        EXPECT_TRUE(reset_without_marker(&ch));  // at once
      }
      double secs = since(start);
      EXPECT_LT(secs, i < links.size() ? c.answer_ms / 1000.0 + 3 : 1.0);
      if (i == 0) {
        EXPECT_GE(secs, c.answer_ms / 1000.0 - 0.2);
      }
    }
    EXPECT_LE(dns.queries(), 4);  // one lookup (IPv4 and IPv6 queries), not one per link
    reader.stop();
    // Through the log limiter: three told, three counted.
    EXPECT_EQ(counted(t.server.get(), "links could not connect to the target", *c.ipv4 ? 0 : 3),
              *c.ipv4 ? 0u : 3u)
        << t.server->out();
    t.server->signal(SIGTERM);
    EXPECT_EQ(t.server->wait(), 1);
    // Each line counted on its own: two workers may write theirs between
    // each other's.
    for (std::string failed : {std::string("Error: Couldn't resolve remote host name.\n"),
                               "Error: srlink(): Couldn't connect to target target.tarnel.test:" +
                                   std::to_string(target.port()) + "; ending the link.\n"})
      EXPECT_EQ(tk::occurrences(t.server->out(), failed), *c.ipv4 ? 0u : 3u) << t.server->out();
  }
}

TEST(Relay, AClientThatStopsReadingHoldsBoundedMemoryAndOthersFlow) {
  tk::Target source([](int s) { tk::write_all(s, tk::pattern(64 << 20, 4)); });
  tk::Target target(tk::echo);
  // One radidez in front of the source; its link to the lazy client and
  // keyed links of the test's own to it share the server.
  tk::Tunnel t;
  ASSERT_TRUE(t.start_server(source.port()));
  ASSERT_TRUE(t.start_client());
  long rss = tk::rss_kib(t.server->pid());
  tk::Fd lazy = t.app();
  std::this_thread::sleep_for(1s);
  long stalled = tk::rss_kib(t.server->pid());
  // The other links of the same server still carry their data.
  std::vector<std::unique_ptr<tk::Channel>> others;
  for (int i = 0; i < 10; i++) {
    others.push_back(std::make_unique<tk::Channel>());
    ASSERT_TRUE(handshake(others.back().get(), t.sport));
  }
  size_t got = 0;
  for (auto &ch : others) {
    std::string frame;
    for (int k = 0; k < 64 && ch->recv(&frame) == 0; k++) got += frame.size();
  }
  EXPECT_GT(got, 10u * 64 * 500);
  std::this_thread::sleep_for(500ms);
  printf("radidez with a stalled client: %ld KiB resident (%ld before)\n", stalled, rss);
  EXPECT_LT(stalled, rss + 2048);  // two relay buffers, not the 64 MiB
  EXPECT_LT(tk::rss_kib(t.server->pid()), rss + 8192);
}

TEST(Memory, IdleLinksHoldNoRelayBuffersAndEndedOnesGiveTheirsBack) {
  tk::Target target(tk::echo);
  tk::Tunnel t;
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed memory back for a while (its quarantine):
  // the handshake's short-lived allocations would count as resident. This
  // radidez gives freed memory back at once, so that what stays is what
  // the links hold.
  const char *was = getenv("ASAN_OPTIONS");
  std::string asan = was ? was : "";
  setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
#endif
  bool started = t.start_server(target.port(), {"-m", "0"});
#if defined(__SANITIZE_ADDRESS__)
  if (was) setenv("ASAN_OPTIONS", asan.c_str(), 1); else unsetenv("ASAN_OPTIONS");
#endif
  ASSERT_TRUE(started);
  Reader reader(t.server.get());  // each end is logged
  pid_t server = t.server->pid();
  long base = tk::rss_kib(server);
  constexpr int LINKS = 1000;
  std::vector<tk::Channel> links(LINKS);
  for (auto &ch : links) {
    ASSERT_TRUE(handshake(&ch, t.sport));
    ASSERT_TRUE(echoes(&ch, tk::pattern(1000, 2)));  // data went both ways
  }
  long idle = tk::rss_kib(server);
  // A link's state and channel: a few KiB each, not the 260 KiB of relay
  // buffers a moving link borrows.
  double per_link = static_cast<double>(idle - base) / LINKS;
  printf("radidez: %d idle links, %.1f KiB resident each\n", LINKS, per_link);
#if defined(__SANITIZE_ADDRESS__)
  // Each allocation carries redzones and shadow memory under AddressSanitizer.
  EXPECT_LT(per_link, 16.0);
#else
  EXPECT_LT(per_link, 8.0);
#endif
  links.clear();
#ifndef __SANITIZE_ADDRESS__
  // Once they have ended, their memory goes back to the system. (The
  // sanitizer's allocator keeps freed memory in quarantine instead.)
  long after = 0;
  for (int i = 0; i < 50; i++) {
    std::this_thread::sleep_for(100ms);
    after = tk::rss_kib(server);
    if (after < base + 1024) break;
  }
  EXPECT_LT(after, base + 1024) << "from " << base << " KiB to " << idle << " and " << after;
#endif
}

TEST(Signals, SigtermWithLinksOpenEndsWithStatusOne) {
  tk::Target target(tk::echo);
  tk::Tunnel t;
  ASSERT_TRUE(t.start_server(target.port(), {"-v"}));
  std::vector<tk::Channel> links(5);
  for (auto &ch : links) {
    ASSERT_TRUE(handshake(&ch, t.sport));
    ASSERT_TRUE(echoes(&ch, "open"));
  }
  // SIGHUP is ignored.
  t.server->signal(SIGHUP);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(t.server->running());
  EXPECT_TRUE(echoes(&links[0], "after SIGHUP"));
  auto start = Clock::now();
  t.server->signal(SIGTERM);
  EXPECT_EQ(t.server->wait(5), 1);
  EXPECT_LT(since(start), 2.0);
  for (auto &ch : links) EXPECT_EQ(tk::read_all(ch.sock.get()), "");
  EXPECT_NE(t.server->out().find("SIGTERM or SIGINT\n"), std::string::npos) << t.server->out();
}

TEST(Workers, OneOrTwoLoopsServeTwoHundredTunnelsAtOnce) {
  for (const char *w : {"1", "2"}) {
    SCOPED_TRACE(std::string("-w ") + w);
    tk::Target target(tk::echo);
    tk::Tunnel t;
    ASSERT_TRUE(t.start_server(target.port(), {"-w", w}));
    ASSERT_TRUE(t.start_client());
    // One thread per loop, and the one that reads the key again on SIGHUP.
    EXPECT_EQ(threads_of(t.server->pid()), atoi(w) + 1);
    int fds = tk::count_fds(t.server->pid());
    std::vector<tk::Fd> links = tk::open_links(t, 200);
    ASSERT_EQ(links.size(), 200u);
    EXPECT_EQ(tk::echo_through(links, 100000), 200);
    tk::expect_settled(t.server->pid(), fds, "radidez");
  }
}

// The timer each established TCP socket on `port` (local or remote) runs,
// from /proc/net/tcp: 2 is keepalive, 0 none. Keys: "L<port>" for a socket
// whose local port it is, "R<port>" for one whose peer's it is.
std::vector<std::pair<std::string, int>> timers(int port) {
  std::vector<std::pair<std::string, int>> out;
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    char local[64], remote[64];
    unsigned st, tr;
    if (sscanf(line.c_str(), "%*d: %63s %63s %x %*x:%*x %x:", local, remote, &st, &tr) != 4 || st != 1)
      continue;
    int lp = static_cast<int>(strtol(strchr(local, ':') + 1, nullptr, 16));
    int rp = static_cast<int>(strtol(strchr(remote, ':') + 1, nullptr, 16));
    if (lp == port) out.emplace_back("L" + std::to_string(port), static_cast<int>(tr));
    if (rp == port) out.emplace_back("R" + std::to_string(port), static_cast<int>(tr));
  }
  return out;
}

TEST(Keepalive, EveryConnectionOfBothProgramsProbes) {
  tk::Target target(tk::echo);
  tk::Tunnel t;
  ASSERT_TRUE(t.start_server(target.port()));
  ASSERT_TRUE(t.start_client());
  std::vector<tk::Fd> links = tk::open_links(t, 1);
  ASSERT_EQ(links.size(), 1u);
  // tarnel's accepted socket and its socket to radidez; radidez's accepted
  // socket and its socket to the target: keepalive on each. The test's own
  // application and target sockets have none.
  const struct {
    int port;
    bool local;
    int timer;
  } cases[] = {{t.lport, true, 2}, {t.sport, false, 2}, {t.sport, true, 2},
               {target.port(), false, 2}, {t.lport, false, 0}, {target.port(), true, 0}};
  // (A socket with data in flight runs its retransmission timer instead
  // until the data is acknowledged: looked at again until all are idle.)
  std::string wrong = "not looked at";
  for (int round = 0; round < 30 && !wrong.empty(); round++) {
    if (round) std::this_thread::sleep_for(100ms);
    wrong.clear();
    for (const auto &c : cases) {
      std::string key = (c.local ? "L" : "R") + std::to_string(c.port);
      int found = 0;
      for (const auto &[k, tr] : timers(c.port)) {
        if (k != key) continue;
        found++;
        if (tr != c.timer) wrong += " " + key + " timer " + std::to_string(tr);
      }
      if (found != 1) wrong += " " + key + " found " + std::to_string(found);
    }
  }
  EXPECT_EQ(wrong, "");
}

TEST(Keepalive, AClientWhosePathVanishesFreesItsSlot) {
  // In a network namespace of its own, where a route can swallow the
  // client's packets. Keepalive, shortened from 60 s of silence and 6
  // probes 10 s apart to 5 s and 3 probes 2 s apart: about 11 s of probes.
  if (!getenv("TARNEL_TEST_NETNS")) {
    if (getuid() != 0 || system("unshare -n true >/dev/null 2>&1") != 0 ||
        access("/usr/sbin/ip", X_OK) != 0)
      GTEST_SKIP() << "needs root, network namespaces (unshare -n) and ip";
    tk::ScopedEnv keepalive("TARNEL_KEEPALIVE", "5,2,3");
    tk::Outcome p = tk::rerun_in_netns("Keepalive.AClientWhosePathVanishesFreesItsSlot", 120);
    if (p.out.find("[  SKIPPED ] 1 test") != std::string::npos)
      GTEST_SKIP() << "the namespace could not route";
    EXPECT_EQ(p.status, 0);
    EXPECT_NE(p.out.find("[  PASSED  ] 1 test."), std::string::npos);
    return;
  }
  if (system("ip link set lo up") != 0) GTEST_SKIP() << "no loopback in the namespace";
  // A target that waits longer than the probes take.
  tk::Target target([](int s) {
    tk::set_timeouts(s, 300);
    tk::echo(s);
  });
  tk::Tunnel t;
  ASSERT_TRUE(t.start_server(target.port(), {"-m", "1", "-v"}));
  Reader reader(t.server.get());
  tk::Channel gone;
  ASSERT_TRUE(handshake(&gone, t.sport, "127.0.0.2"));
  ASSERT_TRUE(echoes(&gone, "soon gone"));
  // The only slot is held: a second client is turned away.
  tk::Channel refused;
  EXPECT_FALSE(handshake(&refused, t.sport));
  // The client's address becomes unreachable, and the client goes. (First
  // every segment is acknowledged: unacknowledged data would be retried
  // by retransmission, not probed by keepalive.)
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(system("ip route add blackhole 127.0.0.2/32 table local"), 0);
  gone.sock.reset();
  auto start = Clock::now();
  int fds = tk::count_fds(t.server->pid());
  while (since(start) < 60 && tk::count_fds(t.server->pid()) >= fds)
    std::this_thread::sleep_for(500ms);
  double secs = since(start);
  printf("the vanished client's link ended after %.0f s\n", secs);
  // Not before 5 s of silence; at the latest after 3 probes 2 s apart (a
  // route that swallows packets fails the first probe outright).
  EXPECT_GT(secs, 4.5);
  EXPECT_LT(secs, 40.0);
  // Its slot serves the next client.
  tk::Channel next;
  ASSERT_TRUE(handshake(&next, t.sport));
  EXPECT_TRUE(echoes(&next, "the slot is free"));
  t.server->signal(SIGTERM);
  reader.stop();
  EXPECT_EQ(t.server->wait(), 1);
  EXPECT_NE(t.server->out().find("Error: crlink(): Error reading from remote host.\n"), std::string::npos)
      << t.server->out();
  EXPECT_EQ(t.server->out().find("Local port closed"), std::string::npos) << t.server->out();
}

TEST(Relay, ALinkWhoseTargetStopsReadingEndsSoonAfterItsClientLeaves) {
  // The target takes the connection and never reads: the client's frames
  // fill radidez's buffer, and its socket is no longer read. When the
  // client goes away (a reset, as an aborting tarnel leaves), the link
  // still ends within 2 s: the target is reset after the bytes it already
  // holds, and the -m slot serves the next client.
  int tport = 0;
  tk::Fd tlisten = tk::listen_local(&tport);
  tk::Tunnel t;
  ASSERT_TRUE(t.start_server(tport, {"-m", "1"}));
  Reader reader{t.server.get()};
  int base_fds = tk::count_fds(t.server->pid());
  tk::Channel ch;
  ASSERT_TRUE(handshake(&ch, t.sport));
  tk::Fd target = tk::accept_within(tlisten.get(), 10);
  ASSERT_TRUE(target);
  // Frames until nothing more is taken for half a second.
  fcntl(ch.sock.get(), F_SETFL, O_NONBLOCK);
  std::string wire;
  size_t sent = 0;
  for (int idle = 0; idle < 5;) {
    if (wire.empty()) wire = tk::frame_wire(&ch.cs, tk::pattern(60000, 8));
    ssize_t n = send(ch.sock.get(), wire.data(), wire.size(), MSG_NOSIGNAL);
    if (n > 0) {
      wire.erase(0, static_cast<size_t>(n));
      sent += static_cast<size_t>(n);
      idle = 0;
    } else {
      struct pollfd p = {ch.sock.get(), POLLOUT, 0};
      if (poll(&p, 1, 100) == 0) idle++;
    }
  }
  EXPECT_GT(sent, 1u << 20);
  auto t0 = Clock::now();
  tk::reset_when_acked(ch.sock.release(), 0);  // gone at once, whatever it still owes
  // The target is reset, after every byte that reached it.
  struct pollfd p = {target.get(), 0, 0};
  while (poll(&p, 1, 50) == 0 && since(t0) < 10) {
  }
  EXPECT_LT(since(t0), 2.0);
  EXPECT_TRUE(p.revents & POLLERR);
  tk::StreamEnd end = tk::read_to_end(target.get());
  EXPECT_GT(end.bytes.size(), 0u);
  EXPECT_EQ(end.err, ECONNRESET);
  // The slot and the descriptors are back.
  tk::Channel next;
  ASSERT_TRUE(handshake(&next, t.sport));
  tk::Fd target2 = tk::accept_within(tlisten.get(), 10);
  EXPECT_TRUE(target2);
  next.sock.reset();
  target2.reset();
  EXPECT_TRUE(tk::settle(t.server->pid(), base_fds, 10)) << tk::count_fds(t.server->pid());
  t.server->signal(SIGTERM);
  reader.stop();
  EXPECT_EQ(t.server->wait(), 1);
}

// Sends `data` over the channel as frames of 60000 bytes, then (with
// `marker`) the end-of-link marker; `sent` counts the wire bytes that went.
// Blocking: stops at the first failed write, its errno in *err. True when
// everything went.
bool send_all(tk::Channel *ch, const std::string &data, bool marker, std::atomic<size_t> *sent,
              int *err) {
  *err = 0;
  for (size_t at = 0; at < data.size(); at += 60000) {
    std::string w = tk::frame_wire(&ch->cs, data.substr(at, 60000));
    if (!tk::write_all(ch->sock.get(), w)) return *err = errno, false;
    *sent += w.size();
  }
  if (!marker || tk::write_all(ch->sock.get(), tk::frame_wire(&ch->cs, ""))) return true;
  *err = errno;
  return false;
}

// Waits until `counter` has not moved for half a second.
void wait_stuck(const std::atomic<size_t> &counter) {
  size_t last = counter;
  for (int still = 0; still < 5; still++) {
    std::this_thread::sleep_for(100ms);
    if (counter != last) still = -1;
    last = counter;
  }
}

// The bytes queued in a socket of this network namespace whose local or
// remote port is `port` (the first such connection in /proc/net/tcp, not a
// listener): written and not yet acknowledged, sent or not. -1: none.
long tx_queue(int port, bool remote) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    unsigned lport = 0, rport = 0, st = 0;
    unsigned long tx = 0, rx = 0;
    if (sscanf(line.c_str(), " %*u: %*8x:%x %*8x:%x %x %lx:%lx", &lport, &rport, &st, &tx, &rx) != 5)
      continue;
    if (st == 1 && static_cast<int>(remote ? rport : lport) == port) return static_cast<long>(tx);
  }
  return -1;
}

TEST(Memory, APeerThatTakesNothingHoldsABoundedSendQueueInRadidez) {
  // A target that takes nothing of an upload, or a client that reads
  // nothing of a download: radidez's socket toward it keeps about 128 KiB
  // that it cannot send, not the whole send buffer (up to 4 MiB), while
  // autotuning still sizes what is in flight on a path that moves.
  for (bool up : {true, false}) {
    SCOPED_TRACE(up ? "upload, the target takes nothing" : "download, the client reads nothing");
    int tport = 0;
    tk::Fd tlisten = tk::listen_local(&tport);
    tk::Tunnel t;
    ASSERT_TRUE(t.start_server(tport));
    tk::Channel ch;
    ASSERT_TRUE(handshake(&ch, t.sport));
    tk::Fd target = tk::accept_within(tlisten.get(), 10);
    ASSERT_TRUE(target);
    std::atomic<size_t> sent{0};
    const std::string data = tk::pattern(32 << 20, 14);
    std::thread sender([&] {
      int err;
      if (up) {
        send_all(&ch, data, false, &sent, &err);
      } else {
        for (size_t at = 0; at < data.size() && tk::write_all(target.get(), data.substr(at, 65536));
             at += 65536)
          sent += 65536;
      }
    });
    wait_stuck(sent);
    EXPECT_GT(sent.load(), 1u << 20);
    long queued = up ? tx_queue(tport, true) : tx_queue(t.sport, false);
    EXPECT_GE(queued, 0);
    EXPECT_LT(queued, 512 * 1024) << "bytes queued in radidez's socket toward the "
                                  << (up ? "target" : "client");
    shutdown(ch.sock.get(), SHUT_RDWR);
    shutdown(target.get(), SHUT_RDWR);
    sender.join();
    t.server->signal(SIGTERM);
    EXPECT_EQ(t.server->wait(), 1);
  }
}

TEST(Stall, DataThatWaitsForASideThatTakesNoneEndsTheLinkAndNothingElseDoes) {
  // The stall limit shortened to a second. A client that sends more than
  // the target takes and ends in order (its marker behind its data), or a
  // target whose data the client never reads: the link ends with a reset
  // at both ends soon after the limit. A reader that takes its data slowly,
  // an idle link, and -T 0 keep their links.
  tk::ScopedEnv limit("TARNEL_STALL_SECONDS", "1");
  enum Kind { UP_STUCK, DOWN_STUCK, SLOW_READER, IDLE };
  const struct {
    Kind kind;
    const char *name;
    std::vector<std::string> flags;
    bool ends;
  } cases[] = {
      {UP_STUCK, "a target that takes nothing", {"-s"}, true},
      {UP_STUCK, "a target that takes nothing, radidez -S", {"-S"}, true},
      {DOWN_STUCK, "a client that reads nothing", {"-s"}, true},
      {UP_STUCK, "a target that takes nothing, -T 0", {"-s", "-T", "0"}, false},
      {SLOW_READER, "a target that reads slowly", {"-s"}, false},
      {IDLE, "an idle link", {"-s"}, false},
  };
  const std::string line = "data waited 1 seconds for a side that took none of it; link ended.";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int tport = 0;
    tk::Fd tlisten = tk::listen_local(&tport);
    tk::Tunnel t;
    ASSERT_TRUE(t.start_server(tport, c.flags));
    Reader reader(t.server.get());
    tk::Channel ch;
    ASSERT_TRUE(handshake(&ch, t.sport));
    tk::Fd target = tk::accept_within(tlisten.get(), 10);
    ASSERT_TRUE(target);
    tk::set_timeouts(target.get(), 30);
    tk::set_timeouts(ch.sock.get(), 30);

    if (c.kind == UP_STUCK || c.kind == SLOW_READER) {
      const std::string data = tk::pattern(c.kind == UP_STUCK ? 32 << 20 : 2 << 20, 12);
      std::atomic<size_t> sent{0};
      bool whole = false;
      int write_err = 0;
      std::thread client([&] { whole = send_all(&ch, data, true, &sent, &write_err); });
      tk::StreamEnd got, back;
      if (c.kind == SLOW_READER) {
        // 64 KiB every 100 ms: 3 seconds for the whole, the target never
        // still for the limit.
        char buf[65536];
        for (;;) {
          ssize_t n = read(target.get(), buf, sizeof buf);
          if (n <= 0) {
            got.err = n < 0 ? errno : 0;
            break;
          }
          got.bytes.append(buf, static_cast<size_t>(n));
          std::this_thread::sleep_for(100ms);
        }
      } else {
        wait_stuck(sent);
        auto t0 = Clock::now();
        if (c.ends) {
          bool marker = true;
          back = ch.recv_to_end(&marker);
          EXPECT_LT(since(t0), 5.0);
          EXPECT_FALSE(marker);
          EXPECT_TRUE(back.bytes.empty());
        } else {
          EXPECT_FALSE(closed_within(ch.sock.get(), 3.0));
        }
        got = tk::read_to_end(target.get());
      }
      client.join();
      EXPECT_EQ(whole, !c.ends);
      // The client's reset is told once, to its reader or to its writer
      // still blocked (the reader then sees the end of the stream).
      if (c.ends) {
        EXPECT_TRUE(back.err == ECONNRESET ? write_err != ECONNRESET
                                           : back.err == 0 && write_err == ECONNRESET)
            << strerror(back.err) << " read, " << strerror(write_err) << " written";
      }
      EXPECT_EQ(got.err, c.ends ? ECONNRESET : 0) << strerror(got.err);
      EXPECT_EQ(got.bytes.size() < data.size(), c.ends) << got.bytes.size();
      EXPECT_EQ(got.bytes, data.substr(0, got.bytes.size()));
    } else if (c.kind == DOWN_STUCK) {
      const std::string data = tk::pattern(32 << 20, 13);
      std::atomic<size_t> sent{0};
      bool whole = true;
      std::thread server_side([&] {
        for (size_t at = 0; at < data.size() && whole; at += 65536) {
          whole = tk::write_all(target.get(), data.substr(at, 65536));
          if (whole) sent += 65536;
        }
      });
      wait_stuck(sent);
      auto t0 = Clock::now();
      server_side.join();
      EXPECT_LT(since(t0), 5.0);
      EXPECT_FALSE(whole);
      bool marker = true;
      tk::StreamEnd got = ch.recv_to_end(&marker);
      EXPECT_FALSE(marker);
      EXPECT_EQ(got.err, ECONNRESET);
      EXPECT_LT(got.bytes.size(), data.size());
      EXPECT_EQ(got.bytes, data.substr(0, got.bytes.size()));
    } else {
      ASSERT_TRUE(ch.send("before"));
      EXPECT_EQ(tk::read_n(target.get(), 6), "before");
      EXPECT_FALSE(closed_within(target.get(), 3.0));
      ASSERT_TRUE(ch.send("after"));
      ASSERT_TRUE(ch.send_marker());
      tk::StreamEnd got = tk::read_to_end(target.get());
      EXPECT_EQ(got.bytes, "after");
      EXPECT_EQ(got.err, 0);
    }
    ch.sock.reset();
    target.reset();
    if (c.flags[0] == "-s") t.server->signal(SIGTERM);
    EXPECT_EQ(t.server->wait(), 1);
    reader.stop();
    EXPECT_EQ(tk::occurrences(t.server->out(), "Warning: srlink(): 127.0.0.1: " + line),
              c.ends ? 1u : 0u)
        << t.server->out();
  }
}

}  // namespace
