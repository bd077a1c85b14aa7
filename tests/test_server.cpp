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

TEST(Tunnel, UnauthenticatedPeersAreDroppedWithinTheHandshakeLimit) {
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
  std::string opening = tk::read_n(silent.get(), 8);  // the server's opening
  EXPECT_EQ(opening.size(), 8u);
  EXPECT_EQ(tk::read_all(silent.get()), "");  // then it hangs up on us
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(secs, 9.0);
  EXPECT_EQ(tk::read_all(app.get()), "");
  app.reset();
  std::string hello;
  EXPECT_EQ(quiet.recv(&hello), 0);  // CHANDSHAKE1, and then the end
  EXPECT_EQ(hello, std::string("You still there?\0", 17));
  EXPECT_EQ(quiet.recv(&hello), 2);
  EXPECT_EQ(t.client->wait(), 0);
  // The wrong key makes the first frame's length a random number: the client
  // waits for a payload that never comes until the server hangs up. (With a
  // length of 17 or less, or 0, it fails on the text instead.)
  const std::string &out = t.client->out();
  EXPECT_TRUE(out.find("Error: crblockget(): Error reading from socket.\n"
                       "Error: crlink():Couldn't crstrget() CHANDSHAKE1.\n") != std::string::npos ||
              out.find("which didn't match CHANDSHAKE1.") != std::string::npos ||
              out == "Error: crlink():Couldn't crstrget() CHANDSHAKE1.\n")
      << out;
  EXPECT_EQ(target.accepted(), 0);  // no target connection for either
  t.server->signal(SIGTERM);
  EXPECT_EQ(t.server->wait(), 1);
  EXPECT_EQ(tk::occurrences(t.server->out(), "handshake not completed within 10 seconds; dropped.\n"),
            3u)
      << t.server->out();
}

TEST(Tunnel, ConnectionCapClosesTheExtraOneAtOnce) {
  tk::Target target(tk::echo);
  tk::Tunnel t;
  ASSERT_TRUE(t.start_server(target.port(), {"-m", "2"}));
  tk::Fd a = tk::connect_local(t.sport), b = tk::connect_local(t.sport);
  tk::set_timeouts(a.get(), 5);
  EXPECT_EQ(tk::read_n(a.get(), 8).size(), 8u);  // both are being served
  tk::set_timeouts(b.get(), 5);
  EXPECT_EQ(tk::read_n(b.get(), 8).size(), 8u);
  tk::Fd c = tk::connect_local(t.sport);
  tk::set_timeouts(c.get(), 5);
  char byte;
  errno = 0;
  EXPECT_EQ(read(c.get(), &byte, 1), 0) << strerror(errno);  // closed, not kept waiting
  a.reset();
  b.reset();
  t.server->signal(SIGTERM);
  EXPECT_EQ(t.server->wait(), 1);
  EXPECT_EQ(tk::occurrences(t.server->out(),
                            "Warning: Already serving 2 connections; dropping a new one.\n"),
            1u)
      << t.server->out();
}

TEST(Tunnel, UnreachableTargetEndsTheClientsLinkCleanly) {
  int dead;
  { tk::Fd l = tk::listen_local(&dead); }
  tk::Tunnel t;
  ASSERT_TRUE(t.start_server(dead, {"-S"}));
  ASSERT_TRUE(t.start_client({"-v"}));
  tk::Fd app = t.app();
  EXPECT_EQ(tk::read_all(app.get()), "");
  app.reset();
  EXPECT_EQ(t.client->wait(), 1);
  EXPECT_NE(t.client->out().find("Link terminated by remote host.\n"), std::string::npos);
  EXPECT_EQ(t.server->wait(), 0);
  EXPECT_EQ(t.server->out(),
            "Error: makesockto(): Couldn't connect make connection: Connection refused\n"
            "Error: srlink(): Couldn't connect to target 127.0.0.1:" + std::to_string(dead) +
                "; ending the link.\n");
}

TEST(Radidez, DaemonLogsUnderItsOwnName) {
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
                        "  -s       fork each new connection (default)\n"
                        "  -S       don't fork: serve one connection, then exit\n"
                        "  -m max   serve at most max connections at once (default 64, 0 no limit)\n"
                        "  -l addr  listen on this local address only (default: every IPv4 address)\n");
  // The cap is the server's own option.
  tk::Proc p({TARNEL_BIN, "-m", "3"});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.out().substr(0, 29), "Error: I don't understand m\nU");
}

}  // namespace
