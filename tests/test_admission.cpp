// SPDX-License-Identifier: BSD-2-Clause
// Who radidez lets in, and what it says about the rest: the replay memory,
// the log limiter and the handshake groups on their own; then with the real
// binaries a replayed link, a connect-and-close flood, a slow keyed client
// under a one-source flood, the idle time, the cap per address, a drain
// flood, and the fail2ban filter against radidez's own lines.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <sys/stat.h>
#include <fstream>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "admission.h"
#include "testkit.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Closes with a reset, as a process that dies does.
void reset_close(tk::Fd &fd) {
  struct linger now = {1, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  fd.reset();
}

const std::string KEY = tk::pattern(16, 5);  // the key of tk::Tunnel
const std::string ANSWER("Yup, I am still here.\0", 22);

// A bijection of 64-bit values: distinct inputs give distinct openings.
uint64_t spread(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

bool remember(uint64_t v) {
  unsigned char b[8];
  memcpy(b, &v, 8);
  return adm_remember(b, 0);
}

AdmSource source(const char *addr) {
  struct sockaddr_storage ss{};
  if (strchr(addr, ':')) {
    auto *a = reinterpret_cast<struct sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, addr, &a->sin6_addr);
  } else {
    auto *a = reinterpret_cast<struct sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, addr, &a->sin_addr);
  }
  AdmSource src;
  adm_source(&ss, &src);
  return src;
}

// ---- the pieces on their own (each in a child: the state is the process's) ----

TEST(ReplayMemory, ExactWithinItsWindowAndBoundedInMemory) {
  tk::Outcome o = tk::in_child([] {
    if (adm_remember(reinterpret_cast<const unsigned char *>("12345678"), 0)) return 10;  // no memory yet
    if (!adm_replayinit(4096) || adm_replaywindow() != 4096) return 11;
    size_t bytes = adm_replaybytes();
    if (!adm_replayinit(1 << 20) || adm_replaybytes() != bytes) return 12;  // set once
    // 100,000 distinct openings: every one new, including ones that differ
    // only in their high bits or are zero.
    constexpr uint64_t N = 100000;
    for (uint64_t i = 0; i < N; i++)
      if (!remember(i % 3 ? spread(i) : i << 40)) return 13;
    // The latest half window is all remembered (the window is kept per
    // part of the value range, so its edge is not exact); each sent again
    // is a replay, and stays one.
    for (uint64_t i = N - 2048; i < N; i++)
      if (remember(i % 3 ? spread(i) : i << 40) || remember(i % 3 ? spread(i) : i << 40)) return 14;
    // The oldest are forgotten: new again.
    for (uint64_t i = 1; i < 100; i++)
      if (!remember(i % 3 ? spread(i) : i << 40)) return 15;
    printf("%zu bytes for a window of %ld\n", adm_replaybytes(), adm_replaywindow());
    return adm_replaybytes() <= 16u * 4096 ? 0 : 16;
  });
  EXPECT_EQ(o.status, 0) << o.out;
}

// A client-first key must be new within a span back from now: once the
// full memory has pushed out a key taken within the span it cannot tell,
// and says so (remembering the key all the same, so that it is seen when it
// comes again); keys and openings share the memory.
TEST(ReplayMemory, AKeyIsOnlyNewWhileTheMemoryReachesBackTheSpan) {
  tk::Outcome o = tk::in_child([] {
    if (!adm_replayinit(256)) return 10;  // 16 stripes of 16
    auto within = [](uint64_t v, long now) {
      unsigned char b[8];
      memcpy(b, &v, 8);
      return adm_rememberwithin(b, now, 60000);
    };
    // Not full: new, then seen, whatever the times; an opening taken
    // before is seen as well.
    if (within(spread(1), 1000) != ADM_NEW || within(spread(1), 1001) != ADM_SEEN) return 11;
    unsigned char op[8];
    uint64_t v = spread(2);
    memcpy(op, &v, 8);
    if (!adm_remember(op, 1002) || within(spread(2), 1003) != ADM_SEEN) return 12;
    // 4,000 more keys at t = 2 s push out keys of that time: a key not
    // held is then unsure until 60 s later, and new after.
    for (uint64_t i = 3; i < 4003; i++)
      if (!remember(spread(i) ^ 0x5a5a)) return 13;  // dated 0, the helper's time
    for (uint64_t i = 5000; i < 9000; i++) {
      unsigned char b[8];
      uint64_t x = spread(i);
      memcpy(b, &x, 8);
      if (!adm_remember(b, 2000)) return 14;
    }
    if (within(spread(20000), 61000) != ADM_UNSURE) return 15;
    if (within(spread(20000), 61000) != ADM_SEEN) return 16;   // remembered
    if (within(spread(8999), 61000) != ADM_SEEN) return 17;    // the newest are still held
    if (within(spread(20001), 62001) != ADM_NEW) return 18;
    if (within(spread(20001), 62002) != ADM_SEEN) return 19;
    return 0;
  });
  EXPECT_EQ(o.status, 0) << o.out;
}

// A memory begun at `since` (the start) holds nothing from before: a key is
// unsure until the span has passed since then, however empty the memory,
// and remembered either way.
TEST(ReplayMemory, AKeyIsUnsureForTheSpanAfterTheStart) {
  tk::Outcome o = tk::in_child([] {
    if (!adm_replayinit(4096, 100000)) return 10;
    auto within = [](uint64_t v, long now) {
      unsigned char b[8];
      memcpy(b, &v, 8);
      return adm_rememberwithin(b, now, 60000);
    };
    if (within(spread(1), 100000) != ADM_UNSURE) return 11;
    if (within(spread(1), 100001) != ADM_SEEN) return 12;
    if (within(spread(2), 159999) != ADM_UNSURE) return 13;
    if (within(spread(3), 160000) != ADM_NEW) return 14;
    if (within(spread(2), 200000) != ADM_SEEN) return 15;  // the unsure one is held
    if (adm_replayheld() != 3) return 16;
    return 0;
  });
  EXPECT_EQ(o.status, 0) << o.out;
}

TEST(ReplayMemory, TheDefaultWindowFitsInSixtyFourMiB) {
  tk::Outcome o = tk::in_child([] {
    if (!adm_replayinit(ADM_REPLAY_WINDOW)) return 1;
    printf("%zu %ld\n", adm_replaybytes(), adm_replaywindow());
    return 0;
  });
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(o.out, std::to_string(64u << 20) + " " + std::to_string(4L << 20) + "\n");
}

TEST(LogLimiter, FirstFewPerAddressThenAFewASecondThenOneSummary) {
  tk::Outcome o = tk::in_child([] {
    AdmSource a = source("192.0.2.1"), b = source("192.0.2.2"), c = source("2001:db8::1");
    std::string told;
    auto ev = [&](AdmKind k, const AdmSource *s, long now, const char *name) {
      if (adm_tell(k, s, now)) told += name;
    };
    long t = 100000;
    for (int i = 0; i < 5; i++) ev(ADM_HANDSHAKE, &a, t, "a");  // 3 of a
    ev(ADM_HANDSHAKE, &b, t + 1, "b");                            // the fourth this second
    ev(ADM_HANDSHAKE, &c, t + 2, "c");                            // over the second's share
    ev(ADM_REPLAY, &a, t + 3, "R");                               // another kind: its own count
    for (int i = 0; i < 41230; i++) ev(ADM_HANDSHAKE, &b, t + 500, "b");
    printf("told %s held %d\n", told.c_str(), adm_held() ? 1 : 0);
    adm_flush(t + 999);  // the second is not over
    fflush(stdout);
    adm_flush(t + 1000);
    told.clear();
    ev(ADM_HANDSHAKE, &c, t + 1001, "c");  // a new second
    ev(ADM_HANDSHAKE, &a, t + 1002, "a");  // a was told three times already
    ev(ADM_HANDSHAKE, &a, t + 600000, "a");  // ten minutes on: told again (after the summary)
    printf("told %s held %d\n", told.c_str(), adm_held() ? 1 : 0);
    adm_flush(t + 700000);
    printf("held %d\n", adm_held() ? 1 : 0);
    return 0;
  });
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "told aaabR held 1\n"
            "Warning: ... and 41,233 more connections failed the handshake in the last second.\n"
            "Warning: ... and 1 more connections failed the handshake in the last second.\n"
            "told ca held 0\n"
            "held 0\n");
}

TEST(HandshakeGroups, OneSourceHoldsAQuarterAndIPv6CountsBySlashSixtyFour) {
  AdmGroups *t = adm_groupsnew(8);  // a share of 2
  ASSERT_NE(t, nullptr);
  const struct {
    const char *addr;
    const char *crowded_before;  // owner pushed out by a newcomer from addr, before it joins
  } steps[] = {
      {"192.0.2.1", ""},     {"192.0.2.1", ""},      {"192.0.2.1", "m0"},  {"192.0.2.2", ""},
      {"2001:db8::1", ""},   {"2001:db8::ffff", ""}, {"2001:db8::2", "m4"}, {"2001:db8:0:1::1", ""},
  };
  AdmMember m[8] = {};
  std::string names[8];
  for (int i = 0; i < 8; i++) {
    SCOPED_TRACE(steps[i].addr);
    names[i] = "m" + std::to_string(i);
    AdmSource src = source(steps[i].addr);
    void *crowded = adm_crowded(t, &src);
    EXPECT_EQ(crowded ? *static_cast<std::string *>(crowded) : "", steps[i].crowded_before);
    m[i].owner = &names[i];
    ASSERT_TRUE(adm_join(t, &m[i], &src));
  }
  // The largest group (192.0.2.1, three members) gives its oldest first.
  EXPECT_EQ(*static_cast<std::string *>(adm_biggest(t)), "m0");
  adm_leave(t, &m[0]);
  adm_leave(t, &m[0]);  // twice: nothing
  AdmSource first = source("192.0.2.1");
  EXPECT_EQ(*static_cast<std::string *>(adm_crowded(t, &first)), "m1");
  for (auto &x : m) adm_leave(t, &x);
  EXPECT_EQ(adm_biggest(t), nullptr);
  EXPECT_EQ(adm_crowded(t, &first), nullptr);
  adm_groupsfree(t);
}

TEST(HandshakeGroups, TheLargestGroupIsKnownExactlyAsGroupsGrowAndShrink) {
  // Each step joins (+) or takes out (-) the oldest member of a source;
  // then the owner that adm_biggest names: the oldest of the largest group,
  // of groups equally large the one that reached that size first.
  AdmGroups *t = adm_groupsnew(64);
  ASSERT_NE(t, nullptr);
  const struct {
    char op;
    const char *addr;
    const char *biggest;
  } steps[] = {
      {'+', "192.0.2.1", "192.0.2.1#0"},   {'+', "192.0.2.2", "192.0.2.1#0"},
      {'+', "192.0.2.2", "192.0.2.2#0"},   {'+', "192.0.2.1", "192.0.2.2#0"},
      {'+', "192.0.2.1", "192.0.2.1#0"},   {'+', "2001:db8::1", "192.0.2.1#0"},
      {'+', "2001:db8::2", "192.0.2.1#0"}, {'+', "2001:db8::3", "192.0.2.1#0"},
      {'+', "2001:db8::4", "2001:db8::1#0"},  // one /64: four members now
      {'-', "2001:db8::1", "192.0.2.1#0"},    // three: as many as 192.0.2.1, which got there first
      {'-', "2001:db8::2", "192.0.2.1#0"},    {'-', "192.0.2.1", "192.0.2.2#0"},  // all of two
      {'-', "192.0.2.1", "192.0.2.2#0"},      {'-', "192.0.2.2", "2001:db8::3#0"},
      {'+', "198.51.100.9", "2001:db8::3#0"},
      {'-', "2001:db8::3", "192.0.2.1#2"},    // all of one now: the one longest at that size
  };
  std::deque<AdmMember> members;
  std::deque<std::string> names;
  std::map<std::string, std::deque<AdmMember *>> by_addr;
  std::map<std::string, int> joined;
  for (const auto &st : steps) {
    SCOPED_TRACE(std::string(1, st.op) + st.addr);
    AdmSource src = source(st.addr);
    if (st.op == '+') {
      names.push_back(std::string(st.addr) + "#" + std::to_string(joined[st.addr]++));
      members.push_back({});
      members.back().owner = &names.back();
      ASSERT_TRUE(adm_join(t, &members.back(), &src));
      by_addr[st.addr].push_back(&members.back());
    } else {
      ASSERT_FALSE(by_addr[st.addr].empty());
      adm_leave(t, by_addr[st.addr].front());
      by_addr[st.addr].pop_front();
    }
    void *b = adm_biggest(t);
    EXPECT_EQ(b ? *static_cast<std::string *>(b) : "", st.biggest);
  }
  for (auto &m : members) adm_leave(t, &m);
  EXPECT_EQ(adm_biggest(t), nullptr);
  adm_groupsfree(t);
}

TEST(Limits, CapPerClientCountsIPv6ByItsSlashSixtyFour) {
  tk::Outcome o = tk::in_child([] {
    adm_init(0, 64, 4);
    // Addresses tried in turn, with how many of them get a slot.
    const struct {
      const char *prefix;
      int n;
      int taken;
    } cases[] = {
        {"2001:db8:1:2::", 20, 4},       // twenty of one /64: four
        {"2001:db8:1:2:ffff::", 3, 0},     // the same /64, written otherwise: none left
        {"2001:db8:1:3::", 5, 4},        // the next /64: its own four
        {"192.0.2.", 20, 20},             // IPv4: each address its own
        {"::ffff:198.51.100.", 6, 6},     // IPv4-mapped: IPv4 addresses too
    };
    AdmSource first = source("2001:db8:1:2::1");
    for (const auto &c : cases) {
      int taken = 0;
      for (int i = 1; i <= c.n; i++) {
        std::string a = c.prefix + std::to_string(i);
        if (a.rfind("::ffff:", 0) == 0) a = "::ffff:198.51.100." + std::to_string(i);
        AdmSource src = source(a.c_str());
        taken += adm_take(&src, a.c_str(), 0);
      }
      printf("%s %d\n", c.prefix, taken);
      if (taken != c.taken) return 1;
    }
    // One given back, by any address of the /64: one more fits.
    AdmSource other = source("2001:db8:1:2::abcd");
    adm_give(&first);
    if (!adm_take(&other, "2001:db8:1:2::abcd", 0) || adm_take(&other, "2001:db8:1:2::abcd", 0))
      return 2;
    return 0;
  });
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("Warning: Already serving 4 connections from 2001:db8:1:2::5; dropping a new one.\n"),
            std::string::npos)
      << o.out;
}

// ---- with the real binaries ----

// A target that counts its connections and keeps what each sent.
struct CountingTarget {
  std::mutex m;
  std::vector<std::string> got;
  tk::Target target{[this](int s) {
    std::string all = tk::read_all(s);
    std::lock_guard<std::mutex> g(m);
    got.push_back(all);
  }};
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> g(m);
    return got;
  }
};

// Sends a recorded link from `from`; returns what the server sent back
// until it closed.
std::string replay(int port, const std::string &bytes, const char *from) {
  tk::Fd r = tk::connect_from(port, from);
  tk::set_timeouts(r.get(), 15);
  if (!tk::write_all(r.get(), bytes)) return "write failed";
  return tk::read_all(r.get());
}

TEST(Replay, ARecordedLinkSentAgainIsRefusedBeforeTheTargetHearsOfIt) {
  CountingTarget target;
  tk::Tunnel t;
  ASSERT_TRUE(t.start_server(target.target.port()));
  const std::string rec = tk::recorded_link(KEY, "pay the bill once");
  ASSERT_FALSE(rec.empty());
  // The original link, still open.
  tk::Fd original = tk::connect_local(t.sport);
  tk::set_timeouts(original.get(), 15);
  ASSERT_TRUE(tk::write_all(original.get(), rec));
  EXPECT_EQ(tk::read_n(original.get(), tk::GREETING).size(), tk::GREETING);
  for (int i = 0; i < 250 && target.target.accepted() < 1; i++) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(target.target.accepted(), 1);
  // Sent again while it is open, and after it ended: each time the
  // server's opening and first message, then the end.
  EXPECT_EQ(replay(t.sport, rec, "127.0.0.2").size(), tk::GREETING);
  original.reset();
  for (int i = 0; i < 250 && target.received().empty(); i++) std::this_thread::sleep_for(20ms);
  for (int i = 0; i < 3; i++) EXPECT_EQ(replay(t.sport, rec, "127.0.0.2").size(), tk::GREETING);
  // A keyed client of its own still gets through.
  tk::Channel fresh;
  ASSERT_TRUE(tk::keyed_handshake(&fresh, t.sport, KEY, "127.0.0.2"));
  EXPECT_TRUE(fresh.send("fresh"));
  EXPECT_TRUE(fresh.send_marker());
  std::string dummy;
  EXPECT_EQ(fresh.recv(&dummy), 1);
  for (int i = 0; i < 250 && target.received().size() < 2; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(target.target.accepted(), 2);
  EXPECT_EQ(target.received(), (std::vector<std::string>{"pay the bill once", "fresh"}));
  t.server->signal(SIGTERM);
  EXPECT_EQ(t.server->wait(), 1);
  // Told with the address (three times: the limiter's share of one
  // address), the fourth counted.
  EXPECT_EQ(tk::occurrences(t.server->out(),
                            "Error: srlink(): 127.0.0.2: opening accepted before (a replayed link); refused.\n"),
            3u)
      << t.server->out();
}

TEST(LogLimiter, AConnectAndCloseFloodGivesAFewLinesASecond) {
  tk::Target target(tk::echo);
  tk::Tunnel t;
  ASSERT_TRUE(t.start_server(target.port(), {"-v"}));
  tk::OutputPump pump(t.server.get());
  constexpr int FLOOD = 3000;
  auto start = Clock::now();
  for (int i = 0; i < FLOOD; i++) {
    tk::Fd s = tk::connect_local(t.sport);
    ASSERT_TRUE(s);
  }
  double secs = since(start);
  // A keyed client among them is served and says nothing odd.
  tk::Channel ch;
  ASSERT_TRUE(tk::keyed_handshake(&ch, t.sport, KEY));
  EXPECT_TRUE(tk::echoes(&ch, "through the flood"));
  pump.stop();
  // Every failure is told or counted; the counts come within a second.
  std::string out;
  for (int i = 0; i < 100; i++) {
    t.server->pump(50);
    out = t.server->out();
    if (tk::held_back(out, "connections failed the handshake") +
            tk::occurrences(out, "; dropped.\n") >= FLOOD)
      break;
  }
  t.server->signal(SIGTERM);
  EXPECT_EQ(t.server->wait(), 1);
  out = t.server->out();
  size_t lines = tk::occurrences(out, "\n");
  printf("%d connect-and-close in %.1f s: %zu lines\n", FLOOD, secs, lines);
  EXPECT_EQ(tk::held_back(out, "connections failed the handshake") +
                tk::occurrences(out, "; dropped.\n"),
            static_cast<size_t>(FLOOD))
      << out;
  EXPECT_EQ(tk::held_back(out, "connections were accepted") +
                tk::occurrences(out, "Connection from 127.0.0.1.\n"),
            static_cast<size_t>(FLOOD) + 1)
      << out;
  // The first three failures of the address in full, with their detail.
  EXPECT_EQ(tk::occurrences(out, "; dropped.\n"), 3u) << out;
  EXPECT_EQ(tk::occurrences(out, "Error: nread(): Error reading from socket, 0 data read from socket.\n") +
                tk::occurrences(out, "Error: nwrite(): Error writing to socket.\n"),
            3u)
      << out;
  // A few lines a second: the three failures told, at most 20 new
  // connections and two summaries a second, and the keyed client's own
  // (against five lines for each connection).
  EXPECT_LT(static_cast<double>(lines), 30 + 22 * (secs + 2)) << out;
}

TEST(LogLimiter, AKeyHoldersFailingLinksAreToldAFewTimesThenCounted) {
  // Lines a key holder can cause at will, link after link: each kind told
  // in full for the first three links of the address, the rest counted in
  // the summaries.
  constexpr int LINKS = 40;
  tk::Target echo(tk::echo);
  int closed_port = tk::free_port();  // nothing listens there
  const struct {
    const char *name;
    int target;
    const char *line;     // a line of each event told
    const char *summary;  // the summary's kind
  } cases[] = {
      {"target refuses", closed_port,
       "Error: srlink(): Couldn't connect to target 127.0.0.1:", "links could not connect to the target"},
      {"client resets", echo.port(), "Error: crlink(): Error reading from remote host.\n",
       "links ended in an abort"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    tk::Tunnel t;
    ASSERT_TRUE(t.start_server(c.target));
    tk::OutputPump pump(t.server.get());
    for (int i = 0; i < LINKS; i++) {
      tk::Channel ch;
      ASSERT_TRUE(tk::keyed_handshake(&ch, t.sport, KEY, "127.0.0.2"));
      if (c.target == closed_port) {
        EXPECT_EQ(tk::read_all(ch.sock.get()), "");  // a reset, not a byte
      } else {
        ASSERT_TRUE(tk::echoes(&ch, "then gone"));
        reset_close(ch.sock);
      }
    }
    // Every link told or counted, the counts within a second or two.
    std::string out;
    for (int i = 0; i < 100; i++) {
      out = t.server->out();
      if (tk::occurrences(out, c.line) + tk::held_back(out, c.summary) >= LINKS) break;
      std::this_thread::sleep_for(50ms);
    }
    pump.stop();
    t.server->signal(SIGTERM);
    EXPECT_EQ(t.server->wait(), 1);
    out = t.server->out();
    EXPECT_EQ(tk::occurrences(out, c.line), 3u) << out;
    EXPECT_EQ(tk::held_back(out, c.summary), static_cast<size_t>(LINKS - 3)) << out;
    EXPECT_LT(tk::occurrences(out, "\n"), 40u) << out;
  }
}

// Slow keyed clients, four at a time, while silent
// connections from `sources` other addresses are opened as fast as the
// server drops them. Returns how many of `tries` got through.
int slow_clients_through_flood(int sources, int tries) {
  signal(SIGPIPE, SIG_IGN);  // a client pushed out finds its socket reset
  // 260 descriptors, two workers: a handshake list of 28 each, of which one
  // address may hold 7, so that four addresses fill it.
  tk::Target target(tk::echo);
  tk::Tunnel t;
  if (!t.start_server(target.port(), {"-w", "2"},
                      {"/bin/sh", "-c", "ulimit -n 260 && exec \"$0\" \"$@\""}))
    return -1;
  tk::OutputPump pump(t.server.get());
  std::atomic<bool> flooding{true};
  std::atomic<long> opened{0};
  std::thread flood([&] {
    std::deque<tk::Fd> held;
    for (int i = 0; flooding; i++) {
      std::string from = "127.0.0." + std::to_string(2 + i % sources);
      tk::Fd s = tk::connect_from(t.sport, from.c_str(), false);
      if (s) {
        held.push_back(std::move(s));
        opened++;
      }
      if (held.size() > 300) held.pop_front();
      std::this_thread::sleep_for(1ms);
    }
  });
  std::atomic<int> through{0};
  // Each of the four from an address of its own (127.0.1.1 to .4), as
  // four hosts.
  auto slow_client = [&](int i) {
    tk::Channel ch;
    // Every step bounded, the connect too (SO_SNDTIMEO covers it).
    ch.sock.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    tk::set_timeouts(ch.sock.get(), 15);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000101u + static_cast<uint32_t>(i));
    if (bind(ch.sock.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) return;
    a.sin_port = htons(static_cast<uint16_t>(t.sport));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(ch.sock.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || !ch.open(KEY))
      return;
    std::string hello;
    if (ch.recv(&hello) != 0) return;
    std::this_thread::sleep_for(1s);  // a slow path, or a slow machine
    if (ch.send(ANSWER) && tk::echoes(&ch, "late but welcome")) through++;
  };
  auto start = Clock::now();
  for (int round = 0; round < tries / 4; round++) {
    std::vector<std::thread> four;
    for (int i = 0; i < 4; i++) four.emplace_back(slow_client, i);
    for (auto &th : four) th.join();
  }
  double secs = since(start);
  flooding = false;
  flood.join();
  printf("%d sources: %d of %d slow keyed clients through %ld flood connections in %.1f s\n",
         sources, through.load(), tries, opened.load(), secs);
  // The list turned over several times a second.
  EXPECT_GT(opened.load() / secs, 200.0) << sources << " sources";
  return through;
}

TEST(Eviction, ASlowKeyedClientGetsThroughAFloodFromOneFourOrEightSources) {
  // Four sources together fill the list with their quarters, eight with
  // less each: a newcomer then pushes out one of the largest source's, not
  // the keyed client's handshake.
  for (int sources : {1, 4, 8}) {
    constexpr int TRIES = 20;
    EXPECT_GE(slow_clients_through_flood(sources, TRIES), TRIES * 95 / 100) << sources << " sources";
  }
}

TEST(Limits, IdleTimeEndsALinkThatCarriesNothingAsAnAbort) {
  // An echoing target that notes how each connection ended.
  std::mutex m;
  std::vector<std::string> ends;
  tk::Target target([&](int s) {
    tk::set_timeouts(s, 20);
    char buf[256];
    ssize_t n;
    while ((n = recv(s, buf, sizeof buf, 0)) > 0)
      if (send(s, buf, static_cast<size_t>(n), MSG_NOSIGNAL) < 0) break;
    std::lock_guard<std::mutex> g(m);
    ends.push_back(n == 0 ? "end of stream" : n < 0 && errno == ECONNRESET ? "reset" : "other");
  });
  tk::Tunnel t;
  ASSERT_TRUE(t.start_server(target.port(), {"-i", "1"}));
  tk::Channel idle, busy;
  ASSERT_TRUE(tk::keyed_handshake(&idle, t.sport, KEY));
  ASSERT_TRUE(tk::keyed_handshake(&busy, t.sport, KEY));
  ASSERT_TRUE(tk::echoes(&idle, "then nothing"));
  auto start = Clock::now();
  // A link that carries a byte every 0.4 s stays for 2.5 s and more.
  while (since(start) < 2.5) {
    ASSERT_TRUE(tk::echoes(&busy, "x"));
    std::this_thread::sleep_for(400ms);
  }
  // The idle one ended after a second: the client gets no end-of-link
  // marker, the target a reset.
  std::string frame;
  EXPECT_EQ(idle.recv(&frame), 2);
  EXPECT_TRUE(tk::echoes(&busy, "still here"));
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(ends, std::vector<std::string>{"reset"});
  }
  t.server->signal(SIGTERM);
  EXPECT_EQ(t.server->wait(), 1);
  EXPECT_EQ(tk::occurrences(t.server->out(),
                            "Warning: srlink(): 127.0.0.1: no data either way for 1 seconds; link ended.\n"),
            1u)
      << t.server->out();
}

TEST(Limits, CapPerClientAddress) {
  tk::Target target(tk::echo);
  tk::Tunnel t;
  ASSERT_TRUE(t.start_server(target.port(), {"-c", "2"}));
  tk::Channel a1, a2, a3, b1, a4;
  ASSERT_TRUE(tk::keyed_handshake(&a1, t.sport, KEY, "127.0.0.2"));
  ASSERT_TRUE(tk::keyed_handshake(&a2, t.sport, KEY, "127.0.0.2"));
  EXPECT_TRUE(tk::echoes(&a1, "one"));
  EXPECT_TRUE(tk::echoes(&a2, "two"));
  // A third from the same address is turned away after its handshake.
  ASSERT_TRUE(tk::keyed_handshake(&a3, t.sport, KEY, "127.0.0.2"));
  EXPECT_EQ(tk::read_all(a3.sock.get()), "");
  // Another address is not.
  ASSERT_TRUE(tk::keyed_handshake(&b1, t.sport, KEY, "127.0.0.3"));
  EXPECT_TRUE(tk::echoes(&b1, "other"));
  // Once one of the two has ended, the address has a slot again.
  ASSERT_TRUE(a1.send_marker());
  std::string dummy;
  EXPECT_EQ(a1.recv(&dummy), 1);
  bool served = false;
  for (int i = 0; i < 50 && !served; i++) {
    served = tk::keyed_handshake(&a4, t.sport, KEY, "127.0.0.2") && tk::echoes(&a4, "again");
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
  t.server->signal(SIGTERM);
  EXPECT_EQ(t.server->wait(), 1);
  EXPECT_NE(t.server->out().find("Warning: Already serving 2 connections from 127.0.0.2; dropping a new one.\n"),
            std::string::npos)
      << t.server->out();
}

TEST(Drains, AFloodOfLinksThatNeverReadLeavesKeyedClientsServed) {
  // Each link gets 256 KiB it never reads: the relay hands it all to the
  // kernel and ends, and the client's socket drains for up to a minute.
  // 128 descriptors: more drains than fit, so the oldest are cut short.
  tk::Target source([](int s) { tk::write_all(s, tk::pattern(256 << 10, 3)); });
  tk::Tunnel t;
  ASSERT_TRUE(t.start_server(source.port(), {},
                             {"/bin/sh", "-c", "ulimit -n 128 && exec \"$0\" \"$@\""}));
  tk::OutputPump pump(t.server.get());
  constexpr int LINKS = 200;
  std::vector<tk::Channel> lazy(LINKS);
  int through = 0;
  for (auto &ch : lazy) {
    if (!tk::keyed_handshake(&ch, t.sport, KEY)) continue;
    std::string first;
    if (ch.recv(&first) == 0 && !first.empty()) through++;  // the target was reached
    // Give the relay a moment to hand the rest to the kernel.
    std::this_thread::sleep_for(5ms);
  }
  printf("%d of %d keyed links served; radidez holds %d descriptors\n", through, LINKS,
         tk::count_fds(t.server->pid()));
  EXPECT_GE(through, LINKS * 95 / 100);
  EXPECT_LE(tk::count_fds(t.server->pid()), 128);
  pump.stop();
  t.server->signal(SIGTERM);
  EXPECT_EQ(t.server->wait(), 1);
  EXPECT_NE(t.server->out().find("; reset the oldest"), std::string::npos) << t.server->out();
  EXPECT_EQ(t.server->out().find("Too many open files"), std::string::npos) << t.server->out();
}

// ---- fail2ban ----

// fail2ban-regex's verdict on `lines`, each given the prefix of a log line
// ("Dec 13 05:30:02 host radidez[42]: "): the number of lines matched, or
// -1 when it did not run.
int f2b_matched(const tk::TempDir &conf, const std::vector<std::string> &lines) {
  std::string log;
  for (const std::string &l : lines) log += "Dec 13 05:30:02 host radidez[4242]: " + l + "\n";
  std::string path = conf.file("radidez.log", log);
  tk::Proc p({"/usr/bin/fail2ban-regex", "-c", conf.path(), path, "radidez"});
  if (p.wait(60) != 0) return -1;
  size_t at = p.out().find("\nLines: ");
  int total = 0, ignored = 0, matched = 0;
  if (at == std::string::npos ||
      sscanf(p.out().c_str() + at, "\nLines: %d lines, %d ignored, %d matched", &total, &ignored,
             &matched) != 3 ||
      total != static_cast<int>(lines.size()))
    return -1;
  return matched;
}

// The lines of radidez's output, as standard output has them (the
// journal's form under systemd) or without the level prefix (the system
// log's form with -f).
std::vector<std::string> split_lines(const std::string &out, bool syslog) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string l = out.substr(start, nl - start);
    if (l.empty()) continue;
    if (syslog)
      for (const char *prefix : {"Error: ", "Warning: ", "Debug: "})
        if (l.rfind(prefix, 0) == 0) l = l.substr(strlen(prefix));
    lines.push_back(l);
  }
  return lines;
}

TEST(Fail2ban, TheFilterCountsKeylessPeersAndNotKeyedLinks) {
  const char *common = "/etc/fail2ban/filter.d/common.conf";
  if (access("/usr/bin/fail2ban-regex", X_OK) != 0 || access(common, R_OK) != 0)
    GTEST_SKIP() << "fail2ban is not installed (Debian package fail2ban)";
  // The filter as installed: beside fail2ban's common definitions.
  tk::TempDir conf;
  ASSERT_EQ(mkdir((conf.path() + "/filter.d").c_str(), 0700), 0);
  auto slurp = [](const std::string &path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  };
  conf.file("filter.d/common.conf", slurp(common));
  conf.file("filter.d/radidez.conf", slurp(DIST_DIR "/fail2ban/filter.d/radidez.conf"));

  tk::Target target(tk::echo);
  tk::Tunnel t;
  ASSERT_TRUE(t.start_server(target.port(), {"-v"}));
  // Keyed links: a few, and one whose target is gone.
  for (int i = 0; i < 3; i++) {
    tk::Channel ch;
    ASSERT_TRUE(tk::keyed_handshake(&ch, t.sport, KEY, "127.0.0.5"));
    EXPECT_TRUE(tk::echoes(&ch, "keyed"));
  }
  const std::string rec = tk::recorded_link(KEY, "once");
  tk::Fd original = tk::connect_from(t.sport, "127.0.0.5");
  ASSERT_TRUE(tk::write_all(original.get(), rec));
  tk::set_timeouts(original.get(), 15);
  EXPECT_EQ(tk::read_n(original.get(), tk::GREETING).size(), tk::GREETING);
  for (int i = 0; i < 250 && target.accepted() < 4; i++) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);
  t.server->pump(200);
  const std::string keyed = t.server->out();
  // The flood without the key: connect-and-close, a wrong key, replays, a
  // PROXY header.
  // (Each kind's second over before the next: the limiter tells at most
  // four of a kind a second. Its summary says the second is over.)
  auto until = [&](const std::function<size_t()> &events, size_t want) {
    for (int i = 0; i < 200 && events() < want; i++) t.server->pump(50);
    return events();
  };
  auto failed = [&] { return tk::held_back(t.server->out(), "connections failed the handshake"); };
  // Clients that never answered: named, then counted in a line of their own.
  auto unanswered = [&] {
    const std::string &out = t.server->out();
    size_t n = tk::occurrences(out, "127.0.0.3: closed after the channel opening");
    const std::string tail = " more clients opened the channel but sent no CHANDSHAKE2";
    for (size_t at = out.find(tail); at != std::string::npos; at = out.find(tail, at + 1)) {
      size_t digits = at;
      while (digits > 0 && isdigit(static_cast<unsigned char>(out[digits - 1]))) digits--;
      if (digits < at) n += std::stoul(out.substr(digits, at - digits));
    }
    return n;
  };
  for (int i = 0; i < 30; i++) tk::connect_from(t.sport, "127.0.0.2");
  EXPECT_EQ(until(failed, 27), 27u) << t.server->out();
  for (int i = 0; i < 5; i++) {  // answers with another key, then closes
    tk::Channel ch;
    ch.sock = tk::connect_from(t.sport, "127.0.0.3");
    ASSERT_TRUE(ch.open(tk::pattern(16, 99)));
    ASSERT_TRUE(ch.send(ANSWER));
    shutdown(ch.sock.get(), SHUT_WR);
    tk::read_all(ch.sock.get());
  }
  EXPECT_EQ(until(unanswered, 5), 5u) << t.server->out();
  for (int i = 0; i < 2; i++) EXPECT_EQ(replay(t.sport, rec, "127.0.0.4").size(), tk::GREETING);
  // A client posing as a balancer, to claim another address.
  EXPECT_EQ(replay(t.sport, "PROXY TCP4 192.0.2.7 127.0.0.1 1 2\r\n", "127.0.0.6").size(), 8u);
  EXPECT_TRUE(t.server->waitfor("more connections failed the handshake in the last second.\n", 10));
  t.server->signal(SIGTERM);
  EXPECT_EQ(t.server->wait(), 1);
  const std::string flood = t.server->out().substr(keyed.size());
  // Three of each address told in full; both replays.
  for (const char *who : {"127.0.0.2: ", "127.0.0.3: "})
    EXPECT_EQ(tk::occurrences(flood, who), 3u) << who << "\n" << flood;
  EXPECT_EQ(tk::occurrences(flood, "127.0.0.4: opening accepted before (a replayed link); refused.\n"), 2u)
      << flood;
  EXPECT_EQ(tk::occurrences(flood, "127.0.0.6: PROXY header from an address not trusted (-P); refused.\n"), 1u)
      << flood;
  for (bool syslog : {false, true}) {
    SCOPED_TRACE(syslog ? "system log" : "journal");
    std::vector<std::string> kl = split_lines(keyed, syslog), fl = split_lines(flood, syslog);
    EXPECT_GT(kl.size(), 5u);
    EXPECT_EQ(f2b_matched(conf, kl), 0) << keyed;
    EXPECT_EQ(f2b_matched(conf, fl), 9) << flood;
  }
}

}  // namespace
