// SPDX-License-Identifier: BSD-2-Clause
// How tarnel's links end, with the real binary against a test peer playing
// the server: an application that keeps its socket open never holds a
// finished link, data still owed to a peer is never destroyed by the close,
// and a silent server cannot hold a link past the handshake limit.
#include <gtest/gtest.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "testkit.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
const std::string HELLO1("You still there?\0", 17);
const std::string HELLO2("Yup, I am still here.\0", 22);

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One tarnel with its key, its local port and a listener for the test's
// server-side peer.
struct Rig {
  tk::TempDir dir;
  std::string key = tk::pattern(16, 11);
  std::string keyfile = dir.file("key", key);
  int peer_port = 0;
  tk::Fd peer_listen = tk::listen_local(&peer_port);
  tk::Port kept;
  int lport = kept.port();
  std::unique_ptr<tk::Proc> proc;

  bool start(const std::vector<std::string> &flags) {
    std::vector<std::string> argv = {TARNEL_BIN};
    argv.insert(argv.end(), flags.begin(), flags.end());
    for (const auto &a : {std::string("-k"), keyfile, std::string("-t"),
                          "127.0.0.1:" + std::to_string(peer_port), std::string("-p"),
                          std::to_string(lport)})
      argv.push_back(a);
    proc = std::make_unique<tk::Proc>(argv, kept.listening(tk::backlog_for(false, flags)));
    return kept.served(*proc, "tarnel");
  }
  tk::Fd app() {
    tk::Fd s = tk::connect_local(lport);
    if (s) tk::set_timeouts(s.get(), 60);
    return s;
  }
  // Starts an -S tarnel, connects an application and runs the handshake as
  // the server.
  bool link(tk::Fd *app, tk::Channel *ch) {
    if (!start({"-S"})) return false;
    *app = this->app();
    std::string answer;
    return *app && tk::serve_handshake(peer_listen.get(), key, ch, HELLO1, &answer) &&
           answer == HELLO2;
  }
};

// Writes to a socket whose other end is gone fail within a moment: the
// first may still be taken by the kernel, the reset it draws makes the next
// one fail.
bool writes_refused(int s) {
  for (int i = 0; i < 20; i++) {
    if (send(s, "late", 4, MSG_NOSIGNAL) < 0) return errno == EPIPE || errno == ECONNRESET;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(Ending, AnApplicationThatStaysOpenDoesNotHoldAFinishedLink) {
  enum End { MARKER, CLOSE, MISMATCH, UNREACHABLE };
  const struct {
    End end;
    const char *name;
    int status;  // of an -S tarnel
  } ends[] = {{MARKER, "the server's marker", 1},
              {CLOSE, "the server closes", 1},
              {MISMATCH, "a wrong first handshake message", 0},
              {UNREACHABLE, "no server", 0}};
  for (const char *mode : {"-S", "-s"}) {
    for (const auto &e : ends) {
      SCOPED_TRACE(std::string(mode) + ": " + e.name);
      Rig r;
      ASSERT_TRUE(r.start({mode}));
      if (e.end == UNREACHABLE) r.peer_listen.reset();
      tk::Fd app = r.app();
      ASSERT_TRUE(app);
      tk::Channel ch;
      if (e.end != UNREACHABLE) {
        std::string answer;
        std::string hello = e.end == MISMATCH ? std::string("You still there!\0", 17) : HELLO1;
        bool answered = tk::serve_handshake(r.peer_listen.get(), r.key, &ch, hello, &answer);
        // tarnel answers the right text only, and ends on the wrong one.
        EXPECT_EQ(answered, e.end != MISMATCH);
        if (answered) {
          EXPECT_EQ(answer, HELLO2);
        }
      }
      // The end happens now; the application neither reads nor closes.
      auto t0 = Clock::now();
      if (e.end == MARKER) {
        EXPECT_TRUE(ch.send_marker());
      }
      if (e.end == CLOSE) ch.sock.reset();
      if (mode == std::string("-S")) {
        EXPECT_EQ(r.proc->wait(10), e.status);
      } else {
        // The serving child has ended the link (the application sees the
        // end of the stream after the marker, a reset after any other end,
        // and may still be about to be forked when nothing was connected),
        // then it is gone.
        char c;
        errno = 0;
        EXPECT_EQ(read(app.get(), &c, 1), e.end == MARKER ? 0 : -1);
        EXPECT_EQ(errno, e.end == MARKER ? 0 : ECONNRESET);
        for (int i = 0; i < 200 && !tk::children_of(r.proc->pid()).empty(); i++)
          std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(tk::children_of(r.proc->pid()).empty());
      }
      EXPECT_LT(since(t0), 2.0);
      // What the application writes now is refused, not swallowed.
      EXPECT_TRUE(writes_refused(app.get()));
      if (r.proc->running()) {
        r.proc->signal(SIGTERM);
        EXPECT_EQ(r.proc->wait(), 1);
      }
    }
  }
}

// Reads frames from the peer's side of the channel until the marker;
// returns the payload bytes, or what came before a failure.
std::string frames_until_marker(tk::Channel &ch, bool *marker) {
  std::string all, f;
  int got;
  while ((got = ch.recv(&f)) == 0) all += f;
  *marker = got == 1;
  return all;
}

TEST(Ending, AnUploadClosedAtOnceArrivesWhole) {
  const std::string data = tk::pattern(4 << 20, 21);
  Rig r;
  tk::Fd app;
  tk::Channel ch;
  ASSERT_TRUE(r.link(&app, &ch));
  std::thread up([&] {
    tk::write_all(app.get(), data);
    app.reset();  // at once, with everything perhaps still queued
  });
  bool marker = false;
  std::string got = frames_until_marker(ch, &marker);
  ch.sock.reset();  // a server ends the link on the marker
  up.join();
  EXPECT_TRUE(marker);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_EQ(r.proc->wait(), 1);
}

TEST(Ending, AReaderThatPausesAfterTheEndStillGetsEveryByte) {
  // The server sends a download and its marker while the application reads
  // nothing for longer than the handshake and connect limits (shortened to
  // 2 s): the link is over, but the bytes queued toward the application are
  // still delivered whole. Only a minute without progress ends the wait.
  const std::string data = tk::pattern(8 << 20, 22);
  tk::ScopedEnv handshake("TARNEL_HANDSHAKE_SECONDS", "2"), connect("TARNEL_CONNECT_SECONDS", "2");
  Rig r;
  tk::Fd app;
  tk::Channel ch;
  ASSERT_TRUE(r.link(&app, &ch));
  std::thread down([&] {
    for (size_t at = 0; at < data.size(); at += 60000)
      if (!ch.send(data.substr(at, 60000))) return;
    ch.send_marker();
  });
  std::this_thread::sleep_for(6s);
  std::string got = tk::read_all(app.get());
  down.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_EQ(r.proc->wait(), 1);
}

TEST(Ending, ASilentServerEndsTheLinkAtTheHandshakeLimit) {
  // One server accepts and sends nothing; another opens the channel and
  // then sends nothing. Both links end at the handshake limit (10 s,
  // shortened to 2 s here) after the connect, as a failed read there ends
  // them, and one more line names the likely causes.
  tk::ScopedEnv limit("TARNEL_HANDSHAKE_SECONDS", "2");
  const std::string interrupted =
      "Error: nread(): Error reading from socket, 0 data read from socket.\n"
      "Error:    error: Interrupted system call\n";
  const struct {
    bool opens;
    std::string out;
  } cases[] = {
      {false, interrupted + "Error: crsock(): Couldn't read random cypher junk from port.\n"
                            "Error: Couldn't allocate cryptosocket.\n"
                            "Error: crlink(): The server sent no channel opening within 2 "
                            "seconds: it is likely not a radidez.\n"},
      {true, interrupted + "Error: crblockget(): Error reading from socket.\n"
                           "Error: crlink():Couldn't crstrget() CHANDSHAKE1.\n"
                           "Error: crlink(): The server did not complete the handshake: the key "
                           "files at the two ends likely differ, or the server is not a radidez.\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.opens ? "opens" : "silent");
    Rig r;
    ASSERT_TRUE(r.start({"-S"}));
    tk::Fd app = r.app();
    tk::Channel ch;
    ch.sock = tk::accept_within(r.peer_listen.get(), 15);
    ASSERT_TRUE(ch.sock);
    auto t0 = Clock::now();
    if (c.opens) {
      EXPECT_TRUE(ch.open(r.key));
    }
    EXPECT_EQ(r.proc->wait(30), 0);
    double secs = since(t0);
    EXPECT_GE(secs, 1.5);
    EXPECT_LE(secs, 8.0);
    EXPECT_EQ(r.proc->out(), c.out);
  }
}

// Sends `data` as frames of at most 16000 bytes.
bool send_frames(tk::Channel &ch, const std::string &data) {
  for (size_t at = 0; at < data.size(); at += 16000)
    if (!ch.send(data.substr(at, 16000))) return false;
  return true;
}

const std::string LOCAL_READ_FAIL = "Error: Error reading from local socket.\n";
std::string remote_read_fail(const char *why) {
  return std::string("Error: nread(): Error reading from socket, 0 data read from socket.\n"
                     "Error:    error: ") +
         why +
         "\nError: crblockget(): Error reading from socket.\n"
         "Error: crlink(): Error reading from remote host.\n";
}

TEST(Ending, EveryAbortReachesTheOtherEndAsAResetAfterEveryByte) {
  // tarnel between an application and a test peer playing the server. Each
  // case sends `data` one way, then ends the link one way; the receiver
  // starts reading late, so that bytes are still in flight in the link when
  // the end comes. An abort must reach the receiver as a reset after every
  // byte sent before it; an orderly end as the end of file.
  enum Fault {
    APP_RESETS,        // upload, then the application resets
    APP_CLOSES,        // upload, then the application closes (orderly)
    SERVER_RESETS,     // download, then the server resets
    SERVER_CLOSES,     // download, then the server closes without the marker
    SERVER_TRUNCATES,  // download, then half a frame and the close
    SERVER_MARKER,     // download, then the marker (orderly)
    HALF_CLOSE,        // the application half-closes; the reply and the marker
    SIGNAL_UP,         // upload, then SIGTERM to the process serving the link
    SIGNAL_DOWN,       // download, then SIGTERM
  };
  const std::string data = tk::pattern(2 << 20, 31);
  const struct {
    Fault fault;
    const char *name;
    int err;          // how the receiver's stream ends
    int status;       // of an -S tarnel
    std::string out;  // of an -S tarnel
  } cases[] = {
      {APP_RESETS, "the application resets", ECONNRESET, 1, LOCAL_READ_FAIL},
      {APP_CLOSES, "the application closes", 0, 1, ""},
      {SERVER_RESETS, "the server resets", ECONNRESET, 1,
       remote_read_fail("Connection reset by peer")},
      {SERVER_CLOSES, "the server closes without the marker", ECONNRESET, 1,
       remote_read_fail("Success")},
      {SERVER_TRUNCATES, "a truncated frame", ECONNRESET, 1, remote_read_fail("Success")},
      {SERVER_MARKER, "the server's marker", 0, 1, ""},
      {HALF_CLOSE, "a half-close and the reply", 0, 1, ""},
      {SIGNAL_UP, "SIGTERM during an upload", ECONNRESET, 1, ""},
      {SIGNAL_DOWN, "SIGTERM during a download", ECONNRESET, 1, ""},
  };
  for (const char *mode : {"-S", "-s"}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(mode) + ": " + c.name);
      Rig r;
      ASSERT_TRUE(r.start({mode}));
      tk::Fd app = r.app();
      tk::Channel ch;
      std::string answer;
      ASSERT_TRUE(tk::serve_handshake(r.peer_listen.get(), r.key, &ch, HELLO1, &answer));
      ASSERT_EQ(answer, HELLO2);
      pid_t server = r.proc->pid();
      if (mode == std::string("-s")) {
        auto kids = tk::children_of(server);
        ASSERT_EQ(kids.size(), 1u);
        server = kids[0];
      }
      bool up = c.fault == APP_RESETS || c.fault == APP_CLOSES || c.fault == SIGNAL_UP ||
                c.fault == HALF_CLOSE;
      tk::StreamEnd got;
      bool marker = false;
      if (up) {
        std::thread sender([&] {
          tk::write_all(app.get(), data);
          if (c.fault == APP_RESETS) tk::reset_when_acked(app.release());
          if (c.fault == APP_CLOSES) app.reset();
          if (c.fault == HALF_CLOSE) shutdown(app.get(), SHUT_WR);
        });
        if (c.fault == SIGNAL_UP || c.fault == HALF_CLOSE) {
          // Every byte first, then the end.
          std::string f, all;
          while (all.size() < data.size() && ch.recv(&f) == 0) all += f;
          sender.join();
          EXPECT_TRUE(all == data);
          if (c.fault == SIGNAL_UP) {
            kill(server, SIGTERM);
            got = ch.recv_to_end(&marker);
          } else {
            EXPECT_EQ(ch.recv(&f), 1);  // the application's end: the marker
            EXPECT_TRUE(send_frames(ch, data));
            EXPECT_TRUE(ch.send_marker());
            got = tk::read_to_end(app.get());
          }
        } else {
          std::this_thread::sleep_for(300ms);
          got = ch.recv_to_end(&marker);
          sender.join();
          EXPECT_EQ(marker, c.err == 0);
        }
      } else {
        std::thread sender([&] {
          send_frames(ch, data);
          if (c.fault == SERVER_RESETS) tk::reset_when_acked(ch.sock.release());
          if (c.fault == SERVER_TRUNCATES) {
            std::string w = tk::frame_wire(&ch.cs, "cut short");
            tk::write_all(ch.sock.get(), w.substr(0, 5));
          }
          if (c.fault == SERVER_CLOSES || c.fault == SERVER_TRUNCATES) ch.sock.reset();
          if (c.fault == SERVER_MARKER) ch.send_marker();
        });
        if (c.fault == SIGNAL_DOWN) {
          EXPECT_TRUE(tk::read_n(app.get(), data.size()) == data);
          sender.join();
          kill(server, SIGTERM);
          got = tk::read_to_end(app.get());
          got.bytes = data + got.bytes;
        } else {
          std::this_thread::sleep_for(300ms);
          got = tk::read_to_end(app.get());
          sender.join();
        }
      }
      if (c.fault == SIGNAL_UP) got.bytes = data + got.bytes;
      EXPECT_EQ(got.bytes.size(), data.size());
      EXPECT_TRUE(got.bytes == data);
      EXPECT_EQ(got.err, c.err) << strerror(got.err);
      if (c.fault == SIGNAL_UP || c.fault == SIGNAL_DOWN) {
        // The other side of the link is reset as well.
        tk::StreamEnd rest = c.fault == SIGNAL_UP ? tk::read_to_end(app.get())
                                                  : ch.recv_to_end(&marker);
        EXPECT_EQ(rest.err, ECONNRESET);
        EXPECT_FALSE(marker);
      }
      if (c.fault == APP_CLOSES || c.fault == SERVER_MARKER || c.fault == HALF_CLOSE)
        ch.sock.reset();  // the server's side of an orderly end
      if (mode == std::string("-S")) {
        EXPECT_EQ(r.proc->wait(10), c.status);
        EXPECT_EQ(r.proc->out(), c.out);
      } else {
        EXPECT_TRUE(tk::wait_gone(server, 10));
        r.proc->signal(SIGTERM);
        EXPECT_EQ(r.proc->wait(), 1);
      }
    }
  }
}

TEST(Ending, AnApplicationThatLeavesEndsALinkWhoseServerStopsReading) {
  // The server takes nothing: tarnel's buffer toward it fills and the
  // application's socket is no longer read. The application's reset is
  // seen all the same; the link ends soon after, the server reset after
  // the frames that reached it.
  Rig r;
  tk::Fd app;
  tk::Channel ch;
  ASSERT_TRUE(r.link(&app, &ch));
  fcntl(app.get(), F_SETFL, O_NONBLOCK);
  const std::string chunk = tk::pattern(65536, 23);
  for (int idle = 0; idle < 5;) {
    if (send(app.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      idle = 0;
      continue;
    }
    struct pollfd p = {app.get(), POLLOUT, 0};
    if (poll(&p, 1, 100) == 0) idle++;
  }
  auto t0 = Clock::now();
  tk::reset_when_acked(app.release(), 0);
  EXPECT_EQ(r.proc->wait(10), 1);
  EXPECT_LT(since(t0), 3.0);
  EXPECT_EQ(r.proc->out(), "Error: Error reading from local socket.\n");
  bool marker = true;
  tk::StreamEnd end = ch.recv_to_end(&marker);
  EXPECT_FALSE(marker);
  EXPECT_GT(end.bytes.size(), 0u);
  EXPECT_EQ(end.err, ECONNRESET);
}

TEST(Ending, AbortsPassThroughRadidezAsResetsAndOrderlyEndsAsEndOfFile) {
  // The application, tarnel -s, radidez, and a target that the test
  // accepts itself. Each case sends `data` one way and ends the link one
  // way; the receiver reads late, so that bytes are in flight in both
  // programs when the end comes.
  enum Fault {
    APP_RESETS,      // upload, then the application resets
    APP_CLOSES,      // upload, then the application closes (orderly)
    TARGET_RESETS,   // download, then the target resets
    TARGET_CLOSES,   // download, then the target closes (orderly)
    HALF_CLOSE,      // the application's request and half-close; reply, close
    SERVER_SIGNAL,   // download, then SIGTERM to radidez
    CLIENT_SIGNAL,   // upload, then SIGTERM to tarnel's serving child
  };
  const std::string data = tk::pattern(3 << 20, 32);
  const struct {
    Fault fault;
    const char *name;
    int err;  // how the receiver's stream ends
  } cases[] = {
      {APP_RESETS, "the application resets", ECONNRESET},
      {APP_CLOSES, "the application closes", 0},
      {TARGET_RESETS, "the target resets", ECONNRESET},
      {TARGET_CLOSES, "the target closes", 0},
      {HALF_CLOSE, "a half-close and the reply", 0},
      {SERVER_SIGNAL, "SIGTERM to radidez", ECONNRESET},
      {CLIENT_SIGNAL, "SIGTERM to tarnel", ECONNRESET},
  };
  for (const char *smode : {"-s", "-S"}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string("radidez ") + smode + ": " + c.name);
      int tport = 0;
      tk::Fd tlisten = tk::listen_local(&tport);
      tk::Tunnel t;
      ASSERT_TRUE(t.start_server(tport, {smode}));
      ASSERT_TRUE(t.start_client({"-s"}));
      tk::Fd app = t.app();
      tk::Fd target = tk::accept_within(tlisten.get(), 15);
      ASSERT_TRUE(target);
      tk::set_timeouts(target.get(), 60);
      bool up = c.fault == APP_RESETS || c.fault == APP_CLOSES || c.fault == CLIENT_SIGNAL ||
                c.fault == HALF_CLOSE;
      int from = up ? app.get() : target.get(), to = up ? target.get() : app.get();
      tk::StreamEnd got;
      if (c.fault == SERVER_SIGNAL || c.fault == CLIENT_SIGNAL) {
        // Every byte first, then the signal; both ends are reset.
        std::thread sender([&] { tk::write_all(from, data); });
        got.bytes = tk::read_n(to, data.size());
        sender.join();
        if (c.fault == SERVER_SIGNAL) {
          t.server->signal(SIGTERM);
        } else {
          auto kids = tk::children_of(t.client->pid());
          ASSERT_EQ(kids.size(), 1u);
          kill(kids[0], SIGTERM);
        }
        tk::StreamEnd rest = tk::read_to_end(to), other = tk::read_to_end(from);
        got.bytes += rest.bytes;
        got.err = rest.err;
        EXPECT_EQ(other.err, ECONNRESET);
      } else {
        std::thread sender([&] {
          tk::write_all(from, data);
          if (c.fault == APP_RESETS) tk::reset_when_acked(app.release());
          if (c.fault == TARGET_RESETS) tk::reset_when_acked(target.release());
          if (c.fault == APP_CLOSES) app.reset();
          if (c.fault == TARGET_CLOSES) target.reset();
          if (c.fault == HALF_CLOSE) shutdown(app.get(), SHUT_WR);
        });
        std::this_thread::sleep_for(300ms);
        got = tk::read_to_end(to);
        sender.join();
        if (c.fault == HALF_CLOSE) {
          // The request ended with an end of file; now the reply.
          EXPECT_EQ(got.err, 0);
          EXPECT_TRUE(got.bytes == data);
          std::string reply = tk::pattern(1 << 20, 33);
          std::thread replier([&] {
            tk::write_all(target.get(), reply);
            target.reset();
          });
          got = tk::read_to_end(app.get());
          replier.join();
          EXPECT_TRUE(got.bytes == reply);
          got.bytes = data;
        }
      }
      EXPECT_EQ(got.bytes.size(), data.size());
      EXPECT_TRUE(got.bytes == data);
      EXPECT_EQ(got.err, c.err) << strerror(got.err);
      app.reset();
      target.reset();
      if (c.fault != SERVER_SIGNAL && smode == std::string("-s")) t.server->signal(SIGTERM);
      EXPECT_EQ(t.server->wait(), 1);
      t.client->signal(SIGTERM);
      EXPECT_EQ(t.client->wait(), 1);
    }
  }
}

}  // namespace

// The limits as shipped, without the variables that the other tests use to
// shorten them: ten seconds for tarnel's connect and handshake and for
// radidez's handshake, all three waited out at the same time.
TEST(SlowDefaults, TenSecondsForTheConnectAndTheHandshake) {
  tk::ScopedEnv handshake("TARNEL_HANDSHAKE_SECONDS", nullptr), connect("TARNEL_CONNECT_SECONDS", nullptr);
  auto t0 = Clock::now();
  // tarnel toward a server that accepts and says nothing.
  Rig silent;
  ASSERT_TRUE(silent.start({"-S"}));
  tk::Fd app1 = silent.app();
  tk::Fd peer = tk::accept_within(silent.peer_listen.get(), 15);
  ASSERT_TRUE(peer);
  // tarnel toward a server whose queue is full: the connect hangs.
  Rig hanging;
  int full_port = 0;
  tk::Fd full = tk::listen_local(&full_port, 0);
  std::vector<tk::Fd> fillers = tk::fill_queue(full_port, 8);
  hanging.peer_port = full_port;
  ASSERT_TRUE(hanging.start({"-S"}));
  tk::Fd app2 = hanging.app();
  // radidez with a client that connects and says nothing.
  tk::Target target(tk::echo);
  tk::Tunnel t;
  ASSERT_TRUE(t.start_server(target.port()));
  tk::Fd quiet = tk::connect_local(t.sport);
  tk::set_timeouts(quiet.get(), 30);
  EXPECT_EQ(tk::read_n(quiet.get(), 27).size(), 27u);
  EXPECT_EQ(tk::read_all(quiet.get()), "");
  double server_secs = since(t0);
  EXPECT_EQ(silent.proc->wait(30), 0);
  EXPECT_EQ(hanging.proc->wait(30), 0);
  double client_secs = since(t0);
  EXPECT_GE(server_secs, 9.5);
  EXPECT_LT(client_secs, 16.0);
  EXPECT_NE(silent.proc->out().find("Error:    error: Interrupted system call\n"), std::string::npos)
      << silent.proc->out();
  EXPECT_NE(hanging.proc->out().find(
                "Error: makesockto(): Couldn't connect make connection: Interrupted system call\n"),
            std::string::npos)
      << hanging.proc->out();
  t.server->signal(SIGTERM);
  EXPECT_EQ(t.server->wait(), 1);
  EXPECT_NE(t.server->out().find(": handshake not completed within 10 seconds; dropped.\n"),
            std::string::npos)
      << t.server->out();
}
