// SPDX-License-Identifier: BSD-2-Clause
// How tarnel's links end, with the real binary against a test peer playing
// the server: an application that keeps its socket open never holds a
// finished link, data still owed to a peer is never destroyed by the close,
// and a silent server cannot hold a link past the handshake limit.
#include <gtest/gtest.h>
#include <chrono>
#include <csignal>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
  std::string peer_host = "127.0.0.1";
  tk::Port kept;
  int lport = kept.port();
  std::unique_ptr<tk::Proc> proc;

  bool start(const std::vector<std::string> &flags) {
    std::vector<std::string> argv = {TARNEL_BIN};
    argv.insert(argv.end(), flags.begin(), flags.end());
    for (const auto &a : {std::string("-k"), keyfile, std::string("-t"),
                          peer_host + ":" + std::to_string(peer_port), std::string("-p"),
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
    // The server's connection ends in order after tarnel's opening bytes
    // (unread by the silent one), the application's with a reset.
    tk::set_timeouts(ch.sock.get(), 10);
    tk::StreamEnd server = tk::read_to_end(ch.sock.get());
    EXPECT_EQ(server.bytes.size(), c.opens ? 0u : 8u);
    EXPECT_EQ(server.err, 0) << strerror(server.err);
    EXPECT_EQ(tk::read_to_end(app.get()).err, ECONNRESET);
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

TEST(Ending, FramesStillWaitingWhenTheServersResetIsReadAreDelivered) {
  // The application reads nothing (its receive buffer made small) while the
  // server sends more than the application's socket takes, then resets.
  // tarnel reads the server's last frames and its reset while some of them
  // still wait for the application; an application that starts reading
  // within the limit (here 400 ms after the reset) gets every byte, then the
  // reset. Before and after tarnel's own marker (a half-closed application).
  const std::string data = tk::pattern(96 << 10, 43);
  for (bool half : {false, true}) {
    SCOPED_TRACE(half ? "after the marker" : "while both sides send");
    Rig r;
    ASSERT_TRUE(r.start({"-S"}));
    // A small receive buffer and segments to match (a buffer below one
    // loopback segment would open its window only by probes).
    tk::Fd app(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int small = 4096, seg = 1024;
    setsockopt(app.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setsockopt(app.get(), IPPROTO_TCP, TCP_MAXSEG, &seg, sizeof seg);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(r.lport));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(app.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    tk::set_timeouts(app.get(), 60);
    tk::Channel ch;
    std::string answer, f;
    ASSERT_TRUE(tk::serve_handshake(r.peer_listen.get(), r.key, &ch, HELLO1, &answer));
    if (half) {
      shutdown(app.get(), SHUT_WR);
      ASSERT_EQ(ch.recv(&f), 1);  // the marker
    }
    ASSERT_TRUE(send_frames(ch, data));
    EXPECT_TRUE(tk::reset_when_acked(ch.sock.release()));
    std::this_thread::sleep_for(400ms);
    tk::StreamEnd got = tk::read_to_end(app.get());
    EXPECT_EQ(got.bytes.size(), data.size());
    EXPECT_TRUE(got.bytes == data);
    EXPECT_EQ(got.err, ECONNRESET) << strerror(got.err);
    EXPECT_EQ(r.proc->wait(10), 1);
    EXPECT_EQ(r.proc->out(), half ? "" : remote_read_fail("Connection reset by peer"));
  }
}

TEST(Ending, AfterItsMarkerTarnelTakesTheServersCloseAsTheEnd) {
  // The application sends its request and half-closes; tarnel sends the
  // marker. A server answers the marker by closing, with or without a reply
  // first, and no marker of its own: the application gets the reply, then
  // the end of file. A cut-short frame or a reset stays an abort, and a
  // server that moves no byte for the half-closed limit (shortened to 2 s)
  // has the link reset; one that answers slowly but steadily does not, nor
  // does one whose reply waits for an application that reads late.
  tk::ScopedEnv limit("TARNEL_HALFCLOSED_SECONDS", "2");
  const std::string reply = tk::pattern(300000, 41);
  const std::string big = tk::pattern(16 << 20, 42);  // more than the buffers hold
  const std::string idle_line =
      "Error: crlink(): Nothing moved on the link for 2 seconds after the local side's end, and "
      "the server did not end it; link reset.\n";
  enum Answer { CLOSES, REPLIES_CLOSES, SLOW_CLOSES, LATE_READER, CUT_SHORT, RESETS, SILENT };
  const struct {
    Answer answer;
    const char *name;
    size_t bytes;     // of the reply that reach the application
    int err;          // how the application's stream ends
    int server_err;   // how the server's stream ends (-1: not looked at)
    std::string out;  // of the -S tarnel
  } cases[] = {
      {CLOSES, "closes at once", 0, 0, -1, ""},
      {REPLIES_CLOSES, "replies, then closes", reply.size(), 0, -1, ""},
      {SLOW_CLOSES, "replies a frame every half second for 4 s, then closes", 8, 0, -1, ""},
      {LATE_READER, "replies, then closes; the application reads 4 s late", big.size(), 0, -1,
       ""},
      {CUT_SHORT, "replies, then a cut-short frame and the close", reply.size(), ECONNRESET, -1,
       ""},
      {RESETS, "replies, then resets", reply.size(), ECONNRESET, -1, ""},
      {SILENT, "stays silent and open", 0, ECONNRESET, ECONNRESET, idle_line},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    tk::Fd app;
    tk::Channel ch;
    ASSERT_TRUE(r.link(&app, &ch));
    tk::set_timeouts(app.get(), 15);  // a link that is never ended fails here
    ASSERT_TRUE(tk::write_all(app.get(), "request"));
    ASSERT_EQ(shutdown(app.get(), SHUT_WR), 0);
    bool marker = false;
    EXPECT_EQ(frames_until_marker(ch, &marker), "request");
    ASSERT_TRUE(marker);
    auto t0 = Clock::now();
    const std::string &sent = c.answer == LATE_READER ? big : reply;
    std::thread server([&] {
      if (c.answer == REPLIES_CLOSES || c.answer == CUT_SHORT || c.answer == RESETS ||
          c.answer == LATE_READER)
        send_frames(ch, sent);
      if (c.answer == SLOW_CLOSES) {
        for (int i = 0; i < 8; i++) {
          std::this_thread::sleep_for(500ms);
          ch.send(reply.substr(static_cast<size_t>(i), 1));
        }
      }
      if (c.answer == CUT_SHORT) {
        std::string w = tk::frame_wire(&ch.cs, "cut short");
        tk::write_all(ch.sock.get(), w.substr(0, 5));
      }
      if (c.answer == RESETS) tk::reset_when_acked(ch.sock.release());
      if (c.answer != SILENT) ch.sock.reset();
    });
    if (c.answer == LATE_READER) std::this_thread::sleep_for(4s);
    tk::StreamEnd got = tk::read_to_end(app.get());
    server.join();
    EXPECT_EQ(got.bytes.size(), c.bytes);
    EXPECT_TRUE(got.bytes == sent.substr(0, c.bytes));
    EXPECT_EQ(got.err, c.err) << strerror(got.err);
    if (c.answer == SILENT) {
      double secs = since(t0);
      EXPECT_GE(secs, 1.5);
      EXPECT_LE(secs, 8.0);
    }
    if (c.server_err >= 0) {
      tk::StreamEnd rest = ch.recv_to_end(&marker);
      EXPECT_FALSE(marker);
      EXPECT_EQ(rest.err, c.server_err) << strerror(rest.err);
    }
    EXPECT_EQ(r.proc->wait(10), 1);
    EXPECT_EQ(r.proc->out(), c.out);
  }
}

TEST(Ending, AStalledLinkTellsTheServersOwnReadError) {
  // The application reads nothing while the server's frames wait in
  // tarnel's buffer; then the server's path vanishes and keepalive
  // (shortened to 2 s of silence, 2 probes 1 s apart) fails the read. The
  // link ends a second later with that read's own error, not a reset's.
  // In a network namespace of its own, where a route can swallow tarnel's
  // packets to the server at 127.0.0.2, and socket buffers are small, so
  // that the application's side holds little and the rest stays in
  // tarnel, which goes on reading the server.
  if (!getenv("TARNEL_TEST_NETNS")) {
    if (getuid() != 0 || system("unshare -n true >/dev/null 2>&1") != 0 ||
        access("/usr/sbin/ip", X_OK) != 0)
      GTEST_SKIP() << "needs root, network namespaces (unshare -n) and ip";
    tk::Outcome p = tk::rerun_in_netns("Ending.AStalledLinkTellsTheServersOwnReadError", 120);
    if (p.out.find("[  SKIPPED ] 1 test") != std::string::npos)
      GTEST_SKIP() << "the namespace could not route";
    EXPECT_EQ(p.status, 0);
    EXPECT_NE(p.out.find("[  PASSED  ] 1 test."), std::string::npos);
    return;
  }
  if (system("ip link set lo up") != 0 ||
      system("sysctl -qw net.ipv4.tcp_wmem='4096 4096 4096' "
             "net.ipv4.tcp_rmem='4096 4096 4096'") != 0)
    GTEST_SKIP() << "no loopback or socket buffer settings in the namespace";
  tk::ScopedEnv keepalive("TARNEL_KEEPALIVE", "2,1,2");
  Rig r;
  r.peer_host = "127.0.0.2";
  {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000002);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(s, 4), 0);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    r.peer_listen = tk::Fd(s);
    r.peer_port = ntohs(a.sin_port);
  }
  tk::Fd app;
  tk::Channel ch;
  ASSERT_TRUE(r.link(&app, &ch));
  // 64 frames: more than the application's side holds, far less than
  // tarnel's buffer.
  const std::string data = tk::pattern(64000, 43);
  for (size_t at = 0; at < data.size(); at += 1000) ASSERT_TRUE(ch.send(data.substr(at, 1000)));
  for (int i = 0; i < 500 && C_unacked(ch.sock.get()); i++) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(system("ip route add blackhole 127.0.0.2/32 table local"), 0);
  EXPECT_EQ(r.proc->wait(30), 1);
  const std::string out = r.proc->out();
  printf("%s", out.c_str());
  EXPECT_EQ(out, remote_read_fail("Connection timed out"));
  tk::StreamEnd got = tk::read_to_end(app.get());
  EXPECT_LT(got.bytes.size(), data.size());
  EXPECT_TRUE(got.bytes == data.substr(0, got.bytes.size()));
  EXPECT_EQ(got.err, ECONNRESET);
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
  EXPECT_EQ(tk::read_n(quiet.get(), 8).size(), 8u);  // the opening; CHANDSHAKE1 waits for ours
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

// tarnel's limit on a half-closed link as shipped: thirty seconds without a
// byte moving while the server neither sends nor ends the link.
TEST(SlowDefaults, ThirtySecondsForAHalfClosedLinkWhereNothingMoves) {
  tk::ScopedEnv halfclosed("TARNEL_HALFCLOSED_SECONDS", nullptr);
  Rig r;
  tk::Fd app;
  tk::Channel ch;
  ASSERT_TRUE(r.link(&app, &ch));
  ASSERT_EQ(shutdown(app.get(), SHUT_WR), 0);
  std::string f;
  ASSERT_EQ(ch.recv(&f), 1);  // the marker
  auto t0 = Clock::now();
  tk::StreamEnd got = tk::read_to_end(app.get());
  double secs = since(t0);
  EXPECT_EQ(got.err, ECONNRESET);
  EXPECT_GE(secs, 29.5);
  EXPECT_LT(secs, 40.0);
  EXPECT_EQ(r.proc->wait(10), 1);
  EXPECT_EQ(r.proc->out(),
            "Error: crlink(): Nothing moved on the link for 30 seconds after the local side's end, "
            "and the server did not end it; link reset.\n");
}
