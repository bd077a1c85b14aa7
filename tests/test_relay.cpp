// SPDX-License-Identifier: BSD-2-Clause
// The relay on real sockets: crforward in a child process between a
// socketpair that plays the local application and one that carries the
// channel, the other ends held by the test. Delivery without delay, bounded
// memory under a stalled reader, and every way a link ends, in both modes.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "frames.h"
#include "testkit.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string KEY = tk::pattern(16, 41);
const std::string START = "Starting select() loop\n";
const std::string LOCAL_CLOSED =
    START + "Local port closed, terminating connection.\nLink terminated.  All done.\n";

// crforward in a forked child over `remote` (where it opens the channel)
// and `local`; the test keeps the other ends. Killed if it outlives `secs`.
class RelayChild {
 public:
  RelayChild(tk::Fd remote, tk::Fd local, C_relaymode mode, std::vector<int> close_in_child) {
    int p[2];
    if (pipe(p) < 0) return;
    fflush(stdout);
    pid_ = fork();
    if (pid_ == 0) {
      for (int fd : close_in_child) close(fd);
      close(p[0]);
      dup2(p[1], STDOUT_FILENO);
      close(p[1]);
      setvbuf(stdout, nullptr, _IOLBF, 0);
      VERBOSE = 1;
      C_cryptosocket cs;
      if (!crsock(&cs, KEY.c_str(), remote.get())) _exit(3);
      crforward(&cs, local.get(), mode);
      fflush(stdout);
      _exit(0);
    }
    close(p[1]);
    out_.reset(p[0]);
  }
  ~RelayChild() { wait(1); }
  pid_t pid() const { return pid_; }
  // Waits for the end; the exit status, or 128 + signal after a kill.
  int wait(int secs = 20) {
    if (pid_ <= 0) return status_;
    auto deadline = Clock::now() + std::chrono::seconds(secs);
    int st = 0;
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    out = tk::read_all(out_.get());
    return status_;
  }
  std::string out;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  tk::Fd out_;
};

// The test's ends: `app` (the local application, or radidez's target) and
// the channel to the relay.
struct Link {
  tk::Fd app;
  tk::Channel ch;
  std::unique_ptr<RelayChild> relay;
  explicit Link(C_relaymode mode) {
    tk::SocketPair remote, local;
    app = std::move(local.b);
    ch.sock = std::move(remote.b);
    int keep_r = ch.sock.get(), keep_l = app.get();
    relay = std::make_unique<RelayChild>(std::move(remote.a), std::move(local.a), mode,
                                         std::vector<int>{keep_r, keep_l});
    EXPECT_TRUE(ch.open(KEY));
  }
  // Every frame until the marker or the end ("<marker>" / "<end>" last).
  std::vector<std::string> frames() {
    std::vector<std::string> got;
    std::string f;
    for (;;) {
      int r = ch.recv(&f);
      if (r != 0) {
        got.push_back(r == 1 ? "<marker>" : "<end>");
        return got;
      }
      got.push_back(f);
    }
  }
};

std::string joined(const std::vector<std::string> &frames, size_t skip_last = 1) {
  std::string s;
  for (size_t i = 0; i + skip_last < frames.size(); i++) s += frames[i];
  return s;
}

TEST(Relay, AWholeFrameIsWrittenAtOnceWhenPartOfTheNextIsQueued) {
  Link l(C_RELAY_CLIENT);
  for (int round = 0; round < 10; round++) {
    SCOPED_TRACE(round);
    std::string first = "whole " + std::to_string(round), second = tk::pattern(300, round + 1);
    std::string w1 = tk::frame_wire(&l.ch.cs, first), w2 = tk::frame_wire(&l.ch.cs, second);
    auto t0 = Clock::now();
    ASSERT_TRUE(tk::write_all(l.ch.sock.get(), w1 + w2.substr(0, 5)));
    EXPECT_EQ(tk::read_n(l.app.get(), first.size()), first);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    EXPECT_LT(ms, 50.0);
    ASSERT_TRUE(tk::write_all(l.ch.sock.get(), w2.substr(5)));
    EXPECT_EQ(tk::read_n(l.app.get(), second.size()), second);
  }
  ASSERT_TRUE(l.ch.send_marker());
  EXPECT_EQ(tk::read_all(l.app.get()), "");
  EXPECT_EQ(l.relay->wait(), 0);
  EXPECT_EQ(l.relay->out, START + "Link terminated by remote host.\n");
}

TEST(Relay, AStalledApplicationHoldsMemoryBoundedWhileTheUploadFlows) {
  Link l(C_RELAY_CLIENT);
  const std::string down = tk::pattern(24 << 20, 3), up = tk::pattern(4 << 20, 4);
  // The download, framed and encrypted ahead; the channel's sending stream
  // is not used by anyone else.
  std::string wire(C_framewire(down.size()), '\0');
  C_frameencode(&l.ch.cs, reinterpret_cast<const unsigned char *>(down.data()), down.size(),
                reinterpret_cast<unsigned char *>(wire.data()));
  long rss_start = tk::rss_kib(l.relay->pid());

  std::atomic<size_t> taken{0};
  std::atomic<bool> stalled{false}, go_on{false};
  std::thread writer([&] {
    int s = l.ch.sock.get();
    int idle = 0;
    while (taken < wire.size() && idle < 3) {  // 3 waits of 300 ms without progress
      ssize_t n = send(s, wire.data() + taken, wire.size() - taken, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        taken += static_cast<size_t>(n);
        idle = 0;
        continue;
      }
      struct pollfd p = {s, POLLOUT, 0};
      if (poll(&p, 1, 300) == 0) idle++;
    }
    stalled = true;
    for (int i = 0; i < 3000 && !go_on; i++) std::this_thread::sleep_for(10ms);
    tk::write_all(s, wire.substr(taken));
    tk::write_all(s, tk::frame_wire(&l.ch.cs, ""));  // the marker
  });
  std::thread uploader([&] { tk::write_all(l.app.get(), up); });

  // The upload arrives whole while nobody reads the download.
  std::string got, f;
  while (got.size() < up.size() && l.ch.recv(&f) == 0) got += f;
  uploader.join();
  EXPECT_TRUE(got == up);
  for (int i = 0; i < 1000 && !stalled; i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stalled);
  EXPECT_LT(taken.load(), wire.size());
  long rss_stalled = tk::rss_kib(l.relay->pid());
  EXPECT_LT(rss_stalled - rss_start, 2048) << "resident KiB went from " << rss_start << " to "
                                           << rss_stalled;

  // Once the application reads, the rest follows intact, then the end.
  go_on = true;
  std::string back = tk::read_all(l.app.get());
  writer.join();
  EXPECT_EQ(back.size(), down.size());
  EXPECT_TRUE(back == down);
  EXPECT_EQ(l.relay->wait(), 0);
  EXPECT_EQ(l.relay->out, START + "Link terminated by remote host.\n");
}

const std::string READ_FAIL =
    "Error: nread(): Error reading from socket, 0 data read from socket.\n"
    "Error:    error: Success\n"
    "Error: crblockget(): Error reading from socket.\n"
    "Error: crlink(): Error reading from remote host.\n";

TEST(Relay, EveryEndInBothModes) {
  signal(SIGPIPE, SIG_IGN);  // the peer writes on after the relay has gone
  const std::string reply = tk::pattern(300000, 9);
  // What each case saw: the bytes the application read to its end, and the
  // frames the peer received.
  struct Seen {
    std::string app;
    std::vector<std::string> peer;
  };
  const struct {
    const char *name;
    C_relaymode mode;
    std::function<Seen(Link &)> act;
    std::string app;                // expected at the application
    std::vector<std::string> peer;  // expected frames at the peer
    std::string out;
  } cases[] = {
      {"tarnel: frames, the marker, and a frame after it", C_RELAY_CLIENT,
       [](Link &l) {
         l.ch.send("one");
         l.ch.send("two");
         l.ch.send_marker();
         l.ch.send("three");
         return Seen{tk::read_all(l.app.get()), {}};
       },
       "onetwo", {}, START + "Link terminated by remote host.\n"},
      {"tarnel: the server closes inside a frame", C_RELAY_CLIENT,
       [](Link &l) {
         l.ch.send("kept");
         std::string w = tk::frame_wire(&l.ch.cs, "cut short");
         tk::write_all(l.ch.sock.get(), w.substr(0, 4));
         l.ch.sock.reset();
         return Seen{tk::read_all(l.app.get()), {}};
       },
       "kept", {}, START + READ_FAIL},
      {"tarnel: a half-closed application gets the whole reply", C_RELAY_CLIENT,
       [&](Link &l) {
         tk::write_all(l.app.get(), "request");
         shutdown(l.app.get(), SHUT_WR);
         Seen s;
         s.peer = l.frames();
         l.ch.send(reply.substr(0, 65535));
         for (size_t at = 65535; at < reply.size(); at += 1000) l.ch.send(reply.substr(at, 1000));
         l.ch.send_marker();
         s.app = tk::read_all(l.app.get());
         return s;
       },
       reply, {"request", "<marker>"}, LOCAL_CLOSED},
      {"tarnel: the server closes on the marker", C_RELAY_CLIENT,
       [](Link &l) {
         tk::write_all(l.app.get(), "bye");
         l.app.reset();
         Seen s;
         s.peer = l.frames();
         l.ch.sock.reset();
         return s;
       },
       "", {"bye", "<marker>"}, LOCAL_CLOSED},
      {"tarnel: the application is gone when the reply comes", C_RELAY_CLIENT,
       [](Link &l) {
         shutdown(l.app.get(), SHUT_WR);
         Seen s;
         s.peer = l.frames();
         l.app.reset();
         // Sends until the relay has ended and closed its side.
         for (int i = 0; i < 2000 && l.ch.send(tk::pattern(1000, i)); i++)
           std::this_thread::sleep_for(1ms);
         return s;
       },
       "", {"<marker>"}, LOCAL_CLOSED},
      {"radidez: the client's marker half-closes the target", C_RELAY_SERVER,
       [&](Link &l) {
         l.ch.send("GET /");
         l.ch.send_marker();
         Seen s;
         s.app = tk::read_all(l.app.get());  // the request, then the end
         tk::write_all(l.app.get(), reply);
         l.app.reset();
         s.peer = l.frames();
         return s;
       },
       "GET /", {}, START + "Link terminated by remote host.\n"},
      {"radidez: the target closes first", C_RELAY_SERVER,
       [](Link &l) {
         tk::write_all(l.app.get(), "banner");
         l.app.reset();
         return Seen{"", l.frames()};
       },
       "", {"banner", "<marker>"}, LOCAL_CLOSED},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Link l(c.mode);
    Seen s = c.act(l);
    EXPECT_EQ(s.app.size(), c.app.size());
    EXPECT_TRUE(s.app == c.app);
    if (c.mode == C_RELAY_SERVER && c.peer.empty() && !s.peer.empty()) {
      // The reply to the half-closed request: every byte, then the marker.
      EXPECT_EQ(s.peer.back(), "<marker>");
      EXPECT_TRUE(joined(s.peer) == reply);
    } else {
      EXPECT_EQ(s.peer, c.peer);
    }
    EXPECT_EQ(l.relay->wait(), 0);
    EXPECT_EQ(l.relay->out, c.out);
  }
}

}  // namespace
