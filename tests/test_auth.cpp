// SPDX-License-Identifier: BSD-2-Clause
// The authenticated channel between the real programs: which mode each
// pairing of new and classic ends takes, -A's refusals, and what a man in
// the middle gets by flipping a bit, cutting the stream or replaying a link.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "authchan.h"
#include "noise.h"
#include "records.h"
#include "testkit.h"

namespace {

using namespace std::chrono_literals;

const std::string KEY = tk::pattern(16, 5);  // the Tunnel's key
const std::string HELLO1("You still there?\0", 17);
const std::string HELLO2("Yup, I am still here.\0", 22);

// Sends `what` through the tunnel's application side, half-closes, and
// returns what came back and how the stream ended.
tk::StreamEnd exchange(tk::Tunnel &t, const std::string &what) {
  tk::Fd app = t.app();
  tk::set_timeouts(app.get(), 20);
  int werr = 0;
  std::thread w([&] {
    if (tk::write_all(app.get(), what))
      shutdown(app.get(), SHUT_WR);
    else
      werr = errno;
  });
  tk::StreamEnd e = tk::read_to_end(app.get());
  w.join();
  // A reset is reported once: to the writer, when it comes while the
  // writer is still at work, and the reader then sees an end of stream.
  if (e.err == 0 && werr == ECONNRESET) e.err = werr;
  return e;
}

// A man in the middle between tarnel and radidez: one connection at a time,
// each passed on to `to`. In the direction chosen it flips one bit of byte
// `flip` (when >= 0), or ends the connection toward tarnel with a close
// after `cut` bytes (when >= 0). It records what the client sent.
class Mitm {
 public:
  // `records` >= 0: the connection toward tarnel ends (a close) right after
  // that many whole records have passed, counted from the end of the
  // 135-byte greeting (overrides `cut`).
  Mitm(int to, bool down, long flip, long cut, long records = -1)
      : to_(to), down_(down), flip_(flip), cut_(cut), records_(records) {
    listen_ = tk::listen_local(&port_);
    th_ = std::thread([this] { run(); });
  }
  ~Mitm() {
    stop_ = true;
    shutdown(listen_.get(), SHUT_RDWR);
    th_.join();
  }
  int port() const { return port_; }
  std::string sent() {
    std::lock_guard<std::mutex> g(m_);
    return up_;
  }

 private:
  void run() {
    while (!stop_) {
      tk::Fd c = tk::accept_within(listen_.get(), 1);
      if (!c) continue;
      tk::Fd s = tk::connect_local(to_);
      std::thread a([&] { pump(c.get(), s.get(), false); });
      pump(s.get(), c.get(), true);
      a.join();
    }
  }
  void pump(int from, int to, bool down) {
    char buf[4096];
    long at = 0;
    for (;;) {
      ssize_t n = read(from, buf, sizeof buf);
      if (n <= 0) break;
      if (!down) {
        std::lock_guard<std::mutex> g(m_);
        up_.append(buf, static_cast<size_t>(n));
      }
      if (down == down_ && flip_ >= at && flip_ < at + n) buf[flip_ - at] ^= 0x10;
      long cut = cut_;
      if (down) {
        std::lock_guard<std::mutex> g(m_);
        downseen_.append(buf, static_cast<size_t>(n));
        if (down_ && records_ >= 0) cut = walk(records_, nullptr);
      }
      if (down && down_ && cut >= 0 && at + n >= cut) {
        tk::write_all(to, std::string(buf, static_cast<size_t>(cut - at)));
        break;
      }
      if (!tk::write_all(to, std::string(buf, static_cast<size_t>(n)))) break;
      at += n;
    }
    shutdown(to, SHUT_WR);
    shutdown(from, SHUT_RD);
  }

 public:
  // The content bytes that the first `k` records of the server's stream
  // carried (each record: 2 length bytes, the type, the content, a 16-byte
  // tag), or -1 while they have not all been seen.
  long carried(long k) {
    std::lock_guard<std::mutex> g(m_);
    long content = 0;
    return walk(k, &content) < 0 ? -1 : content;
  }

 private:
  // Where record `k` ends in the server's stream (and the content of the
  // records before it), or -1 while unknown.
  long walk(long k, long *content) const {
    size_t at = tk::GREETING;
    for (long i = 0; i < k; i++) {
      if (downseen_.size() < at + 2) return -1;
      size_t len = static_cast<unsigned char>(downseen_[at]) << 8 |
                   static_cast<unsigned char>(downseen_[at + 1]);
      if (content) *content += static_cast<long>(len) - 17;
      at += 2 + len;
    }
    return static_cast<long>(at);
  }
  int to_;
  bool down_;
  long flip_, cut_, records_;
  std::string downseen_;
  tk::Fd listen_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::string up_;
  std::thread th_;
};

// Either suite, as tarnel picks it; TARNEL_SUITE=classic (a measuring
// knob) makes tarnel answer the offer as a classic client does, and the link
// takes the classic channel.
TEST(Auth, NewEndsTakeTheAuthenticatedChannelWithEitherSuite) {
  const std::string data = tk::pattern(300000, 9);
  for (const char *suite : {"aesgcm", "chachapoly", "classic"}) {
    SCOPED_TRACE(suite);
    setenv("TARNEL_SUITE", suite, 1);
    tk::Target target(tk::echo);
    tk::Tunnel t;
    ASSERT_TRUE(t.start_server(target.port(), {"-v", "-d"}));
    ASSERT_TRUE(t.start_client({"-s", "-v", "-d"}));
    tk::StreamEnd e = exchange(t, data);
    EXPECT_EQ(e.err, 0);
    EXPECT_TRUE(e.bytes == data) << e.bytes.size();
    if (suite[1] == 'l') {
      EXPECT_TRUE(t.server->waitfor("Got CHANDSHAKE2 from"));
      EXPECT_EQ(t.client->out().find("Authenticated channel"), std::string::npos);
      EXPECT_EQ(t.server->out().find("authenticated channel"), std::string::npos);
      continue;
    }
    std::string name = std::string("Noise_NNpsk0_25519_") +
                       (suite[0] == 'a' ? "AESGCM" : "ChaChaPoly") + "_SHA256";
    EXPECT_TRUE(t.client->waitfor("Debug: crlink(): Authenticated channel: " + name + "\n"));
    EXPECT_TRUE(t.server->waitfor("authenticated channel, " + name + ".\n"));
  }
  unsetenv("TARNEL_SUITE");
}

TEST(Auth, ClassicPeersGetTheClassicWireAndMinusARefusesThem) {
  tk::Target target(tk::echo);
  // A classic server of the test's: the new tarnel answers exactly as a
  // classic client does, and its data goes in frames.
  for (bool required : {false, true}) {
    SCOPED_TRACE(required ? "tarnel -A" : "tarnel");
    tk::Tunnel t;
    int lport;
    tk::Fd lfd = tk::listen_local(&lport);
    std::vector<std::string> flags = {"-s"};
    if (required) flags.push_back("-A");
    ASSERT_TRUE(t.start_client(flags, "", lport));
    tk::Fd app = t.app();
    tk::set_timeouts(app.get(), 20);
    tk::Channel ch;
    std::string answer;
    if (!required) {
      ASSERT_TRUE(tk::serve_handshake(lfd.get(), KEY, &ch, HELLO1, &answer));
      EXPECT_EQ(answer, HELLO2);
      ASSERT_TRUE(tk::write_all(app.get(), "classic"));
      std::string got;
      ASSERT_EQ(ch.recv(&got), 0);
      EXPECT_EQ(got, "classic");
      continue;
    }
    // tarnel -A speaks first; a classic server takes its tag for an
    // opening and greets as ever: no valid answer.
    ch.sock = tk::accept_within(lfd.get(), 15);
    ASSERT_TRUE(ch.sock && ch.open(KEY) && ch.send(HELLO1));
    tk::StreamEnd e = tk::read_to_end(app.get());
    EXPECT_EQ(e.bytes, "");
    EXPECT_EQ(e.err, ECONNRESET);
    EXPECT_TRUE(t.client->waitfor("Error: crlink(): The server gave no valid answer to the "
                                  "client-first handshake; refused (-A).\n"));
  }
  // A classic client of the test's with the new radidez: classic, byte-exact
  // frames; under -A refused with one line naming the address.
  for (bool required : {false, true}) {
    SCOPED_TRACE(required ? "radidez -A" : "radidez");
    tk::Tunnel t;
    ASSERT_TRUE(t.start_server(target.port(), required ? std::vector<std::string>{"-A"}
                                                       : std::vector<std::string>{}));
    tk::Channel ch;
    ASSERT_TRUE(tk::keyed_handshake(&ch, t.sport, KEY));
    if (!required) {
      EXPECT_TRUE(tk::echoes(&ch, "classic frames"));
      continue;
    }
    EXPECT_TRUE(tk::closed_within(ch.sock.get(), 10));
    EXPECT_TRUE(t.server->waitfor("Error: srlink(): 127.0.0.1: classic client, the authenticated "
                                  "channel is required (-A); dropped.\n"));
  }
}

// Every bit flipped by a man in the middle, either way, between radidez -A
// and a tarnel that answers the offer (the offer, the answer, records) or a
// tarnel -A that speaks first (its message: tag, suite, length, key, clock;
// radidez's answer: length, key, tag, and the payload byte of a decline;
// records): the link is refused or
// reset; no byte that arrives differs from what was sent. Without radidez
// -A a flip in the offer's tag hides the offer, and the link goes on,
// intact, in the classic mode (the downgrade that -A is for). radidez's
// opening, which tarnel -A drops unread, is left out for it.
TEST(Auth, AFlippedBitAnywhereNeverDeliversAWrongByte) {
  const std::string data = tk::pattern(40000, 3);
  // A flip in an opening leaves tarnel waiting for a frame that never ends;
  // one of the client-first length, radidez waiting for bytes that never
  // come.
  tk::ScopedEnv limit("TARNEL_HANDSHAKE_SECONDS", "2");
  struct Case {
    const char *name;
    bool first;  // tarnel -A, which speaks first
    bool down;
    long at;
    bool hidden = false;  // the offer hidden: a classic answer, which radidez -A refuses
    bool declined = false;  // toward a radidez that declines early data (L = 49)
  } cases[] = {
      {"server opening", false, true, 3},
      {"offer tag", false, true, 8 + 2 + 17 + 2, true},
      {"offer e", false, true, 8 + 2 + 26 + 5},
      {"offer AESGCM tag", false, true, 8 + 2 + 26 + 40},
      {"client opening", false, false, 4},
      {"answer text", false, false, 8 + 2 + 5},
      {"answer e", false, false, 8 + 2 + 22 + 12},
      {"answer tag", false, false, 8 + 2 + 22 + 50},
      {"client record length", false, false, 82},
      {"client record body", false, false, 8 + 82 + 300},
      {"client late record", false, false, 30000},
      {"server record", false, true, 135 + 500},
      {"server late record", false, true, 135 + 20000},
      {"-A: client tag", true, false, 3},
      {"-A: client suite", true, false, 8},
      {"-A: client length", true, false, 10},
      {"-A: client e", true, false, 11 + 5},
      {"-A: client clock", true, false, 11 + 32 + 3},
      {"-A: client late record", true, false, 30000},
      {"-A: answer length", true, true, 8 + 1},
      {"-A: answer e", true, true, 8 + 2 + 5},
      {"-A: answer tag", true, true, 8 + 2 + 40},
      {"-A: server record", true, true, 58 + 500},
      {"-A: server late record", true, true, 58 + 20000},
      // Message 2 with its payload byte, the decline (at 8 + 2 + 32).
      {"-A declined: answer length", true, true, 8 + 1, false, true},
      {"-A declined: answer payload", true, true, 8 + 2 + 32, false, true},
      {"-A declined: answer tag", true, true, 8 + 2 + 45, false, true},
      {"-A declined: client late record", true, false, 30000, false, true},
      {"-A declined: server record", true, true, 59 + 500, false, true},
  };
  tk::Target target(tk::echo);
  tk::Tunnel t, d;
  {
    tk::ScopedEnv early("TARNEL_EARLY_AT_START", "1");
    ASSERT_TRUE(t.start_server(target.port(), {"-A"}));
  }
  d.keyfile = t.keyfile;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Started when its cases come, so that they come within its first
    // minute, while it declines.
    if (c.declined && !d.server) {
      ASSERT_TRUE(d.start_server(target.port(), {"-A"}));
    }
    Mitm m(c.declined ? d.sport : t.sport, c.down, c.at, -1);
    tk::Tunnel cl;
    cl.keyfile = t.keyfile;
    ASSERT_TRUE(cl.start_client(c.first ? std::vector<std::string>{"-s", "-A"}
                                        : std::vector<std::string>{"-s"},
                                "", m.port()));
    tk::StreamEnd e = exchange(cl, data);
    if (c.hidden) {
      // A classic link whose server closed after the application's own
      // end: the classic tarnel cannot tell it from an empty answer.
      EXPECT_EQ(e.bytes, "");
      EXPECT_TRUE(t.server->waitfor("classic client, the authenticated channel is required (-A); "
                                    "dropped.\n"));
      continue;
    }
    EXPECT_NE(e.err, 0);  // never a clean end
    EXPECT_TRUE(data.compare(0, e.bytes.size(), e.bytes) == 0) << e.bytes.size();
  }
  // The declined cases met a decline.
  EXPECT_TRUE(d.server->waitfor("bytes of early data declined, waiting for the client's first "
                                "record.\n"));
}

// The server->client stream cut after any number of bytes once the records
// run, and at every record boundary of a reply of several records: tarnel
// delivers exactly the records that came whole, then resets the
// application; only the cut after the END record is a clean end.
TEST(Auth, TruncationAtAnyPointIsAResetNeverACleanEnd) {
  const std::string data = tk::pattern(2000, 4);
  tk::Target target(tk::echo);
  tk::Tunnel t;
  ASSERT_TRUE(t.start_server(target.port()));
  // The reply comes back as one record of 2000 + 19 bytes after the 135
  // bytes of the greeting, then radidez's END (19 bytes).
  for (long cut : {135L, 136L, 137L, 1000L, 135L + 2019 - 1, 135L + 2019, 135L + 2019 + 10}) {
    SCOPED_TRACE(cut);
    Mitm m(t.sport, true, -1, cut);
    tk::Tunnel cl;
    cl.keyfile = t.keyfile;
    ASSERT_TRUE(cl.start_client({"-s"}, "", m.port()));
    tk::StreamEnd e = exchange(cl, data);
    EXPECT_EQ(e.err, ECONNRESET);
    EXPECT_TRUE(e.bytes.empty() || e.bytes == data) << e.bytes.size();
  }
  // A reply of several records (the echo of 100,000 bytes comes back in
  // records of at most 16 KiB, then END), cut after each whole record: the
  // application gets exactly what those records carried.
  const std::string big = tk::pattern(100000, 6);
  for (long k = 0;; k++) {
    SCOPED_TRACE("after record " + std::to_string(k));
    ASSERT_LT(k, 64) << "no END after 64 records";
    Mitm m(t.sport, true, -1, -1, k);
    tk::Tunnel cl;
    cl.keyfile = t.keyfile;
    ASSERT_TRUE(cl.start_client({"-s"}, "", m.port()));
    tk::StreamEnd e = exchange(cl, big);
    if (e.err == 0) {
      // Only the cut after END ends cleanly: the whole reply, which took
      // several records.
      EXPECT_TRUE(e.bytes == big);
      EXPECT_GE(k, 8);
      break;
    }
    EXPECT_EQ(e.err, ECONNRESET);
    EXPECT_EQ(static_cast<long>(e.bytes.size()), m.carried(k));
    EXPECT_TRUE(big.compare(0, e.bytes.size(), e.bytes) == 0);
  }
}

// The bytes of a whole authenticated link sent again: the server's
// ephemeral key is new, so the answer fails to verify and the target never
// hears of it.
TEST(Auth, AReplayedAuthenticatedLinkIsRefused) {
  tk::Target target(tk::echo);
  tk::Tunnel t;
  ASSERT_TRUE(t.start_server(target.port()));
  Mitm m(t.sport, true, -1, -1);
  tk::Tunnel cl;
  cl.keyfile = t.keyfile;
  ASSERT_TRUE(cl.start_client({"-s"}, "", m.port()));
  tk::StreamEnd e = exchange(cl, "once only");
  EXPECT_EQ(e.bytes, "once only");
  ASSERT_EQ(target.accepted(), 1);
  std::string rec = m.sent();
  tk::Fd r = tk::connect_local(t.sport);
  tk::set_timeouts(r.get(), 15);
  ASSERT_TRUE(tk::write_all(r.get(), rec));
  EXPECT_EQ(tk::read_all(r.get()).size(), tk::GREETING);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(target.accepted(), 1);
  EXPECT_TRUE(t.server->waitfor("answer to the authenticated channel's offer malformed or not "
                                "verified; dropped.\n"));
}

// How often `needle` occurs in the readable memory of process `pid`, read
// a piece at a time. Mappings of 1 GiB or more are left out: the program's
// own memory is far smaller, and a sanitizer's shadow is terabytes of
// reserved pages.
int in_memory(pid_t pid, const std::string &needle) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  tk::Fd mem(open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  int hits = 0;
  std::string line, piece(1 << 20, '\0');
  while (std::getline(maps, line)) {
    unsigned long from, to;
    char perms[5];
    if (sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r' ||
        to - from >= (1UL << 30))
      continue;
    std::string carry;  // the end of the last piece, for a needle across two
    for (unsigned long at = from; at < to; at += piece.size()) {
      size_t want = std::min<unsigned long>(piece.size(), to - at);
      ssize_t n = pread(mem.get(), piece.data(), want, static_cast<off_t>(at));
      if (n <= 0) break;
      std::string data = carry + piece.substr(0, static_cast<size_t>(n));
      for (size_t f = data.find(needle); f != std::string::npos; f = data.find(needle, f + 1))
        hits++;
      carry = data.substr(data.size() - std::min(data.size(), needle.size() - 1));
    }
  }
  return hits;
}

// A child of tarnel -s serves one link: once its handshake is done it keeps
// neither the key nor the key derived from it, in either mode, while its
// listener (which opens every next link) keeps both.
TEST(Auth, AServingChildKeepsNoCopyOfTheKey) {
  if (getuid() != 0) GTEST_SKIP() << "reads another process's memory: needs root";
  std::string psk(32, '\0');
  ASSERT_EQ(C_noisepsk(KEY.data(), reinterpret_cast<unsigned char *>(psk.data())), 1);
  tk::Target target(tk::echo);
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode == 0 ? "classic" : mode == 1 ? "authenticated" : "client first");
    tk::Tunnel t;
    ASSERT_TRUE(t.start_server(target.port(), mode ? std::vector<std::string>{"-A"}
                                                   : std::vector<std::string>{"-S"}));
    ASSERT_TRUE(t.start_client(mode == 2 ? std::vector<std::string>{"-s", "-A"}
                                         : std::vector<std::string>{"-s"}));
    tk::Fd app = t.app();
    tk::set_timeouts(app.get(), 10);
    ASSERT_TRUE(tk::write_all(app.get(), "ping"));
    ASSERT_EQ(tk::read_n(app.get(), 4), "ping");  // the link runs
    auto kids = tk::children_of(t.client->pid());
    ASSERT_EQ(kids.size(), 1u);
    EXPECT_EQ(in_memory(kids[0], KEY), 0);
    EXPECT_EQ(in_memory(kids[0], psk), 0);
    EXPECT_GE(in_memory(t.client->pid(), KEY), 1);  // the scan finds what is there
    EXPECT_GE(in_memory(t.client->pid(), psk), 1);
  }
}

// ---- the client-first variant: tarnel -A speaks first ----

// A tarnel -A for one link (no -s), toward radidez at `sport`, handed a
// listening socket on `lp` on which the application (*app) has already
// connected, written `data` and half-closed: its bytes wait before tarnel
// even starts, so they go as early data, whatever the timing. Null (the
// test failed) when tarnel does not start.
std::unique_ptr<tk::Proc> early_client(tk::Port &lp, const std::string &keyfile, int sport,
                                       const std::string &data, tk::Fd *app) {
  int lfd = lp.listening(4);
  EXPECT_GE(lfd, 0);
  if (lfd < 0) return nullptr;
  *app = tk::connect_local(lp.port());
  tk::set_timeouts(app->get(), 20);
  EXPECT_TRUE(tk::write_all(app->get(), data));
  shutdown(app->get(), SHUT_WR);
  auto client = std::make_unique<tk::Proc>(
      std::vector<std::string>{TARNEL_BIN, "-A", "-d", "-k", keyfile, "-t",
                               "127.0.0.1:" + std::to_string(sport), "-p",
                               std::to_string(lp.port())},
      lfd);
  if (!lp.served(*client, "tarnel")) {
    ADD_FAILURE() << "tarnel did not start";
    return nullptr;
  }
  return client;
}

TEST(Auth, ClientFirstCarriesDataBothWaysWithAndWithoutEarlyData) {
  const std::string data = tk::pattern(20000, 6);  // more than the early data's 16384 bytes
  // The early case with ChaChaPoly and radidez -A, the late one (a target
  // that speaks first, an application that waits for it) with AES-GCM and
  // radidez without -A.
  {
    SCOPED_TRACE("early data");
    tk::ScopedEnv suite("TARNEL_SUITE", "chachapoly");
    tk::Target target(tk::echo);
    tk::Tunnel t;
    ASSERT_TRUE(t.start_server(target.port(), {"-A", "-d"}));
    tk::Port lp;
    tk::Fd app;
    auto cp = early_client(lp, t.keyfile, t.sport, data, &app);
    ASSERT_TRUE(cp);
    tk::Proc &client = *cp;
    tk::StreamEnd e = tk::read_to_end(app.get());
    EXPECT_EQ(e.err, 0);
    EXPECT_TRUE(e.bytes == data) << e.bytes.size();
    EXPECT_TRUE(client.waitfor("Debug: crlink(): Sending the client-first handshake message with "
                               "16384 bytes of early data.\n"));
    EXPECT_TRUE(client.waitfor("Debug: crlink(): Authenticated channel, client first: "
                               "Noise_NNpsk0_25519_ChaChaPoly_SHA256\n"));
    EXPECT_TRUE(t.server->waitfor("Debug: srlink(): Got the client-first handshake from 127.0.0.1: "
                                  "authenticated channel, Noise_NNpsk0_25519_ChaChaPoly_SHA256, "
                                  "16384 bytes of early data.\n"));
    EXPECT_EQ(client.wait(20), 1);  // without -s: one link, which reached the relay
  }
  {
    SCOPED_TRACE("no early data");
    tk::ScopedEnv suite("TARNEL_SUITE", "aesgcm");
    tk::Target target([](int s) {
      tk::write_all(s, "220 ready\r\n");
      tk::echo(s);
    });
    tk::Tunnel t;
    ASSERT_TRUE(t.start_server(target.port(), {"-d"}));
    ASSERT_TRUE(t.start_client({"-s", "-A", "-d"}));
    tk::Fd app = t.app();
    tk::set_timeouts(app.get(), 20);
    ASSERT_TRUE(t.client->waitfor("with 0 bytes of early data.\n"));
    EXPECT_EQ(tk::read_n(app.get(), 11), "220 ready\r\n");
    ASSERT_TRUE(tk::write_all(app.get(), data));
    shutdown(app.get(), SHUT_WR);
    tk::StreamEnd e = tk::read_to_end(app.get());
    EXPECT_EQ(e.err, 0);
    EXPECT_TRUE(e.bytes == data) << e.bytes.size();
    EXPECT_TRUE(t.server->waitfor("authenticated channel, Noise_NNpsk0_25519_AESGCM_SHA256, 0 "
                                  "bytes of early data.\n"));
  }
}

// The client's first bytes, made here: the tag, the suite, the length and
// message 1 with the clock `clock` and the early data; *hs is kept for
// radidez's answer (none kept when hs is null).
std::string first_bytes(C_noisehs *hs, uint64_t clock, const std::string &early) {
  C_noisehs own{};
  if (!hs) hs = &own;
  unsigned char psk[32];
  C_noisepsk(KEY.data(), psk);
  std::string out(C_FIRST_HEAD + C_FIRST_MSGMAX, '\0');
  size_t n = C_firstmake(hs, psk, C_NOISE_AESGCM, clock,
                         reinterpret_cast<const unsigned char *>(early.data()), early.size(),
                         reinterpret_cast<unsigned char *>(out.data()));
  out.resize(n);
  C_noisehswipe(&own);
  return out;
}

// Opens the whole record `rec` with ac's receiving state: its type and
// content, or false when it does not open.
bool open_record(C_authchan *ac, std::string rec, C_rectype *type, std::string *content) {
  unsigned char *c;
  size_t clen, used;
  if (C_recopen(&ac->recv, reinterpret_cast<unsigned char *>(rec.data()), rec.size(), type, &c,
                &clen, &used) != C_REC_OK)
    return false;
  content->assign(reinterpret_cast<char *>(c), clen);
  return true;
}

// Sends a client's first bytes to radidez at `port`, which forwards early
// data at once (TARNEL_EARLY_AT_START). Accepted: radidez's answer (L = 48)
// verifies and the echoing target's first record comes back with `expect`;
// refused: radidez sends its opening and closes.
void first_link(int port, C_noisehs *hs, const std::string &bytes, bool accepted,
                const std::string &expect) {
  tk::Fd c = tk::connect_local(port);
  tk::set_timeouts(c.get(), 15);
  ASSERT_TRUE(tk::write_all(c.get(), bytes));
  if (!accepted) {
    shutdown(c.get(), SHUT_WR);  // all is sent (a message cut short ends here)
    EXPECT_EQ(tk::read_all(c.get()).size(), 8u);  // the opening, then the close
    C_noisehswipe(hs);
    return;
  }
  std::string answer = tk::read_n(c.get(), 8 + C_FIRST_ANSWER);
  ASSERT_EQ(answer.size(), 8 + C_FIRST_ANSWER);
  C_authchan ac{};
  bool declined = true;
  ASSERT_TRUE(C_firstfinish(hs, reinterpret_cast<const unsigned char *>(answer.data()) + 10,
                            C_AUTH_MSG, &ac, &declined));
  EXPECT_FALSE(declined);
  C_rectype type;
  std::string content;
  EXPECT_TRUE(open_record(&ac, tk::read_n(c.get(), 2 + 1 + expect.size() + 16), &type, &content));
  EXPECT_EQ(type, C_REC_DATA);
  EXPECT_EQ(content, expect);
  C_authwipe(&ac);
}

// Early data can be replayed: radidez lets it through only for a message 1
// whose clock is within 30 s of its own and whose ephemeral key it has not
// seen. A replay, a clock too far off either way, a message that does not
// verify, is malformed or ends before it is whole: refused with one line,
// and the target hears nothing.
TEST(Auth, ClientFirstEarlyDataGoesOnceAndOnlyInTime) {
  tk::ScopedEnv early("TARNEL_EARLY_AT_START", "1");
  tk::Target target(tk::echo);
  tk::Tunnel t;
  ASSERT_TRUE(t.start_server(target.port(), {"-A"}));
  C_noisehs hs{};
  const std::string once = first_bytes(&hs, C_wallms(), "GET /once");
  first_link(t.sport, &hs, once, true, "GET /once");
  ASSERT_EQ(target.accepted(), 1);
  const std::string refused = "; client-first link refused.\n";
  struct Case {
    const char *name;
    long clock;   // ms from now
    long flip;    // the byte flipped, or -1
    size_t cut;   // the bytes sent, when fewer than all
    bool again;   // the first link's bytes again
    bool accepted;
    std::string line;
  } cases[] = {
      {"replayed", 0, -1, 0, true, false,
       "Error: srlink(): 127.0.0.1: opening accepted before (a replayed link); refused.\n"},
      {"31 s behind", -31000, -1, 0, false, false, " ms off this server's (more than 30 s)" + refused},
      {"31 s ahead", 31000, -1, 0, false, false, " ms off this server's (more than 30 s)" + refused},
      {"early data flipped", 0, 11 + 32 + 8 + 2, 0, false, false,
       "Error: srlink(): 127.0.0.1: client-first handshake message not verified (wrong key?); "
       "dropped.\n"},
      {"unknown suite", 0, 8, 0, false, false,
       "Error: srlink(): 127.0.0.1: client-first handshake message malformed; dropped.\n"},
      {"cut short", 0, -1, 40, false, false,
       "Error: srlink(): 127.0.0.1: client-first handshake message cut short; dropped.\n"},
      {"25 s behind", -25000, -1, 0, false, true, ""},
      {"25 s ahead", 25000, -1, 0, false, true, ""},
  };
  int accepted = 1;
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    C_noisehs h{};
    std::string bytes = c.again ? once : first_bytes(&h, C_wallms() + c.clock, "GET /within");
    if (c.flip >= 0) bytes[static_cast<size_t>(c.flip)] ^= 0x10;
    if (c.cut) bytes.resize(c.cut);
    first_link(t.sport, &h, bytes, c.accepted, "GET /within");
    if (c.accepted) accepted++;
    if (!c.accepted) {
      EXPECT_TRUE(t.server->waitfor(c.line));
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(target.accepted(), accepted);
  }
}

// With -R the servers behind one balancer share the memory: a message 1
// accepted by one is refused by the other.
TEST(Auth, ClientFirstReplayToAnotherServerSharingRedisIsRefused) {
  tk::Port rkept;
  int rport = rkept.port();
  if (tk::installed("redis-server").empty())
    GTEST_SKIP() << "redis-server is not installed (Debian package redis-server)";
  auto redis = tk::start_redis(rport);
  ASSERT_TRUE(redis);
  tk::ScopedEnv early("TARNEL_EARLY_AT_START", "1");  // the path where Redis is asked
  std::string r = "127.0.0.1:" + std::to_string(rport);
  tk::Target target(tk::echo);
  tk::Tunnel a, b;
  ASSERT_TRUE(a.start_server(target.port(), {"-R", r}));
  ASSERT_TRUE(b.start_server(target.port(), {"-R", r}));
  C_noisehs hs{};
  const std::string once = first_bytes(&hs, C_wallms(), "GET /one");
  first_link(a.sport, &hs, once, true, "GET /one");
  first_link(b.sport, &hs, once, false, "");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(target.accepted(), 1);
  EXPECT_TRUE(b.server->waitfor(
      "Error: srlink(): 127.0.0.1: opening accepted before (a replayed link); refused.\n"));
}

// A client-first link to radidez at `port` with the early data `early`,
// which radidez declines: its answer (L = 49) verified into *ac. The
// connection, to send the first record on.
tk::Fd declined_link(int port, const std::string &early, C_authchan *ac) {
  C_noisehs hs{};
  tk::Fd c = tk::connect_local(port);
  tk::set_timeouts(c.get(), 15);
  EXPECT_TRUE(tk::write_all(c.get(), first_bytes(&hs, C_wallms(), early)));
  std::string answer = tk::read_n(c.get(), 8 + C_FIRST_ANSWERMAX);
  EXPECT_EQ(answer.size(), 8 + C_FIRST_ANSWERMAX);
  bool declined = false;
  EXPECT_TRUE(answer.size() == 8 + C_FIRST_ANSWERMAX &&
              C_firstfinish(&hs, reinterpret_cast<const unsigned char *>(answer.data()) + 10,
                            C_AUTH_MSG + 1, ac, &declined));
  EXPECT_TRUE(declined);
  C_noisehswipe(&hs);
  return c;
}

// The body of radidez's metrics page on `port`.
std::string scrape(int port) {
  tk::Fd c = tk::connect_local(port);
  tk::set_timeouts(c.get(), 10);
  tk::write_all(c.get(), "GET /metrics HTTP/1.0\r\n\r\n");
  return tk::read_all(c.get());
}

// After a restart radidez's replay memory holds nothing of the links before
// it, so it cannot tell a recorded message 1 from a new one for a minute:
// it declines the early data and connects to the target only once the
// client's first record verifies, which one who replays cannot make (the
// records of a recorded link were sealed for another server key). So a
// client-first link recorded just before the restart and sent again after
// it never reaches the target, while an honest tarnel -A gets its data
// through, once; one that never sends its first record is dropped at the
// handshake limit.
TEST(Auth, ClientFirstReplayAfterARestartNeverReachesTheTarget) {
  const std::string data = tk::pattern(20000, 7);  // 16384 bytes of it ride in message 1
  tk::Target target(tk::echo);
  tk::Tunnel t;
  tk::Port mkept;
  int mport = mkept.port();
  std::string recorded;
  {
    // A radidez that has run long enough to vouch for every key.
    tk::ScopedEnv early("TARNEL_EARLY_AT_START", "1");
    ASSERT_TRUE(t.start_server(target.port(), {"-A", "-d"}));
    Mitm m(t.sport, true, -1, -1);
    tk::Port lp;
    tk::Fd app;
    auto client = early_client(lp, t.keyfile, m.port(), data, &app);
    ASSERT_TRUE(client);
    tk::StreamEnd e = tk::read_to_end(app.get());
    EXPECT_EQ(e.err, 0);
    EXPECT_TRUE(e.bytes == data) << e.bytes.size();
    EXPECT_TRUE(client->waitfor("Debug: crlink(): Authenticated channel, client first"));
    EXPECT_EQ(client->out().find("declined"), std::string::npos) << client->out();
    recorded = m.sent();
  }
  ASSERT_EQ(target.accepted(), 1);
  ASSERT_GT(recorded.size(), C_FIRST_HEAD + C_FIRST_MSGMIN + 16384);
  t.server.reset();
  tk::ScopedEnv limit("TARNEL_HANDSHAKE_SECONDS", "2");
  ASSERT_TRUE(t.start_server(target.port(), {"-A", "-d", "-M", "127.0.0.1:" + std::to_string(mport)}));
  ASSERT_TRUE(tk::wait_listening(mport, 30));

  // The recording sent again: the answer declines its early data, and its
  // records do not verify as the first record.
  {
    tk::Fd r = tk::connect_local(t.sport);
    tk::set_timeouts(r.get(), 15);
    ASSERT_TRUE(tk::write_all(r.get(), recorded));
    std::string back = tk::read_all(r.get());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(target.accepted(), 1) << "the replayed early data reached the target";
    EXPECT_EQ(back.size(), 8 + C_FIRST_ANSWERMAX);
    EXPECT_EQ(back.substr(8, 2), std::string("\0\x31", 2));  // L = 49
    EXPECT_TRUE(t.server->waitfor(
        "Warning: srlink(): 127.0.0.1: the replay memory does not reach back 60 s yet; 16384 "
        "bytes of early data declined, waiting for the client's first record.\n"));
    EXPECT_TRUE(t.server->waitfor(
        "Error: srlink(): 127.0.0.1: client-first link's first record not verified; dropped.\n"));
  }

  // An honest client: the target is reached only after its first record,
  // which carries the declined early data (or nothing) again.
  for (const std::string &early : {std::string("GET /again"), std::string()}) {
    SCOPED_TRACE(early.empty() ? "no early data" : "early data");
    int before = target.accepted();
    C_authchan ac{};
    tk::Fd c = declined_link(t.sport, early, &ac);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(target.accepted(), before) << "the target was reached before the proof";
    std::string proof(early.size() + C_REC_OVERHEAD, '\0');
    ASSERT_EQ(C_recsealproof(&ac.send, reinterpret_cast<const unsigned char *>(early.data()),
                             early.size(), reinterpret_cast<unsigned char *>(proof.data())),
              proof.size());
    std::string more = early.empty() ? "after nothing" : " and more";
    std::string rec(more.size() + C_REC_OVERHEAD, '\0');
    ASSERT_EQ(C_recseal(&ac.send, C_REC_DATA, reinterpret_cast<const unsigned char *>(more.data()),
                        more.size(), reinterpret_cast<unsigned char *>(rec.data())),
              rec.size());
    ASSERT_TRUE(tk::write_all(c.get(), proof + rec));
    // The echo: what the target got, in records.
    std::string got;
    while (got.size() < early.size() + more.size()) {
      std::string head = tk::read_n(c.get(), 2);
      ASSERT_EQ(head.size(), 2u);
      size_t len = static_cast<unsigned char>(head[0]) << 8 | static_cast<unsigned char>(head[1]);
      C_rectype type;
      std::string content;
      ASSERT_TRUE(open_record(&ac, head + tk::read_n(c.get(), len), &type, &content));
      got += content;
    }
    EXPECT_EQ(got, early + more);
    EXPECT_EQ(target.accepted(), before + 1);
    C_authwipe(&ac);
  }

  // HALF as the first record proves as well: the target is reached and
  // hears the end at once; the echo's close comes back as END.
  {
    int before = target.accepted();
    C_authchan ac{};
    tk::Fd c = declined_link(t.sport, "dropped", &ac);
    std::string half(C_REC_OVERHEAD, '\0');
    ASSERT_EQ(C_recseal(&ac.send, C_REC_HALF, nullptr, 0,
                        reinterpret_cast<unsigned char *>(half.data())),
              half.size());
    ASSERT_TRUE(tk::write_all(c.get(), half));
    C_rectype type;
    std::string content;
    EXPECT_TRUE(open_record(&ac, tk::read_all(c.get()), &type, &content));
    EXPECT_EQ(type, C_REC_END);
    EXPECT_EQ(target.accepted(), before + 1);
    C_authwipe(&ac);
  }

  // No first record: dropped at the handshake limit, the target unheard of.
  {
    int before = target.accepted();
    C_authchan ac{};
    tk::Fd c = declined_link(t.sport, "GET /never", &ac);
    EXPECT_EQ(tk::read_to_end(c.get()).bytes, "");
    EXPECT_TRUE(t.server->waitfor(
        "Error: srlink(): 127.0.0.1: handshake not completed within 2 seconds; dropped.\n"));
    EXPECT_EQ(target.accepted(), before);
    C_authwipe(&ac);
  }

  // A real tarnel -A: its early data declined, sent again, arrives once.
  {
    tk::Port lp;
    tk::Fd app;
    auto client = early_client(lp, t.keyfile, t.sport, data, &app);
    ASSERT_TRUE(client);
    tk::StreamEnd e = tk::read_to_end(app.get());
    EXPECT_EQ(e.err, 0);
    EXPECT_TRUE(e.bytes == data) << e.bytes.size();
    EXPECT_TRUE(client->waitfor("Debug: crlink(): The server declined the early data; sending it "
                                "again as the first record.\n"));
    EXPECT_TRUE(t.server->waitfor("Debug: srlink(): Got the first record from 127.0.0.1: 16384 "
                                  "bytes of data.\n"));
  }
  std::string page = scrape(mport);
  EXPECT_NE(page.find("radidez_early_data_total{result=\"declined\"} 6\n"), std::string::npos)
      << page;
  EXPECT_NE(page.find("radidez_early_data_total{result=\"forwarded\"} 0\n"), std::string::npos);
}

}  // namespace
