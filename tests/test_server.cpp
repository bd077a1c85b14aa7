// SPDX-License-Identifier: BSD-2-Clause
// The whole tunnel with the real binaries: tarnel to radidez to a target of
// the test's own, and radidez against clients that misbehave.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

#include "testkit.h"

namespace {

using namespace std::chrono_literals;

TEST(Tunnel, SixtyFourMiBEachWayArriveIntact) {
  const std::string data = tk::pattern(64 << 20, 9);
  std::string received;
  std::mutex m;
  std::atomic<int> sink_done{0};
  tk::Target sink([&](int s) {
    std::string got = tk::read_all(s);
    std::lock_guard<std::mutex> g(m);
    received = std::move(got);
    sink_done++;
  });
  tk::Target source([&](int s) { tk::write_all(s, data); });

  for (int direction = 0; direction < 2; direction++) {
    SCOPED_TRACE(direction == 0 ? "upload" : "download");
    tk::Tunnel t;
    ASSERT_TRUE(t.start_server(direction == 0 ? sink.port() : source.port()));
    ASSERT_TRUE(t.start_client());
    tk::Fd app = t.app();
    if (direction == 0) {
      std::thread up([&] {
        tk::write_all(app.get(), data);
        shutdown(app.get(), SHUT_WR);
      });
      EXPECT_EQ(tk::read_all(app.get()), "");  // the link ends once all is through
      up.join();
      for (int i = 0; i < 600 && sink_done < 1; i++) std::this_thread::sleep_for(50ms);
      std::lock_guard<std::mutex> g(m);
      EXPECT_EQ(received.size(), data.size());
      EXPECT_TRUE(received == data);
    } else {
      std::string got = tk::read_all(app.get());
      EXPECT_EQ(got.size(), data.size());
      EXPECT_TRUE(got == data);
    }
  }
}

TEST(Tunnel, HalfClosedRequestGetsTheWholeReplyThroughBoth) {
  // The target answers only once the request has ended (its end of
  // stream), then closes: the application, which shut its sending side
  // down after the request, reads the whole answer and then the end.
  const std::string reply = tk::pattern(5 << 20, 13);
  std::mutex m;
  std::string request;
  tk::Target answerer([&](int s) {
    tk::set_timeouts(s, 30);
    std::string got = tk::read_all(s);
    {
      std::lock_guard<std::mutex> g(m);
      request = got;
    }
    tk::write_all(s, reply);
  });
  tk::Tunnel t;
  ASSERT_TRUE(t.start_server(answerer.port(), {"-S", "-v"}));
  ASSERT_TRUE(t.start_client({"-S", "-v"}));
  tk::Fd app = t.app();
  ASSERT_TRUE(tk::write_all(app.get(), "request line\n"));
  ASSERT_EQ(shutdown(app.get(), SHUT_WR), 0);
  std::string got = tk::read_all(app.get());
  EXPECT_EQ(got.size(), reply.size());
  EXPECT_TRUE(got == reply);
  app.reset();
  EXPECT_EQ(t.client->wait(), 1);
  EXPECT_EQ(t.server->wait(), 1);
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(request, "request line\n");
  }
  const std::string client_tail = "Starting select() loop\nLocal port closed, terminating connection.\n"
                                  "Link terminated.  All done.\n";
  EXPECT_EQ(t.client->out().substr(t.client->out().size() - std::min(t.client->out().size(), client_tail.size())),
            client_tail);
  // With -v the server ends with the link's record: its client, duration,
  // bytes each way and how it ended.
  const std::string out = t.server->out();
  const std::string record = "Starting select() loop\nLink terminated by remote host.\n"
                             "Link ended: client=127.0.0.1 duration=";
  size_t at = out.find(record);
  ASSERT_NE(at, std::string::npos) << out;
  long sec = -1, msec = -1;
  char rest[128] = "";
  EXPECT_EQ(sscanf(out.c_str() + at + record.size(), "%ld.%3lds %127[^\n]", &sec, &msec, rest), 3)
      << out;
  EXPECT_EQ(std::string(rest), "client_to_target=13 target_to_client=" +
                                   std::to_string(reply.size()) + " end=orderly");
  EXPECT_EQ(out.substr(out.find('\n', at + record.size()) + 1), "") << "nothing after the record";
}

TEST(Tunnel, FullDuplexBulkOverASlowLinkCompletes) {
  // Both applications write 16 MiB and read 16 MiB at the same time over a
  // loopback shaped slower than the relays: neither relay may end up
  // waiting on a write to the other while that one does the same.
  if (!getenv("TARNEL_TEST_NETNS")) {
    if (getuid() != 0 || system("unshare -n true >/dev/null 2>&1") != 0 ||
        access("/usr/sbin/tc", X_OK) != 0 || access("/usr/sbin/ip", X_OK) != 0)
      GTEST_SKIP() << "needs root, network namespaces (unshare -n), ip and tc";
    tk::Outcome p = tk::rerun_in_netns("Tunnel.FullDuplexBulkOverASlowLinkCompletes", 120);
    if (p.out.find("[  SKIPPED ] 1 test") != std::string::npos)
      GTEST_SKIP() << "the namespace could not shape its loopback";
    EXPECT_EQ(p.status, 0);
    EXPECT_NE(p.out.find("[  PASSED  ] 1 test."), std::string::npos);
    return;
  }
  // In the namespace: its own loopback, where the link between tarnel and
  // radidez (radidez's port, either way) runs at 200 Mbit/s, slower than
  // the relays and the applications, with socket buffers of 32 KiB so that
  // flow control bites at once: two relays that each wait in a write to the
  // other, with neither reading, stay stuck there. The rest of the traffic
  // is not held up.
  tk::Tunnel t;
  const std::string port = std::to_string(t.sport);
  const std::string shape =
      "ip link set lo mtu 1500 up && "
      "tc qdisc add dev lo root handle 1: htb default 20 && "
      "tc class add dev lo parent 1: classid 1:10 htb rate 200mbit && "
      "tc class add dev lo parent 1: classid 1:20 htb rate 20gbit && "
      "tc filter add dev lo parent 1: protocol ip u32 match ip dport " + port + " 0xffff flowid 1:10 && "
      "tc filter add dev lo parent 1: protocol ip u32 match ip sport " + port + " 0xffff flowid 1:10 && "
      "sysctl -q -w net.ipv4.tcp_rmem='4096 16384 32768' net.ipv4.tcp_wmem='4096 16384 32768'";
  if (system(("(" + shape + ") 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "ip/tc failed in the namespace";
  const size_t SIZE = 16 << 20;
  const std::string to_target = tk::pattern(SIZE, 14), to_app = tk::pattern(SIZE, 15);
  std::mutex m;
  std::string at_target;
  std::atomic<int> target_done{0};
  tk::Target target([&](int s) {
    tk::set_timeouts(s, 30);
    // It closes once it has both sent and read everything: a target that
    // closes first ends the link in both directions.
    std::thread w([&] { tk::write_all(s, to_app); });
    std::string got = tk::read_n(s, SIZE);
    w.join();
    std::lock_guard<std::mutex> g(m);
    at_target = std::move(got);
    target_done++;
  });
  ASSERT_TRUE(t.start_server(target.port(), {"-S"}));
  ASSERT_TRUE(t.start_client({"-S"}));
  auto start = std::chrono::steady_clock::now();
  tk::Fd app = t.app();
  tk::set_timeouts(app.get(), 30);  // reads and writes fail after 30 s
  // Neither side ends its sending before it has read everything: only the
  // relays' own handling of both directions is at stake.
  std::thread w([&] { tk::write_all(app.get(), to_target); });
  std::string at_app = tk::read_n(app.get(), SIZE);
  w.join();
  for (int i = 0; i < 300 && !target_done; i++) std::this_thread::sleep_for(100ms);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(secs, 60.0);
  EXPECT_EQ(at_app.size(), SIZE);
  EXPECT_TRUE(at_app == to_app);
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(at_target.size(), SIZE);
    EXPECT_TRUE(at_target == to_target);
  }
  printf("16 MiB each way at once over a 200 Mbit/s link: %.2f s\n", secs);
  if (at_app.size() != SIZE || target_done == 0) {
    // Stuck relays never end by themselves.
    t.client->signal(SIGKILL);
    t.server->signal(SIGKILL);
  }
  app.reset();
  EXPECT_EQ(t.client->wait(), 1);
  EXPECT_EQ(t.server->wait(), 1);
}

TEST(Tunnel, TwentyConnectionsAtOnceWithoutLeaks) {
  tk::Target target(tk::echo);
  tk::Tunnel t;
  ASSERT_TRUE(t.start_server(target.port()));
  ASSERT_TRUE(t.start_client());
  int server_fds = tk::count_fds(t.server->pid());
  int client_fds = tk::count_fds(t.client->pid());
  constexpr int N = 20;
  std::vector<tk::Fd> links = tk::open_links(t, N);
  ASSERT_EQ(links.size(), static_cast<size_t>(N));
  EXPECT_EQ(tk::echo_through(links, 100000), N);
  EXPECT_EQ(target.accepted(), N);
  // The serving children end and are reaped; the listeners are as before.
  tk::expect_settled(t.server->pid(), server_fds, "radidez");
  tk::expect_settled(t.client->pid(), client_fds, "tarnel");
  t.server->signal(SIGTERM);
  t.client->signal(SIGTERM);
  EXPECT_EQ(t.server->wait(), 1);
  EXPECT_EQ(t.client->wait(), 1);
}

TEST(Tunnel, ClientsThatWaitForTheServerToSpeakAreServedAtOnce) {
  // As a database or redis client does: 20 connect in the same instant and
  // each waits for the target's greeting. Every connection is queued and
  // served; none waits for a retried connect (a second or more).
  tk::Target target([](int s) {
    tk::write_all(s, "+HELLO\r\n");
    tk::read_all(s);
  });
  tk::Tunnel t;
  ASSERT_TRUE(t.start_server(target.port()));
  ASSERT_TRUE(t.start_client());
  constexpr int N = 20;
  std::vector<std::thread> clients;
  std::vector<double> waited(N, -1);
  for (int i = 0; i < N; i++)
    clients.emplace_back([&, i] {
      auto t0 = std::chrono::steady_clock::now();
      tk::Fd app = t.app();
      if (app && tk::read_n(app.get(), 8) == "+HELLO\r\n")
        waited[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    });
  for (auto &c : clients) c.join();
  for (int i = 0; i < N; i++) {
    EXPECT_GE(waited[i], 0) << i;
    EXPECT_LT(waited[i], 0.9) << i;
  }
  t.server->signal(SIGTERM);
  t.client->signal(SIGTERM);
  EXPECT_EQ(t.server->wait(), 1);
  EXPECT_EQ(t.client->wait(), 1);
}

TEST(Tunnel, UnauthenticatedPeersAreDroppedWithinTheHandshakeLimit) {
  tk::ScopedEnv limit("TARNEL_HANDSHAKE_SECONDS", "2");  // for both programs
  tk::Target target(tk::echo);
  tk::Tunnel t;
  ASSERT_TRUE(t.start_server(target.port()));
  // A client with another key, and a peer that connects and says nothing.
  ASSERT_TRUE(t.start_client({}, tk::pattern(16, 99)));
  tk::Fd app = t.app();
  tk::Fd silent = tk::connect_local(t.sport);
  tk::set_timeouts(silent.get(), 30);
  // And one that opens the channel correctly, then says nothing.
  tk::Channel quiet;
  quiet.sock = tk::connect_local(t.sport);
  ASSERT_TRUE(quiet.open(tk::pattern(16, 5)));
  auto start = std::chrono::steady_clock::now();
  // The server's opening comes at once (CHANDSHAKE1 waits for ours), then
  // it hangs up on us.
  std::string opening = tk::read_n(silent.get(), 8);
  EXPECT_EQ(opening.size(), 8u);
  EXPECT_EQ(tk::read_all(silent.get()), "");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(secs, 1.5);
  EXPECT_EQ(tk::read_all(app.get()), "");
  app.reset();
  std::string hello;
  EXPECT_EQ(quiet.recv(&hello), 0);  // CHANDSHAKE1 with the offer, and then the end
  EXPECT_TRUE(tk::is_hello(hello));
  EXPECT_EQ(hello.substr(17, 8), "tnlauth1");
  EXPECT_EQ(quiet.recv(&hello), 2);
  EXPECT_EQ(t.client->wait(), 0);
  // The wrong key makes the first frame's length a random number: the client
  // waits for a payload that never comes until the server hangs up. (With a
  // length of 17 or less, or 0, it fails on the text instead.)
  // Whichever limit ends it, the likely causes are named.
  const std::string &out = t.client->out();
  EXPECT_TRUE(out.find("Error: crblockget(): Error reading from socket.\n"
                       "Error: crlink():Couldn't crstrget() CHANDSHAKE1.\n"
                       "Error: crlink(): The server did not complete the handshake: the key files "
                       "at the two ends likely differ, or the server is not a radidez.\n") !=
                  std::string::npos ||
              out.find("which didn't match CHANDSHAKE1.") != std::string::npos ||
              out == "Error: crlink():Couldn't crstrget() CHANDSHAKE1.\n")
      << out;
  EXPECT_EQ(target.accepted(), 0);  // no target connection for either
  // The silent peer never opened the channel. The wrong-key client and the
  // quiet one did, and either gave up or were given up on at about the
  // same time: the first is named, the second counted with it in the same
  // second (or named too, a second later), told once that second is over.
  const std::string &log = t.server->out();
  size_t silent_told = 0, named = 0, counted = 0;
  auto tally = [&] {
    silent_told = tk::occurrences(log, "handshake not completed within 2 seconds; dropped.\n");
    named = tk::occurrences(log, " seconds of the channel opening; dropped. Likely causes: ") +
            tk::occurrences(log, ": closed after the channel opening without sending "
                                 "CHANDSHAKE2; dropped. Likely causes: ");
    counted = tk::occurrences(log, "srlink(): 1 more clients opened the channel");
  };
  for (int i = 0; i < 200 && (tally(), silent_told + named + counted < 3); i++)
    t.server->pump(50);
  t.server->signal(SIGTERM);
  EXPECT_EQ(t.server->wait(), 1);
  tally();
  EXPECT_EQ(silent_told, 1u) << log;
  EXPECT_EQ(named + counted, 2u) << log;
  EXPECT_GE(named, 1u) << log;
  EXPECT_EQ(log.find("error: Success"), std::string::npos) << log;
}

// A keyed peer of the test's own through the handshake: true once the
// server has had our CHANDSHAKE2.
bool handshake(tk::Channel *ch, int port, const std::string &key) {
  ch->sock = tk::connect_local(port);
  tk::set_timeouts(ch->sock.get(), 15);
  std::string hello;
  return ch->open(key) && ch->recv(&hello) == 0 && tk::is_hello(hello) &&
         ch->send(std::string("Yup, I am still here.\0", 22));
}

TEST(Tunnel, ConnectionCapClosesTheExtraOneAtOnce) {
  tk::Target target(tk::echo);
  tk::Tunnel t;
  ASSERT_TRUE(t.start_server(target.port(), {"-m", "2"}));
  const std::string key = tk::pattern(16, 5);
  // Connections still in the handshake hold no slot: two of them do not
  // keep the keyed ones out.
  tk::Fd idle1 = tk::connect_local(t.sport), idle2 = tk::connect_local(t.sport);
  tk::Channel a, b;
  ASSERT_TRUE(handshake(&a, t.sport, key));
  ASSERT_TRUE(handshake(&b, t.sport, key));
  // Both links are through: each echoes a frame.
  for (tk::Channel *ch : {&a, &b}) {
    std::string back;
    ASSERT_TRUE(ch->send("ping"));
    EXPECT_EQ(ch->recv(&back), 0);
    EXPECT_EQ(back, "ping");
  }
  // A third connection past the cap is closed at once, before its opening.
  tk::Fd c = tk::connect_local(t.sport);
  tk::set_timeouts(c.get(), 5);
  char byte;
  errno = 0;
  EXPECT_EQ(read(c.get(), &byte, 1), 0) << strerror(errno);  // closed, not kept waiting
  // Once a link ends, its slot serves the next client.
  a.sock.reset();
  tk::Channel d;
  bool through = false;
  for (int i = 0; i < 100 && !through; i++) {
    through = handshake(&d, t.sport, key);
    if (!through) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(through);
  std::string back;
  ASSERT_TRUE(d.send("pong"));
  EXPECT_EQ(d.recv(&back), 0);
  EXPECT_EQ(back, "pong");
  t.server->signal(SIGTERM);
  EXPECT_EQ(t.server->wait(), 1);
  EXPECT_EQ(tk::occurrences(t.server->out(),
                            "Warning: Already serving 2 connections; dropping a new one.\n"),
            1u)
      << t.server->out();
}

TEST(Tunnel, UnreachableTargetResetsTheApplication) {
  int dead;
  { tk::Fd l = tk::listen_local(&dead); }
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "-v" : "quiet");
    tk::Tunnel t;
    std::vector<std::string> flags = {"-S"};
    if (verbose) flags.push_back("-v");
    ASSERT_TRUE(t.start_server(dead, flags));
    ASSERT_TRUE(t.start_client({"-v"}));
    tk::Fd app = t.app();
    tk::StreamEnd end = tk::read_to_end(app.get());
    EXPECT_EQ(end.bytes, "");
    EXPECT_EQ(end.err, ECONNRESET);  // not an empty stream taken for a whole one
    app.reset();
    EXPECT_EQ(t.client->wait(), 1);
    EXPECT_NE(t.client->out().find("Error: crlink(): Error reading from remote host.\n"),
              std::string::npos);
    EXPECT_EQ(t.server->wait(), 0);
    const std::string failed =
        "Error: makesockto(): Couldn't connect make connection: Connection refused\n"
        "Error: srlink(): Couldn't connect to target 127.0.0.1:" + std::to_string(dead) +
        "; ending the link.\n";
    const std::string out = t.server->out();
    if (!verbose) {
      EXPECT_EQ(out, failed);
      continue;
    }
    // -v: the link's record follows, with nothing relayed.
    size_t at = out.find(failed + "Link ended: client=127.0.0.1 duration=");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string tail = " client_to_target=0 target_to_client=0 end=connect_failed\n";
    EXPECT_EQ(out.size() - out.rfind(tail), tail.size()) << out;
  }
}

TEST(Radidez, DaemonLogsUnderItsOwnName) {
  tk::ScopedEnv limit("TARNEL_HANDSHAKE_SECONDS", "2");
  auto records = tk::with_devlog([] {
    tk::Target target(tk::echo);
    tk::Tunnel t;
    bool listening = t.start_server(target.port(), {"-f", "-v"});
    int status = t.server->wait();  // the command returns once the daemon listens
    std::string out = t.server->out();
    // A client that fails the handshake, so that the daemon logs an error.
    t.start_client({"-S"}, tk::pattern(16, 77));
    tk::Fd app = t.app();
    tk::read_all(app.get());  // the link fails: the end of stream, once dropped
    app.reset();
    t.client->wait(30);
    // The client's reset may still be on its way to the daemon's worker:
    // by its own handshake limit the daemon has dropped the link anyway.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    for (pid_t c : tk::children_of(getpid()))
      if (c != t.client->pid()) kill(c, SIGTERM);  // the adopted daemon
    return std::to_string(listening) + "|" + std::to_string(status) + "|" + out;
  });
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0], "BODY:1|0|Starting radidez\n");
  size_t named = 0, dropped = 0;
  for (size_t i = 1; i < records.size(); i++) {
    tk::Record r;
    ASSERT_TRUE(tk::parse_record(records[i], &r)) << records[i];
    EXPECT_EQ(r.ident, "radidez");
    EXPECT_EQ(r.facility, LOG_LOCAL0);
    named++;
    if (r.text.find("; dropped.") != std::string::npos) dropped++;
  }
  EXPECT_GE(named, 4u);  // making the socket, a connection, its drop, the end
  EXPECT_EQ(dropped, 1u);
}

TEST(Radidez, CommandLine) {
  const std::string line = "Use: radidez [options] -k keyfile -t targethost:port -p port\n";
  const struct {
    std::vector<std::string> args;
    std::string start;
  } cases[] = {
      {{}, "Error: A key file must be specified.\n" + line + " -h for help\n"},
      {{"-x"}, "Error: I don't understand x\n" + line + " -h for help\n"},
      {{"-h"}, line + "\n  -k keyfile          specifies a blowfish key file\n"},
      {{"-m"}, line + "\n"},
      // -l comes from the scanner both programs share.
      {{"-l"}, line + "\n"},
      {{"-m", "2", "-l", "[::1"},
       "Error: Missing ']' after the address in -l '[::1'.\n" + line + " -h for help\n"},
      // The cap and the workers are whole numbers in range, or an error.
      {{"-m", "abc"}, "Error: -m needs a number from 0 to 1000000, not 'abc'.\n" + line + " -h for help\n"},
      {{"-m", "-1"}, "Error: -m needs a number from 0 to 1000000, not '-1'.\n" + line + " -h for help\n"},
      {{"-m", "5x"}, "Error: -m needs a number from 0 to 1000000, not '5x'.\n" + line + " -h for help\n"},
      {{"-m", ""}, "Error: -m needs a number from 0 to 1000000, not ''.\n" + line + " -h for help\n"},
      {{"-w", "0"}, "Error: -w needs a number from 1 to 256, not '0'.\n" + line + " -h for help\n"},
      {{"-w", "257"}, "Error: -w needs a number from 1 to 256, not '257'.\n" + line + " -h for help\n"},
      {{"-g", "86401"}, "Error: -g needs a number from 0 to 86400, not '86401'.\n" + line + " -h for help\n"},
      {{"-g", "-1"}, "Error: -g needs a number from 0 to 86400, not '-1'.\n" + line + " -h for help\n"},
      {{"-c", "-1"}, "Error: -c needs a number from 0 to 1000000, not '-1'.\n" + line + " -h for help\n"},
      {{"-i", "1s"}, "Error: -i needs a number from 0 to 1000000, not '1s'.\n" + line + " -h for help\n"},
      {{"-T", "-1"}, "Error: -T needs a number from 0 to 1000000, not '-1'.\n" + line + " -h for help\n"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv = {RADIDEZ_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    tk::Proc p(argv);
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.out().substr(0, c.start.size()), c.start);
  }
  // The whole usage text, byte for byte.
  tk::Proc h({RADIDEZ_BIN, "-h"});
  EXPECT_EQ(h.wait(), 1);
  EXPECT_EQ(h.out(), line +
                        "\n"
                        "  -k keyfile          specifies a blowfish key file\n"
                        "  -t targethost:port  specifies the host to forward connections to\n"
                        "  -p port             specifies a local port to listen to\n"
                        "\noptions:\n"
                        "  -h       help: display this screen\n"
                        "  -v       verbose\n"
                        "  -d       debug output (very verbose)\n"
                        "  -f       become a daemon\n"
                        "  -F       don't become a daemon (default)\n"
                        "  -s       serve many connections at once (default)\n"
                        "  -S       serve one connection, then exit\n"
                        "  -m max   serve at most max connections at once (default 1024, 0 no limit)\n"
                        "  -w n     serve with n event loops (default one per processor)\n"
                        "  -g secs  on SIGQUIT, stop accepting and give the links secs seconds to\n"
                        "           finish before resetting them (default 30)\n"
                        "  -c n     serve at most n connections per client address (default 0, no limit)\n"
                        "  -i secs  end a link that carries no byte for secs seconds (default 0, never)\n"
                        "  -T secs  end a link whose data waits secs seconds for a side that takes\n"
                        "           none of it (default 300, 0 never)\n"
                        "  -l addr  listen on this local address only (default: every IPv4 address)\n"
                        "  -P addrs trust these load balancers (comma-separated addresses): each\n"
                        "           connection from one begins with a PROXY header naming the client\n"
                        "  -R addr  share the memory of accepted openings with other servers in the\n"
                        "           Redis at addr (host:port, or the path of a Unix socket)\n"
                        "  -E secs  keep each opening in Redis for secs seconds (default 86400)\n"
                        "  -X       refuse new links while Redis cannot be reached (default: the\n"
                        "           server's own memory decides alone meanwhile)\n"
                        "  -M addr:port  serve Prometheus metrics at http://addr:port/metrics\n"
                        "           (such as -M 127.0.0.1:9120; default: none)\n"
           "  -A       require the authenticated channel: refuse a client without it\n");
  // The cap is the server's own option.
  tk::Proc p({TARNEL_BIN, "-m", "3"});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.out().substr(0, 29), "Error: I don't understand m\nU");
}

}  // namespace
