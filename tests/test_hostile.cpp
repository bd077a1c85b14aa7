// SPDX-License-Identifier: BSD-2-Clause
// Both programs against broken and hostile peers, connection resets and
// signals in the middle of transfers: nothing crashes or leaks, the listener
// keeps serving, and what reaches the far end is a prefix of what was sent.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "testkit.h"

namespace {

using namespace std::chrono_literals;

// Closes a socket with a reset instead of an orderly end.
void reset_close(tk::Fd &fd) {
  struct linger lg = {1, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  fd.reset();
}

// One round trip through a tunnel: true when `size` bytes come back intact.
bool good_link(tk::Tunnel &t, size_t size = 65536) {
  tk::Fd app = t.app();
  if (!app) return false;
  std::string data = tk::pattern(size, static_cast<unsigned>(size));
  std::thread up([&] { tk::write_all(app.get(), data); });
  std::string back = tk::read_n(app.get(), data.size());
  up.join();
  return back == data;
}

// Every line a program wrote starts with one of the given texts.
void expect_only(const std::string &out, const std::vector<std::string> &allowed) {
  std::istringstream is(out);
  std::string line;
  while (std::getline(is, line)) {
    if (line.empty()) continue;  // messages that end in "\n" add an empty line
    bool ok = false;
    for (const auto &a : allowed) ok = ok || line.rfind(a, 0) == 0;
    EXPECT_TRUE(ok) << "unexpected line: " << line;
  }
}

const std::vector<std::string> LINK_FAILURES = {
    "Error: nread(): Error reading from socket, 0 data read from socket.",
    "Error:    error: ",
    "Error: nwrite(): Error writing to socket.",
    "Error: crsock(): Couldn't read random cypher junk from port.",
    "Error: crsock(): Couldn't write random junk to port.",
    "Error: crblockget(): Error reading from socket.",
    "Error: crblocksend(): Error writing to socket.",
    "Error: crlink(): Error reading from remote host.",
    "Error: crlink(): Error writing to targethost.",
    "Error: Error reading from local socket.",
    "Error: Error writing to remote host.",
    "Error: srlink(): ",
    "Warning: Already serving 64 connections; dropping a new one.",
    "Warning: ... and ",  // the log limiter's count of lines held back
};

TEST(HostileToServer, FloodsOfBadPeersLeaveItServing) {
  tk::Target target(tk::echo);
  tk::Target source([](int s) { tk::write_all(s, tk::pattern(32 << 20, 4)); });
  tk::Tunnel t;
  ASSERT_TRUE(t.start_server(target.port()));
  ASSERT_TRUE(t.start_client());
  pid_t server = t.server->pid();
  // radidez logs every dropped peer from its one process: its output is
  // read all along, as a journal would, so that a full pipe never holds it.
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) t.server->pump(50);
  });
  int idle_fds = tk::count_fds(server);
  ASSERT_TRUE(good_link(t));
  tk::expect_settled(server, idle_fds, "warm-up");
  int fds = tk::count_fds(server);
  long rss = tk::rss_kib(server);

  // Openings of random bytes, closed at once or after a while.
  std::mt19937 rng(1234);
  for (int i = 0; i < 40; i++) {
    tk::Fd s = tk::connect_local(t.sport);
    std::string junk = tk::pattern(rng() % 300, static_cast<unsigned>(i));
    tk::write_all(s.get(), junk);
    if (i % 2) reset_close(s);
  }
  // Peers that open and say nothing: the server drops them within 10 s.
  std::vector<tk::Fd> silent;
  for (int i = 0; i < 10; i++) silent.push_back(tk::connect_local(t.sport));
  // 500 connections opened and dropped at once.
  {
    std::vector<tk::Fd> burst;
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(t.sport));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 500; i++) {
      tk::Fd s(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      connect(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
      burst.push_back(std::move(s));
    }
    for (size_t i = 0; i < burst.size(); i++)
      if (i % 2) reset_close(burst[i]);
  }
  // A client that stops reading while its target pushes data at it.
  tk::Tunnel stalled;
  stalled.keyfile = t.keyfile;
  ASSERT_TRUE(stalled.start_server(source.port()));
  ASSERT_TRUE(stalled.start_client());
  tk::Fd lazy = stalled.app();
  std::this_thread::sleep_for(300ms);

  // Good clients are still served while all of that is going on.
  for (int i = 0; i < 100 && tk::children_of(server).size() > 20; i++)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(good_link(t, 200000));

  lazy.reset();
  silent.clear();
  tk::expect_settled(server, fds, "radidez");
  tk::expect_settled(stalled.server->pid(), tk::count_fds(stalled.server->pid()), "stalled radidez");
  // radidez's links live in its own process; the sanitizer's allocator
  // keeps freed memory in quarantine a while, the plain one gives it back.
#ifdef __SANITIZE_ADDRESS__
  constexpr long SLACK_KIB = 8192;
#else
  constexpr long SLACK_KIB = 1024;
#endif
  EXPECT_LE(tk::rss_kib(server), rss + SLACK_KIB);
  printf("radidez listener after 40 junk openings, 10 silent peers, 500 dropped connections and a\n"
         "stalled client: %d descriptors (%d before), %ld KiB resident (%ld before), %d zombies\n",
         tk::count_fds(server), fds, tk::rss_kib(server), rss, tk::count_zombies(server));
  EXPECT_TRUE(good_link(t));
  reading = false;
  reader.join();
  t.server->signal(SIGTERM);
  EXPECT_EQ(t.server->wait(), 1);
  expect_only(t.server->out(), LINK_FAILURES);
}

// A server of the test's own for tarnel: opens the channel and answers the
// handshake, then misbehaves as `act` says.
struct BadServer {
  std::string key = tk::pattern(16, 21);
  tk::TempDir dir;
  std::string keyfile = dir.file("key", key);
  int port = 0;
  tk::Fd listen = tk::listen_local(&port);

  bool accept(tk::Channel *ch) {
    std::string answer;
    return tk::serve_handshake(listen.get(), key, ch, std::string("You still there?\0", 17),
                               &answer);
  }
};

TEST(HostileToClient, BadFramesEndOnlyTheirLink) {
  BadServer bad;
  std::vector<std::string> argv = {TARNEL_BIN, "-s", "-v", "-k", bad.keyfile, "-t",
                                   "127.0.0.1:" + std::to_string(bad.port)};
  tk::Port kept;
  int lport = kept.port();
  argv.push_back("-p");
  argv.push_back(std::to_string(lport));
  tk::Proc tarnel(argv, kept.listening(tk::backlog_for(false, argv)));
  ASSERT_TRUE(kept.served(tarnel, "tarnel"));
  int fds = tk::count_fds(tarnel.pid());
  long rss = tk::rss_kib(tarnel.pid());

  auto link = [&](const std::function<void(tk::Channel &)> &act) {
    tk::Fd app = tk::connect_local(lport);
    tk::set_timeouts(app.get(), 30);
    tk::Channel ch;
    EXPECT_TRUE(bad.accept(&ch));
    act(ch);
    std::string got = tk::read_all(app.get());
    app.reset();
    return got;
  };

  // Garbage instead of frames: whatever it decrypts to, the link ends.
  link([](tk::Channel &ch) {
    tk::write_all(ch.sock.get(), tk::pattern(5000, 77));
    shutdown(ch.sock.get(), SHUT_WR);
  });
  // A length that promises more than comes.
  EXPECT_EQ(link([](tk::Channel &ch) {
              std::string f = tk::frame_wire(&ch.cs, std::string(1000, 'p'));
              tk::write_all(ch.sock.get(), f.substr(0, 12));
              shutdown(ch.sock.get(), SHUT_WR);
            }),
            "");
  // The end-of-link marker in the middle of traffic: what follows is dropped.
  EXPECT_EQ(link([](tk::Channel &ch) {
              ch.send("one");
              ch.send("two");
              ch.send_marker();
              ch.send("three");
            }),
            "onetwo");

  tk::expect_settled(tarnel.pid(), fds, "tarnel");
  EXPECT_LE(tk::rss_kib(tarnel.pid()), rss + 1024);
  tarnel.signal(SIGTERM);
  EXPECT_EQ(tarnel.wait(), 1);
  const std::string &out = tarnel.out();
  EXPECT_EQ(tk::occurrences(out, "Error: crlink(): Error reading from remote host.\n") +
                tk::occurrences(out, "Link terminated by remote host.\n"),
            3u)
      << out;
  std::vector<std::string> allowed = LINK_FAILURES;
  for (const char *m : {"Starting tarnel", "Not going into daemon mode",
                        "Listening on the socket from the service manager", "Starting select() loop",
                        "Link terminated by remote host.", "A child, ", "SIGTERM or SIGINT"})
    allowed.push_back(m);
  expect_only(out, allowed);
}

// A relay between tarnel and radidez that the test can cut with a reset on
// either side.
class Proxy {
 public:
  explicit Proxy(int upstream) : upstream_(upstream) {
    listen_ = tk::listen_local(&port_);
    th_ = std::thread([this] {
      client_ = tk::accept_within(listen_.get(), 30);
      server_ = tk::connect_local(upstream_);
      if (!client_ || !server_) return;
      std::thread down([this] { pipe(server_.get(), client_.get()); });
      pipe(client_.get(), server_.get());
      down.join();
    });
  }
  ~Proxy() {
    cut(false);
    th_.join();
  }
  int port() const { return port_; }
  // Resets the side toward tarnel (client) or toward radidez, and closes the
  // other side in order.
  void cut(bool toward_client) {
    std::lock_guard<std::mutex> g(m_);
    if (cut_) return;
    cut_ = true;
    int a = client_.get(), b = server_.get();
    struct linger lg = {1, 0};
    setsockopt(toward_client ? a : b, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    shutdown(a, SHUT_RDWR);
    shutdown(b, SHUT_RDWR);
  }

 private:
  static void pipe(int from, int to) {
    char buf[65536];
    for (;;) {
      ssize_t n = read(from, buf, sizeof buf);
      if (n <= 0 || !tk::write_all(to, std::string(buf, static_cast<size_t>(n)))) break;
    }
    shutdown(to, SHUT_WR);
  }
  int upstream_, port_ = 0;
  tk::Fd listen_, client_, server_;
  std::thread th_;
  std::mutex m_;
  bool cut_ = false;
};

TEST(Faults, ResetsAndSignalsMidTransferLeaveAPrefix) {
  const std::string data = tk::pattern(16 << 20, 8);
  // (radidez serves its links in its own event loops: it has no child per
  // link to signal.)
  enum Fault { APP_RESET, TARNEL_SIDE_RESET, RADIDEZ_SIDE_RESET, TARGET_RESET, TERM_CLIENT_CHILD };
  const char *names[] = {"application resets", "reset toward tarnel", "reset toward radidez",
                         "target resets", "SIGTERM to tarnel's child"};
  for (int fault = APP_RESET; fault <= TERM_CLIENT_CHILD; fault++) {
    SCOPED_TRACE(names[fault]);
    std::mutex m;
    std::string received;
    std::atomic<size_t> count{0};
    std::atomic<bool> done{false};
    tk::Target sink([&](int s) {
      char buf[65536];
      for (;;) {
        ssize_t n = read(s, buf, sizeof buf);
        if (n <= 0) break;
        {
          std::lock_guard<std::mutex> g(m);
          received.append(buf, static_cast<size_t>(n));
        }
        count += static_cast<size_t>(n);
        if (fault == TARGET_RESET && count > (2u << 20)) {
          struct linger lg = {1, 0};
          setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
          break;
        }
      }
      done = true;
    });
    tk::Tunnel t;
    ASSERT_TRUE(t.start_server(sink.port()));
    Proxy proxy(t.sport);
    ASSERT_TRUE(t.start_client({"-s"}, "", proxy.port()));
    int server_fds = tk::count_fds(t.server->pid());
    int client_fds = tk::count_fds(t.client->pid());
    tk::Fd app = t.app();
    std::thread up([&] { tk::write_all(app.get(), data); });
    for (int i = 0; i < 600 && count < (2u << 20); i++) std::this_thread::sleep_for(10ms);
    switch (fault) {
      case APP_RESET: reset_close(app); break;
      case TARNEL_SIDE_RESET: proxy.cut(true); break;
      case RADIDEZ_SIDE_RESET: proxy.cut(false); break;
      case TARGET_RESET: break;
      case TERM_CLIENT_CHILD:
        for (pid_t c : tk::children_of(t.client->pid())) kill(c, SIGTERM);
        break;
    }
    for (int i = 0; i < 1000 && !done; i++) std::this_thread::sleep_for(10ms);
    shutdown(app.get(), SHUT_RDWR);
    up.join();
    EXPECT_TRUE(done);
    {
      std::lock_guard<std::mutex> g(m);
      EXPECT_GT(received.size(), 0u);
      EXPECT_LT(received.size(), data.size());
      EXPECT_TRUE(data.compare(0, received.size(), received) == 0) << "not a prefix";
    }
    app.reset();
    tk::expect_settled(t.server->pid(), server_fds, "radidez");
    tk::expect_settled(t.client->pid(), client_fds, "tarnel");
    // radidez serves the next link as if nothing happened (tarnel's route
    // went through the single-use proxy: it is checked for being alive).
    tk::Tunnel next;
    next.keyfile = t.keyfile;
    ASSERT_TRUE(next.start_client({"-S"}, "", t.sport));
    tk::Fd probe = next.app();
    EXPECT_TRUE(tk::write_all(probe.get(), "x"));
    probe.reset();
    EXPECT_EQ(next.client->wait(), 1);
    EXPECT_TRUE(t.client->running());
    EXPECT_TRUE(t.server->running());
  }
}

}  // namespace
