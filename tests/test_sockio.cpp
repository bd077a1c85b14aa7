// SPDX-License-Identifier: BSD-2-Clause
// Plain socket I/O on real sockets: exact reads and writes, one-read blocks,
// CRLF lines, outgoing connections with their failures and time-out, and
// the time limits that tests shorten through the environment.
#include <gtest/gtest.h>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "testkit.h"

namespace {

using Pair = tk::SocketPair;

TEST(SockIO, ExactReadsGatherPieces) {
  Pair p;
  char c;
  // A zero-length read or write counts as success (1) without waiting for any data.
  EXPECT_EQ(nread(p.a.get(), &c, 0), 1);
  EXPECT_EQ(nwrite(p.a.get(), "", 0), 1);
  // The writer splits the 8 bytes into a 3-byte and a 5-byte write 50 ms apart, so nread has to
  // gather more than one partial read before it returns.
  std::thread writer([&] {
    write(p.b.get(), "abc", 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    write(p.b.get(), "defgh", 5);
  });
  char buf[8];
  EXPECT_EQ(nread(p.a.get(), buf, 8), 1);
  writer.join();
  EXPECT_EQ(std::string(buf, 8), "abcdefgh");
}

TEST(SockIO, ReadEndAndWriteToAClosedPeerFailPlainly) {
  Pair p;
  write(p.b.get(), "abc", 3);
  // Only 3 of the 8 bytes will ever arrive: after "abc" the stream ends, so the exact read of 8
  // must fail.
  p.b.reset();
  // The child gets its own signal dispositions, so a death by SIGPIPE would show in its status
  // rather than end the test run; its stdout becomes o.out.
  tk::Outcome o = tk::in_child([&] {
    C_prepare();  // the programs ignore SIGPIPE first thing
    char buf[8];
    int r1 = nread(p.a.get(), buf, 8);
    int r2 = nwrite(p.a.get(), "x", 1);
    // Both results are packed into one exit status: nread 1 and nwrite 0 would give 10, so status
    // 0 means both returned 0.
    return r1 * 10 + r2;
  });
  EXPECT_EQ(o.status, 0);  // 0 and 0, and no death by SIGPIPE
  // End of stream sets no errno, which is why the detail line reads "Success".
  EXPECT_EQ(o.out,
            "Error: nread(): Error reading from socket, 0 data read from socket.\n"
            "Error:    error: Success\n"
            "Error: nwrite(): Error writing to socket.\n");
}

TEST(SockIO, SockgetTakesOneReadOfAtMost1024) {
  Pair p;
  // 3000 bytes are queued before the first read; each sockget makes a single read of at most 1024,
  // giving 1024, 1024, then 3000 - 2048 = 952.
  std::string data = tk::pattern(3000);
  ASSERT_TRUE(tk::write_all(p.b.get(), data));
  std::string got;
  std::vector<int> sizes;
  C_block b;
  C_initblock(&b);
  while (got.size() < data.size()) {
    ASSERT_EQ(sockget(p.a.get(), &b), 0);
    sizes.push_back(b.length);
    got.append(b.data, b.length);
    // The block has to be emptied before the next sockget, which refuses a block that still holds
    // data.
    C_clearblock(&b);
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(sizes, (std::vector<int>{1024, 1024, 952}));
  // Once the peer end is gone, sockget returns 1 and leaves the block empty with a null data
  // pointer.
  p.b.reset();
  EXPECT_EQ(sockget(p.a.get(), &b), 1);
  EXPECT_EQ(b.data, nullptr);
}

TEST(SockIO, SockgetRefusesAFilledBlockWithoutReading) {
  Pair p;
  write(p.b.get(), "zz", 2);
  tk::Outcome o = tk::in_child([&] {
    C_block b;
    C_initblock(&b);
    // A block already holding 3 bytes: sockget must return 2 and leave both its pointer and its
    // length as they were.
    C_newblock(&b, 3);
    char *before = b.data;
    // The address differs on every run, so the child prints it for the parent to rebuild the
    // expected error line.
    printf("%ju\n", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(b.data)));
    int r = sockget(p.a.get(), &b);
    int same = b.data == before && b.length == 3;
    C_clearblock(&b);
    return r == 2 && same ? 0 : 1;
  });
  EXPECT_EQ(o.status, 0);
  // The first output line is that address; everything after it is sockget's error line.
  std::string ptr = o.out.substr(0, o.out.find('\n'));
  EXPECT_EQ(o.out.substr(ptr.size() + 1),
            "Error: blockget(): block doesn't appear to be empty, block->data = " + ptr +
                ", block->length = 3\n");
  EXPECT_EQ(tk::read_n(p.a.get(), 2), "zz");  // nothing was consumed
}

TEST(SockIO, TextLines) {
  Pair p;
  // strtosock appends CRLF, so "abc" reaches the peer as 5 bytes.
  ASSERT_EQ(strtosock(p.a.get(), "abc"), 1);
  EXPECT_EQ(tk::read_n(p.b.get(), 5), "abc\r\n");

  write(p.b.get(), "abc\r\nx", 6);
  char buf[10];
  // strfrsock stops right after the LF and stores a NUL-terminated line, CRLF included.
  ASSERT_EQ(strfrsock(p.a.get(), buf, 10), 1);
  EXPECT_STREQ(buf, "abc\r\n");
  EXPECT_EQ(tk::read_n(p.a.get(), 1), "x");  // nothing past the LF consumed

  EXPECT_EQ(strfrsock(p.a.get(), buf, 0), 0);  // no room: nothing read

  // 13 bytes with no CRLF and a buffer of 10: strfrsock takes 9 bytes, keeping one place for the
  // NUL, and returns 0 (the child's status).
  write(p.b.get(), "0123456789abc", 13);
  tk::Outcome o = tk::in_child([&] {
    // DEBUG is set only inside the child, so the debug line appears there and the parent's setting
    // is left alone.
    DEBUG = 1;
    char small[10];
    return strfrsock(p.a.get(), small, 10);
  });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Debug: strfrsock(): ran out of space before finding a CRLF.\n");
  EXPECT_EQ(tk::read_n(p.a.get(), 4), "9abc");  // exactly maxlen - 1 taken

  p.b.reset();
  // End of stream returns 0, the same as the no-room case.
  EXPECT_EQ(strfrsock(p.a.get(), buf, 10), 0);  // end of stream
}

TEST(SockIO, MakesocktoConnectsAndLeavesNoAlarm) {
  int port;
  tk::Fd l = tk::listen_local(&port);
  tk::Outcome o = tk::in_child([&] {
    int s = makesockto("127.0.0.1", port);
    // alarm(0) returns the seconds left on any pending alarm; 0 shows that makesockto cancelled
    // the alarm it used for the connect limit.
    unsigned left = alarm(0);
    return s > 0 && left == 0 ? 0 : 1;
  });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
}

TEST(SockIO, KeepaliveProbesAfterAMinuteTenSecondsApartSixTimes) {
  int port;
  tk::Fd l = tk::listen_local(&port);
  tk::Fd c = tk::connect_local(port);
  int before = 1;
  socklen_t len = sizeof before;
  ASSERT_EQ(getsockopt(c.get(), SOL_SOCKET, SO_KEEPALIVE, &before, &len), 0);
  // A new socket starts without keepalive, so the values read afterwards can only have come from
  // C_keepalive.
  EXPECT_EQ(before, 0);
  C_keepalive(c.get());
  // These are the default limits: 60 s idle, probes 10 s apart, 6 probes.
  const struct {
    int level, name, want;
  } options[] = {{SOL_SOCKET, SO_KEEPALIVE, 1},
                 {IPPROTO_TCP, TCP_KEEPIDLE, 60},
                 {IPPROTO_TCP, TCP_KEEPINTVL, 10},
                 {IPPROTO_TCP, TCP_KEEPCNT, 6}};
  for (const auto &o : options) {
    int v = -1;
    len = sizeof v;
    ASSERT_EQ(getsockopt(c.get(), o.level, o.name, &v, &len), 0);
    EXPECT_EQ(v, o.want) << "option " << o.name;
  }
}

TEST(SockIO, MakesocktoFailures) {
  int port;
  { tk::Fd l = tk::listen_local(&port); }  // the port is free again: refused
  // Status 0 needs makesockto to return 0 on failure and no alarm to be left pending.
  tk::Outcome o = tk::in_child([&] { return makesockto("127.0.0.1", port) + (int)alarm(0); });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Error: makesockto(): Couldn't connect make connection: Connection refused\n");

  // Resolution fails inside a network namespace of the test's own, so that
  // no query leaves the machine.
  o = tk::in_child([] {
    // The new namespace has no configured interfaces, so the lookup fails locally; 99 keeps a
    // failed unshare apart from makesockto's result.
    if (unshare(CLONE_NEWNET) < 0) return 99;
    return makesockto("no-such-host.invalid", 80);
  });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Error: Couldn't resolve remote host name.\n\n");
}

TEST(SockIO, MakesocktoGivesUpAtTheConnectLimit) {
  // A listener that never accepts, its queue full: further connects on
  // 127.0.0.1 get no answer and hang.
  int port;
  // Backlog 0 and 8 filler connections fill the accept queue, so the next connect stays unanswered
  // until the alarm fires.
  tk::Fd l = tk::listen_local(&port, 0);
  std::vector<tk::Fd> fillers = tk::fill_queue(port, 8);
  auto start = std::chrono::steady_clock::now();
  tk::Outcome o = tk::in_child([&] {
    C_limit.connect_s = 3;  // 10 by default
    int s = makesockto("127.0.0.1", port);
    // timedout == 1 shows the alarm cut the connect short, which is why errno reads "Interrupted
    // system call".
    return s == 0 && timedout == 1 ? 0 : 1;
  });
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Error: makesockto(): Couldn't connect make connection: Interrupted system call\n");
  // 2.5 rather than 3 leaves slack for timer and scheduling jitter.
  EXPECT_GE(secs, 2.5);
}

TEST(TimeLimits, DefaultsAndTheVariablesThatShortenThem) {
  const char *const names[] = {"TARNEL_HANDSHAKE_SECONDS", "TARNEL_CONNECT_SECONDS",
                               "TARNEL_LINGER_SECONDS", "TARNEL_KEEPALIVE",
                               "TARNEL_STALL_SECONDS"};
  // The five defaults, in the same order as names: handshake, connect, linger, keepalive
  // idle,interval,count, stall.
  const std::string defaults = "10 10 60 60,10,6 300";
  // Each variable is checked on its own: a bad one warns and keeps its default while valid
  // neighbours still apply; 3600 seconds and a count of 127 are the largest accepted values.
  const struct {
    std::vector<const char *> values;  // one per name; null: unset
    std::string limits;
    std::string out;
  } cases[] = {
      {{nullptr, nullptr, nullptr, nullptr, nullptr}, defaults, ""},
      {{"2", "3", "4", "5,1,2", "1"}, "2 3 4 5,1,2 1", ""},
      {{"3600", "1", nullptr, "3600,3600,127", "3600"}, "3600 1 60 3600,3600,127 3600", ""},
      {{"0", "", "3601", nullptr, "0"}, defaults,
       "Warning: Ignoring TARNEL_HANDSHAKE_SECONDS=0: not a number of seconds from 1 to 3600.\n"
       "Warning: Ignoring TARNEL_CONNECT_SECONDS=: not a number of seconds from 1 to 3600.\n"
       "Warning: Ignoring TARNEL_LINGER_SECONDS=3601: not a number of seconds from 1 to 3600.\n"
       "Warning: Ignoring TARNEL_STALL_SECONDS=0: not a number of seconds from 1 to 3600.\n"},
      {{"2s", "-1", "99999999999999999999", "5,1", nullptr}, defaults,
       "Warning: Ignoring TARNEL_HANDSHAKE_SECONDS=2s: not a number of seconds from 1 to 3600.\n"
       "Warning: Ignoring TARNEL_CONNECT_SECONDS=-1: not a number of seconds from 1 to 3600.\n"
       "Warning: Ignoring TARNEL_LINGER_SECONDS=99999999999999999999: not a number of seconds "
       "from 1 to 3600.\n"
       "Warning: Ignoring TARNEL_KEEPALIVE=5,1: not idle,interval,count in seconds (1 to 3600, "
       "count 1 to 127).\n"},
      {{nullptr, nullptr, nullptr, "5,1,128", nullptr}, defaults,
       "Warning: Ignoring TARNEL_KEEPALIVE=5,1,128: not idle,interval,count in seconds (1 to "
       "3600, count 1 to 127).\n"},
      {{nullptr, nullptr, nullptr, "5,1,2,", nullptr}, defaults,
       "Warning: Ignoring TARNEL_KEEPALIVE=5,1,2,: not idle,interval,count in seconds (1 to "
       "3600, count 1 to 127).\n"},
  };
  for (const auto &c : cases) {
    std::vector<std::unique_ptr<tk::ScopedEnv>> env;
    // The ScopedEnv objects live until the end of the iteration, so each case starts from its own
    // five settings.
    for (size_t i = 0; i < 5; i++) env.push_back(std::make_unique<tk::ScopedEnv>(names[i], c.values[i]));
    tk::Outcome o = tk::in_child([&] {
      // C_readlimits runs in a child so that the changed C_limit never reaches later cases or
      // tests.
      C_readlimits();
      printf("%u %u %u %d,%d,%d %u\n", C_limit.handshake_s, C_limit.connect_s, C_limit.linger_s,
             C_limit.keepidle_s, C_limit.keepintvl_s, C_limit.keepcnt, C_limit.stall_s);
      return 0;
    });
    EXPECT_EQ(o.out, c.out + c.limits + "\n");
  }
  // The keepalive figures are the ones a connection gets.
  tk::ScopedEnv keep("TARNEL_KEEPALIVE", "7,3,2");
  // The keepalive option values must come from C_limit as read from the environment, not from the
  // defaults.
  tk::Outcome o = tk::in_child([] {
    C_readlimits();
    int port;
    tk::Fd l = tk::listen_local(&port);
    tk::Fd c = tk::connect_local(port);
    C_keepalive(c.get());
    int v[3] = {0, 0, 0};
    socklen_t len = sizeof v[0];
    getsockopt(c.get(), IPPROTO_TCP, TCP_KEEPIDLE, &v[0], &len);
    getsockopt(c.get(), IPPROTO_TCP, TCP_KEEPINTVL, &v[1], &len);
    getsockopt(c.get(), IPPROTO_TCP, TCP_KEEPCNT, &v[2], &len);
    printf("%d,%d,%d\n", v[0], v[1], v[2]);
    return 0;
  });
  EXPECT_EQ(o.out, "7,3,2\n");
}

// A TCP connection on loopback: `a` connected, `b` accepted.
struct TcpPair {
  tk::Fd a, b;
  // The listener closes when the constructor returns; a and b are already connected by then, so
  // the pair keeps working.
  TcpPair() {
    int port = 0;
    tk::Fd l = tk::listen_local(&port);
    a = tk::connect_local(port);
    b = tk::accept_within(l.get(), 10);
    tk::set_timeouts(a.get(), 20);
    tk::set_timeouts(b.get(), 20);
  }
};

TEST(SockIO, BytesQueuedAtTheReceiverStayReadableBeforeAReset) {
  // What has reached the receiver's queue before the reset is read first;
  // only then does the reset show, as ECONNRESET and never as an end of
  // file. An abort relies on this to deliver everything before the fault.
  for (size_t n : {size_t{1}, size_t{1000}, size_t{60000}}) {
    SCOPED_TRACE(n);
    TcpPair p;
    const std::string data = tk::pattern(n, 3);
    ASSERT_TRUE(tk::write_all(p.a.get(), data));
    // release() hands the descriptor over so that the Fd does not close it a second time.
    ASSERT_TRUE(tk::reset_when_acked(p.a.release()));
    struct pollfd pf = {p.b.get(), POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 5000), 1);
    // POLLERR shows that the reset has already arrived while the queued bytes are still unread.
    EXPECT_TRUE(pf.revents & POLLERR);  // the reset is known, the bytes still there
    tk::StreamEnd got = tk::read_to_end(p.b.get());
    EXPECT_EQ(got.bytes.size(), n);
    EXPECT_TRUE(got.bytes == data);
    EXPECT_EQ(got.err, ECONNRESET);
  }
}

TEST(SockIO, LingerResetWaitsForAcknowledgementThenResets) {
  // A reader that starts late still gets every byte, then the reset.
  {
    TcpPair p;
    // 4 MiB is more than the socket buffers take, so write_all blocks until the late reader
    // starts.
    const std::string data = tk::pattern(4 << 20, 4);
    std::thread writer([&] {
      tk::write_all(p.a.get(), data);
      C_lingerreset(p.a.release(), -1, 5000);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tk::StreamEnd got = tk::read_to_end(p.b.get());
    writer.join();
    EXPECT_EQ(got.bytes.size(), data.size());
    EXPECT_TRUE(got.bytes == data);
    EXPECT_EQ(got.err, ECONNRESET);
  }
  // A reader that takes nothing holds the socket only for the limit.
  {
    TcpPair p;
    // Non-blocking, so the single send takes only what fits into the buffers and returns at once.
    fcntl(p.a.get(), F_SETFL, O_NONBLOCK);
    const std::string data = tk::pattern(8 << 20, 5);
    ssize_t put = send(p.a.get(), data.data(), data.size(), MSG_NOSIGNAL);
    ASSERT_GT(put, 0);
    // Some of the data is still unacknowledged, so C_lingerreset has something to wait for and can
    // only end at its limit.
    ASSERT_GT(C_unacked(p.a.get()), 0);  // more than the reader's window
    auto t0 = std::chrono::steady_clock::now();
    // A limit of 300 ms: the elapsed time must come out between 0.25 s and 3 s.
    C_lingerreset(p.a.release(), 0, 300);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(secs, 0.25);
    EXPECT_LT(secs, 3.0);
    tk::StreamEnd got = tk::read_to_end(p.b.get());
    // The reader gets only a prefix of what was sent, and that prefix is checked byte for byte
    // against the data.
    EXPECT_LT(got.bytes.size(), static_cast<size_t>(put));
    EXPECT_TRUE(got.bytes == data.substr(0, got.bytes.size()));
    EXPECT_EQ(got.err, ECONNRESET);
  }
}

}  // namespace
