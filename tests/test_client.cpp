// SPDX-License-Identifier: BSD-2-Clause
// The real tarnel binary against a test peer that plays the server with the
// shared channel code (itself checked against the wire vectors): the link,
// the handshake, the relay, the listener's modes, signals and daemon mode.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <cstddef>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

#include "testkit.h"
#include "allow.h"

namespace {

using namespace std::chrono_literals;
const std::string HELLO1("You still there?\0", 17);
const std::string HELLO2("Yup, I am still here.\0", 22);
const std::string READ_FAIL =
    "Error: nread(): Error reading from socket, 0 data read from socket.\n"
    "Error:    error: Success\n";

std::string verbose_start(int port) {
  return "Starting tarnel\nNot going into daemon mode\nMaking socket for port " +
         std::to_string(port) + "\nOpening main socket...\nBinding main sock...\n";
}

// One tarnel process with its own key, local port and server-side peer.
struct Rig {
  tk::TempDir dir;
  std::string key = tk::pattern(16, 7);
  std::string keyfile = dir.file("key", key);
  int peer_port = 0;
  tk::Fd peer_listen = tk::listen_local(&peer_port);
  tk::Port kept;  // tarnel binds it itself: these tests check -p
  int lport = kept.port();
  std::unique_ptr<tk::Proc> proc;

  bool start(std::vector<std::string> flags, int port_arg = 0) {
    std::vector<std::string> argv = {TARNEL_BIN};
    argv.insert(argv.end(), flags.begin(), flags.end());
    for (const auto &a : std::vector<std::string>{
             "-k", keyfile, "-t", "127.0.0.1:" + std::to_string(peer_port), "-p",
             std::to_string(port_arg ? port_arg : lport)})
      argv.push_back(a);
    proc = std::make_unique<tk::Proc>(argv);
    return lport == kept.port() ? kept.bound(*proc, "tarnel") : tk::wait_listening(lport);
  }
  tk::Fd app() {
    tk::Fd s = tk::connect_local(lport);
    if (s) tk::set_timeouts(s.get(), 30);
    return s;
  }
  // Accepts tarnel's connection and opens the channel.
  bool peer(tk::Channel *ch) {
    ch->sock = tk::accept_within(peer_listen.get(), 15);
    return ch->sock && ch->open(key);
  }
  // Connects an application and runs the handshake as the server.
  bool link(tk::Fd *app, tk::Channel *ch) {
    *app = this->app();
    return *app && handshake(ch);
  }
  // The application closes its end: the server must get the end-of-link
  // marker. Both test-side sockets are closed afterwards.
  static bool local_closes(tk::Fd &app, tk::Channel &ch) {
    app.reset();
    std::string f;
    bool marker = ch.recv(&f) == 1;
    ch.sock.reset();
    return marker;
  }
  bool handshake(tk::Channel *ch, const std::string &hello = HELLO1) {
    std::string answer;
    return tk::serve_handshake(peer_listen.get(), key, ch, hello, &answer) && answer == HELLO2;
  }
};

TEST(Client, UploadGoesOutInFramesOfAtMost1024ThenTheMarker) {
  Rig r;
  ASSERT_TRUE(r.start({"-v"}));
  tk::Fd app = r.app();
  tk::Channel ch;
  // Bytes after the terminator of the first message are not looked at.
  ASSERT_TRUE(r.handshake(&ch, HELLO1 + "trailing"));

  ASSERT_TRUE(tk::write_all(app.get(), "A"));
  std::string f;
  ASSERT_EQ(ch.recv(&f), 0);
  EXPECT_EQ(f, "A");

  std::string data = tk::pattern(2500);
  ASSERT_TRUE(tk::write_all(app.get(), data));
  std::string got;
  while (got.size() < data.size()) {
    ASSERT_EQ(ch.recv(&f), 0);
    EXPECT_LE(f.size(), 1024u);
    got += f;
  }
  EXPECT_EQ(got, data);

  app.reset();  // the local application closes: the marker follows
  EXPECT_EQ(ch.recv(&f), 1);
  ch.sock.reset();
  EXPECT_EQ(r.proc->wait(), 1);
  EXPECT_EQ(r.proc->out(), verbose_start(r.lport) +
                               "Not forking.\nStarting select() loop\n"
                               "Local port closed, terminating connection.\n"
                               "Link terminated.  All done.\n");
}

TEST(Client, DownloadIsWrittenWholeAndTheMarkerEndsTheLink) {
  Rig r;
  ASSERT_TRUE(r.start({"-v"}));
  tk::Fd app;
  tk::Channel ch;
  ASSERT_TRUE(r.link(&app, &ch));
  std::string big = tk::pattern(65535, 3), small = "tail";
  ASSERT_TRUE(ch.send(big));
  ASSERT_TRUE(ch.send(small));
  ASSERT_TRUE(ch.send_marker());
  EXPECT_EQ(tk::read_all(app.get()), big + small);  // then the end of stream
  app.reset();
  // Nothing comes back after the server's marker, not even a marker.
  EXPECT_EQ(tk::read_all(ch.sock.get()), "");
  ch.sock.reset();
  EXPECT_EQ(r.proc->wait(), 1);
  EXPECT_EQ(r.proc->out(), verbose_start(r.lport) +
                               "Not forking.\nStarting select() loop\n"
                               "Link terminated by remote host.\n");
}

TEST(Client, HalfClosedApplicationGetsTheWholeReply) {
  // The application sends its request, shuts its sending side down and
  // waits for the answer (nc -N, HTTP/1.0): the marker goes out, and what
  // the server sends after it still reaches the application.
  Rig r;
  ASSERT_TRUE(r.start({"-v"}));
  tk::Fd app;
  tk::Channel ch;
  ASSERT_TRUE(r.link(&app, &ch));
  ASSERT_TRUE(tk::write_all(app.get(), "GET / HTTP/1.0\r\n\r\n"));
  ASSERT_EQ(shutdown(app.get(), SHUT_WR), 0);
  std::string f;
  ASSERT_EQ(ch.recv(&f), 0);
  EXPECT_EQ(f, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(ch.recv(&f), 1);  // the marker
  const std::string reply = tk::pattern(3 << 20, 12);
  for (size_t at = 0; at < reply.size(); at += 65535) ASSERT_TRUE(ch.send(reply.substr(at, 65535)));
  ASSERT_TRUE(ch.send_marker());
  std::string got = tk::read_all(app.get());
  EXPECT_EQ(got.size(), reply.size());
  EXPECT_TRUE(got == reply);
  EXPECT_EQ(tk::read_all(ch.sock.get()), "");  // nothing after tarnel's marker
  ch.sock.reset();
  EXPECT_EQ(r.proc->wait(), 1);
  EXPECT_EQ(r.proc->out(), verbose_start(r.lport) +
                               "Not forking.\nStarting select() loop\n"
                               "Local port closed, terminating connection.\n"
                               "Link terminated.  All done.\n");
}

TEST(Client, ServerClosingWithoutMarkerIsAReadError) {
  Rig r;
  ASSERT_TRUE(r.start({}));
  tk::Fd app;
  tk::Channel ch;
  ASSERT_TRUE(r.link(&app, &ch));
  ch.sock.reset();
  EXPECT_EQ(tk::read_all(app.get()), "");
  app.reset();
  EXPECT_EQ(r.proc->wait(), 1);
  EXPECT_EQ(r.proc->out(), READ_FAIL +
                               "Error: crblockget(): Error reading from socket.\n"
                               "Error: crlink(): Error reading from remote host.\n");
}

TEST(Client, HandshakeFailuresSendNothingAndCloseTheServerInOrder) {
  // The server is sent nothing after the opening and sees its connection
  // end in order (an end of file); the application gets a reset, never an
  // empty stream it could take for a whole one. A marker proves that the
  // keys agree: no line blames them after one.
  const std::string WRONG_KEY =
      "Error: crlink(): The server did not complete the handshake: the key files at the two ends "
      "likely differ, or the server is not a radidez.\n";
  const std::string cut_frame = "cut";  // a marker for "close inside a frame"
  const struct {
    std::string first;  // what the server sends after the opening ("" = close)
    std::string out;
  } cases[] = {
      {std::string("You still there!\0", 17),
       "Error: crlink(): Server returned 'You still there!' which didn't match CHANDSHAKE1.\n"},
      {std::string("you still there?\0", 17),
       "Error: crlink(): Server returned 'you still there?' which didn't match CHANDSHAKE1.\n"},
      {std::string("You still there? \0", 18),
       "Error: crlink(): Server returned 'You still there? ' which didn't match CHANDSHAKE1.\n"},
      {std::string("You still there\0", 16),
       "Error: crlink(): Server returned 'You still there' which didn't match CHANDSHAKE1.\n"},
      {std::string("\x1b]0;owned\x07\x1b[2J\r\nError: fake\0", 27),
       "Error: crlink(): Server returned '\\x1b]0;owned\\x07\\x1b[2J\\x0d\\x0aError: fake' which "
       "didn't match CHANDSHAKE1.\n"},
      {"marker", "Error: crlink():Couldn't crstrget() CHANDSHAKE1.\n"},
      {"marker+close", "Error: crlink():Couldn't crstrget() CHANDSHAKE1.\n"},
      // A server that closes in the handshake, as a radidez does at its
      // limit with a client under another key: the likely causes are named.
      {"", READ_FAIL + "Error: crblockget(): Error reading from socket.\n"
                       "Error: crlink():Couldn't crstrget() CHANDSHAKE1.\n" + WRONG_KEY},
      {cut_frame, READ_FAIL + "Error: crblockget(): Error reading from socket.\n"
                              "Error: crlink():Couldn't crstrget() CHANDSHAKE1.\n" + WRONG_KEY},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(tk::hexof(c.first));
    Rig r;
    ASSERT_TRUE(r.start({}));
    tk::Fd app = r.app();
    tk::Channel ch;
    ASSERT_TRUE(r.peer(&ch));
    if (c.first == "marker" || c.first == "marker+close") {
      ASSERT_TRUE(ch.send_marker());
      if (c.first == "marker+close") shutdown(ch.sock.get(), SHUT_WR);
    } else if (c.first == cut_frame) {
      // A whole frame is encrypted; 3 of its 19 bytes are delivered.
      std::string wire = tk::frame_wire(&ch.cs, HELLO1);
      ASSERT_TRUE(tk::write_all(ch.sock.get(), wire.substr(0, 3)));
      shutdown(ch.sock.get(), SHUT_WR);
    } else if (c.first.empty()) {
      shutdown(ch.sock.get(), SHUT_WR);
    } else {
      ASSERT_TRUE(ch.send(c.first));
    }
    tk::StreamEnd server = tk::read_to_end(ch.sock.get());
    EXPECT_EQ(server.bytes, "");  // no CHANDSHAKE2, nothing at all
    EXPECT_EQ(server.err, 0) << strerror(server.err);
    tk::StreamEnd local = tk::read_to_end(app.get());
    EXPECT_EQ(local.bytes, "");
    EXPECT_EQ(local.err, ECONNRESET) << strerror(local.err);
    ch.sock.reset();
    app.reset();
    EXPECT_EQ(r.proc->wait(), 0);
    EXPECT_EQ(r.proc->out(), c.out);
  }
}

TEST(Client, ServerThatClosesAtOnceFailsTheOpening) {
  Rig r;
  ASSERT_TRUE(r.start({}));
  tk::Fd app = r.app();
  tk::Fd s = tk::accept_within(r.peer_listen.get(), 15);
  ASSERT_TRUE(s);
  tk::read_n(s.get(), 8);
  s.reset();
  EXPECT_EQ(r.proc->wait(), 0);
  const std::string tail =
      "Error: crsock(): Couldn't read random cypher junk from port.\n"
      "Error: Couldn't allocate cryptosocket.\n";
  ASSERT_GE(r.proc->out().size(), tail.size());
  EXPECT_EQ(r.proc->out().substr(r.proc->out().size() - tail.size()), tail);
}

TEST(Client, AllowListParsesAndMatches) {
  // -a: each list, then peers and whether it lets them in.
  auto peer = [](const char *text) {
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    auto *a4 = reinterpret_cast<struct sockaddr_in *>(&ss);
    auto *a6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, text, &a4->sin_addr) == 1)
      ss.ss_family = AF_INET;
    else if (inet_pton(AF_INET6, text, &a6->sin6_addr) == 1)
      ss.ss_family = AF_INET6;
    return ss;
  };
  const struct {
    const char *list;
    std::vector<std::pair<const char *, bool>> peers;
  } cases[] = {
      {"127.0.0.1", {{"127.0.0.1", true}, {"127.0.0.2", false}, {"::ffff:127.0.0.1", true},
                     {"::1", false}}},
      {"10.0.0.0/8,192.168.1.128/25",
       {{"10.255.1.2", true}, {"11.0.0.1", false}, {"192.168.1.200", true},
        {"192.168.1.127", false}, {"::ffff:10.1.2.3", true}}},
      // Bits past the prefix are ignored; /0 is everything of the family.
      {"10.1.2.3/9", {{"10.127.0.1", true}, {"10.128.0.1", false}}},
      {"0.0.0.0/0", {{"203.0.113.9", true}, {"2001:db8::1", false}}},
      {"::1", {{"::1", true}, {"::2", false}, {"127.0.0.1", false}}},
      {"[2001:db8::]/33,::/0", {{"2001:db8:7fff::1", true}, {"fe80::1", true}, {"10.0.0.1", false}}},
      {"2001:db8::/33", {{"2001:db8:7fff::1", true}, {"2001:db8:8000::1", false}}},
      // An IPv4 network written as IPv6 is an IPv4 one.
      {"::ffff:192.0.2.0/120", {{"192.0.2.77", true}, {"192.0.3.1", false}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.list);
    C_allowlist list{nullptr, 0};
    char *bad = nullptr;
    ASSERT_EQ(C_allowparse(c.list, &list, &bad), 1);
    for (const auto &[addr, allowed] : c.peers) {
      struct sockaddr_storage ss = peer(addr);
      EXPECT_EQ(C_allowed(&list, &ss), allowed) << addr;
    }
    free(list.nets);
  }
  // A list with one bad entry is refused whole, naming that entry, and the
  // list in force stays.
  for (const char *bad_list : {"", "10.0.0.0/33", "1.2.3", "127.0.0.1,", ",::1", "::1/129",
                               "10.0.0.1/x", "10.0.0.1/", "10.0.0.1/-1", "host.example",
                               "127.0.0.1:80", "fe80::1%lo"}) {
    SCOPED_TRACE(bad_list);
    C_allowlist list{nullptr, 0};
    char *bad = nullptr;
    ASSERT_EQ(C_allowparse("127.0.0.1", &list, &bad), 1);
    EXPECT_EQ(C_allowparse(bad_list, &list, &bad), 0);
    ASSERT_NE(bad, nullptr);
    EXPECT_NE(std::string(bad_list).find(bad), std::string::npos);
    free(bad);
    EXPECT_EQ(list.count, 1);
    free(list.nets);
  }
}

TEST(Client, AllowListRefusesOthersAtOnceAndServesTheListed) {
  // An -S tarnel with -a 127.0.0.2: a connection from 127.0.0.1 is reset at
  // once, before any connection to the server, with one line naming it;
  // the listener goes on, and a connection from 127.0.0.2 is served (and
  // not reported as a peer other than 127.0.0.1: it was allowed).
  Rig r;
  ASSERT_TRUE(r.start({"-a", "127.0.0.2"}));
  tk::Fd refused = r.app();
  ASSERT_TRUE(refused);
  tk::StreamEnd end = tk::read_to_end(refused.get());
  EXPECT_EQ(end.bytes, "");
  EXPECT_EQ(end.err, ECONNRESET) << strerror(end.err);
  EXPECT_FALSE(tk::accept_within(r.peer_listen.get(), 1));  // nothing reached the server
  tk::Fd app = tk::connect_from(r.lport, "127.0.0.2");
  ASSERT_TRUE(app);
  tk::set_timeouts(app.get(), 30);
  tk::Channel ch;
  ASSERT_TRUE(r.handshake(&ch));
  ASSERT_TRUE(tk::write_all(app.get(), "allowed"));
  std::string f;
  EXPECT_EQ(ch.recv(&f), 0);
  EXPECT_EQ(f, "allowed");
  EXPECT_TRUE(Rig::local_closes(app, ch));
  EXPECT_EQ(r.proc->wait(), 1);
  EXPECT_EQ(r.proc->out(), "Warning: Connection from 127.0.0.1 refused: not allowed by -a.\n");
}

TEST(Client, AllowListRefusalsAreToldAFewASecond) {
  // A flood of refused connections: at most four lines a second name a
  // peer; the others are counted in one line at the first connection of a
  // later second. Every refusal is in one or the other.
  Rig r;
  ASSERT_TRUE(r.start({"-s", "-a", "10.0.0.0/8"}));
  const int flood = 30;
  for (int i = 0; i < flood; i++) {
    tk::Fd s = r.app();
    ASSERT_TRUE(s);
    EXPECT_EQ(tk::read_to_end(s.get()).err, ECONNRESET);
  }
  std::this_thread::sleep_for(1100ms);
  tk::Fd last = r.app();
  EXPECT_EQ(tk::read_to_end(last.get()).err, ECONNRESET);
  r.proc->signal(SIGTERM);
  EXPECT_EQ(r.proc->wait(), 1);
  const std::string &out = r.proc->out();
  size_t named = tk::occurrences(out, "Warning: Connection from 127.0.0.1 refused: not allowed by -a.\n");
  size_t counted = 0;
  const std::string more = "Warning: ... and ";
  for (size_t at = out.find(more); at != std::string::npos; at = out.find(more, at + 1))
    counted += std::stoul(out.substr(at + more.size()));
  EXPECT_EQ(named + counted, static_cast<size_t>(flood + 1)) << out;
  EXPECT_LE(named, 12u) << out;  // four a second, over at most three seconds
  EXPECT_NE(out.find(" more connections from addresses not allowed by -a were refused.\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(tk::children_of(r.proc->pid()).empty());  // none was forked for them
}

TEST(Client, AServerNameThatDoesNotResolveIsToldAtStart) {
  // The name is looked up once at start (each link looks it up again): a
  // name that resolves says nothing; one that does not, or a resolver that
  // does not answer within the connect limit (shortened to 2 s), gets one
  // warning naming it, and tarnel listens all the same. (-l spares the
  // lookup of this host's own name, which the test's name server denies.)
  const struct {
    const char *name;
    int answer_ms;     // of the test's name server; -1: it never answers
    const char *ipv4;  // "": the name does not exist
    std::string out;
  } cases[] = {
      {"resolves", 0, "127.0.0.1", ""},
      {"no such name", 0, "",
       "Warning: The server's name server.tarnel.test does not resolve now (Name or service not "
       "known); each link will try again.\n"},
      {"silent resolver", -1, "127.0.0.1",
       "Warning: The server's name server.tarnel.test did not resolve within 2 seconds; each link "
       "will try again.\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    tk::DnsStub dns(c.answer_ms, c.ipv4);
    tk::TempDir dir;
    std::vector<std::string> argv = dns.wrapper(dir);
    if (!dns.ok() || tk::Proc([&] {
                       auto probe = argv;
                       probe.push_back("/bin/true");
                       return probe;
                     }()).wait(10) != 0)
      GTEST_SKIP() << "needs root and a mount namespace for a test resolver";
    Rig r;
    for (const std::string a : {"/usr/bin/env", "TARNEL_CONNECT_SECONDS=2", TARNEL_BIN, "-k"})
      argv.push_back(a);
    for (const std::string &a : {r.keyfile, std::string("-t"), std::string("server.tarnel.test:7"),
                                 std::string("-p"), std::to_string(r.lport), std::string("-l"),
                                 std::string("127.0.0.1")})
      argv.push_back(a);
    r.proc = std::make_unique<tk::Proc>(argv);
    ASSERT_TRUE(r.kept.bound(*r.proc, "tarnel"));
    r.proc->signal(SIGTERM);
    EXPECT_EQ(r.proc->wait(), 1);
    EXPECT_EQ(r.proc->out(), c.out);
    EXPECT_TRUE(tk::children_of(r.proc->pid()).empty());
  }
}

TEST(Client, StartAndConnectFailures) {
  // The server is not there.
  {
    Rig r;
    r.peer_listen.reset();
    ASSERT_TRUE(r.start({}));
    tk::Fd app = r.app();
    EXPECT_EQ(tk::read_all(app.get()), "");
    app.reset();
    EXPECT_EQ(r.proc->wait(), 0);
    EXPECT_EQ(r.proc->out(),
              "Error: makesockto(): Couldn't connect make connection: Connection refused\n"
              "Error: crlink(): Couldn't connect to remote host.\n");
  }
  // The local port is taken.
  {
    Rig r;
    int taken;
    tk::Fd busy = tk::listen_local(&taken);
    r.lport = taken;
    r.start({});
    EXPECT_EQ(r.proc->wait(), 1);
    EXPECT_EQ(r.proc->out(),
              "Error: Couldn't bind(2) to main socket, Address already in use\n"
              "Error: main(): Couldn't make main socket.\n");
  }
}

TEST(Client, PortAbove65535ListensOnItsLow16Bits) {
  Rig r;
  ASSERT_TRUE(r.start({}, r.lport + 65536));
  tk::Fd app;
  tk::Channel ch;
  ASSERT_TRUE(r.link(&app, &ch));
  EXPECT_TRUE(Rig::local_closes(app, ch));
  EXPECT_EQ(r.proc->wait(), 1);
}

TEST(Client, NoForkModeServesOneConnectionOnly) {
  Rig r;
  ASSERT_TRUE(r.start({}));
  tk::Fd app;
  tk::Channel ch;
  ASSERT_TRUE(r.link(&app, &ch));
  EXPECT_FALSE(tk::connect_local(r.lport));  // the listener is closed
  EXPECT_TRUE(Rig::local_closes(app, ch));
  EXPECT_EQ(r.proc->wait(), 1);
  EXPECT_EQ(r.proc->out(), "");
}

TEST(Client, SigtermEndsWithStatusOne) {
  Rig r;
  ASSERT_TRUE(r.start({"-v"}));
  r.proc->signal(SIGTERM);
  EXPECT_EQ(r.proc->wait(), 1);
  EXPECT_EQ(r.proc->out(), verbose_start(r.lport) + "SIGTERM or SIGINT\n\n");

  // Also in the middle of a link, in the serving process.
  Rig s;
  ASSERT_TRUE(s.start({}));
  tk::Fd app = s.app();
  tk::Channel ch;
  ASSERT_TRUE(s.handshake(&ch));
  s.proc->signal(SIGINT);
  EXPECT_EQ(s.proc->wait(), 1);
  EXPECT_EQ(s.proc->out(), "");
}

TEST(Client, ForkModeServesConnectionsAtOnceWithoutLeaks) {
  Rig r;
  ASSERT_TRUE(r.start({"-s", "-v"}));
  pid_t listener = r.proc->pid();
  int fds_before = tk::count_fds(listener);
  constexpr int N = 4;
  // N links open at the same time, each carrying its own data both ways.
  std::vector<tk::Fd> apps;
  std::vector<tk::Channel> peers(N);
  for (int i = 0; i < N; i++) {
    apps.push_back(r.app());
    ASSERT_TRUE(r.handshake(&peers[i]));
  }
  for (int i = 0; i < N; i++) {
    ASSERT_TRUE(tk::write_all(apps[i].get(), "up" + std::to_string(i)));
    ASSERT_TRUE(peers[i].send("down" + std::to_string(i)));
  }
  for (int i = 0; i < N; i++) {
    std::string f;
    ASSERT_EQ(peers[i].recv(&f), 0);
    EXPECT_EQ(f, "up" + std::to_string(i));
    EXPECT_EQ(tk::read_n(apps[i].get(), 5), "down" + std::to_string(i));
    apps[i].reset();
    EXPECT_EQ(peers[i].recv(&f), 1);
    peers[i].sock.reset();
  }
  // Twenty more, one after the other.
  for (int i = 0; i < 20; i++) {
    tk::Fd app = r.app();
    tk::Channel ch;
    ASSERT_TRUE(r.handshake(&ch));
    app.reset();
    std::string f;
    EXPECT_EQ(ch.recv(&f), 1);
  }
  // Every child ends and is reaped; the listener holds what it held before.
  const std::string ended = "A child, ";
  for (int i = 0; i < 100 && tk::occurrences(r.proc->out(), ended) < N + 20; i++) r.proc->pump(100);
  int tries = 0;
  while (tk::count_zombies(listener) > 0 && tries++ < 100) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(tk::count_zombies(listener), 0);
  EXPECT_EQ(tk::count_fds(listener), fds_before);
  EXPECT_TRUE(r.proc->running());
  r.proc->signal(SIGTERM);
  EXPECT_EQ(r.proc->wait(), 1);
  EXPECT_EQ(tk::occurrences(r.proc->out(), ",  terminated.\n\n"), static_cast<size_t>(N + 20));
  // No child wrote the listener's start-up lines a second time.
  EXPECT_EQ(r.proc->out().rfind(verbose_start(r.lport), 0), 0u);
  EXPECT_EQ(tk::occurrences(r.proc->out(), "Starting tarnel\n"), 1u);
}

TEST(Client, NothingIsLostAtTheEndOfABusyLink) {
  // The application uploads several MiB and closes while the server keeps
  // sending small frames and reads slowly: every byte and the marker arrive.
  Rig r;
  ASSERT_TRUE(r.start({}));
  tk::Fd app;
  tk::Channel ch;
  ASSERT_TRUE(r.link(&app, &ch));
  const std::string data = tk::pattern(6 << 20, 11);
  std::atomic<bool> stop{false};
  std::thread chatter([&] {
    C_cryptosocket cs = ch.cs;  // the sending half is used by this thread only
    tk::Channel out;
    out.cs = cs;
    out.sock.reset(ch.sock.get());
    while (!stop && out.send("tick")) std::this_thread::sleep_for(200us);
    out.sock.release();
  });
  std::thread sink([&] { tk::read_all(app.get()); });
  std::thread upload([&] {
    tk::write_all(app.get(), data);
    shutdown(app.get(), SHUT_WR);
  });
  std::string got, f;
  int result;
  while ((result = ch.recv(&f)) == 0) {
    got += f;
    if (got.size() % 64 == 0) std::this_thread::sleep_for(50us);  // a slow reader
  }
  stop = true;
  chatter.join();
  upload.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  ch.sock.reset();
  sink.join();
  EXPECT_EQ(r.proc->wait(), 1);
}

TEST(Client, RestartsOnItsPortRightAfterALinkItClosedFirst) {
  Rig r;
  ASSERT_TRUE(r.start({}));
  tk::Fd app;
  tk::Channel ch;
  ASSERT_TRUE(r.link(&app, &ch));
  ASSERT_TRUE(ch.send_marker());  // tarnel ends the local connection first
  EXPECT_EQ(tk::read_all(app.get()), "");
  app.reset();
  ch.sock.reset();
  EXPECT_EQ(r.proc->wait(), 1);
  // Its side of the old connection waits in TIME_WAIT on the port.
  ASSERT_TRUE(r.start({}));
  r.proc->signal(SIGTERM);
  EXPECT_EQ(r.proc->wait(), 1);
  EXPECT_EQ(r.proc->out(), "");
}

TEST(Client, ClosedStandardDescriptorsAreNeverTakenBySockets) {
  // Started with 0 and 2 closed (and 1 on a pipe): a socket that took
  // descriptor 0 would read as "no descriptor".
  Rig r;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  std::string port = std::to_string(r.lport), server = "127.0.0.1:" + std::to_string(r.peer_port);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    close(0);
    close(2);
    execl(TARNEL_BIN, TARNEL_BIN, "-v", "-k", r.keyfile.c_str(), "-t", server.c_str(), "-p",
          port.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  tk::Fd rd(out[0]);
  ASSERT_TRUE(tk::wait_listening(r.lport));
  tk::Fd app;
  tk::Channel ch;
  ASSERT_TRUE(r.link(&app, &ch));
  ASSERT_TRUE(tk::write_all(app.get(), "data"));
  std::string f;
  ASSERT_EQ(ch.recv(&f), 0);
  EXPECT_EQ(f, "data");
  EXPECT_TRUE(Rig::local_closes(app, ch));
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
  std::string text = tk::read_all(rd.get());
  EXPECT_EQ(text.rfind(verbose_start(r.lport), 0), 0u) << text;
}

TEST(Client, ForkingListenerOutlastsRunningOutOfDescriptors) {
  Rig r;
  ASSERT_TRUE(r.start({"-s"}));
  pid_t listener = r.proc->pid();
  struct rlimit old, tight;
  ASSERT_EQ(prlimit(listener, RLIMIT_NOFILE, nullptr, &old), 0);
  tight = old;
  // A new descriptor takes the lowest free number, which the limit must not
  // admit.
  std::set<int> open_fds;
  DIR *d = opendir(("/proc/" + std::to_string(listener) + "/fd").c_str());
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.') open_fds.insert(atoi(e->d_name));
  closedir(d);
  int lowest_free = 0;
  while (open_fds.count(lowest_free)) lowest_free++;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(prlimit(listener, RLIMIT_NOFILE, &tight, nullptr), 0);
  // With no descriptor to take them, connections are closed at once (the
  // listener keeps one in reserve for that) instead of waiting unserved,
  // and the run of failures is reported once, however long it lasts. The
  // listener waits in poll, not in accept, so the very first connection
  // after the limit fell is one of them.
  for (int i = 0; i < 3; i++) {
    tk::Fd app = r.app();
    ASSERT_TRUE(app);
    tk::set_timeouts(app.get(), 5);
    auto t0 = std::chrono::steady_clock::now();
    char c;
    EXPECT_LE(read(app.get(), &c, 1), 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
  }
  r.proc->pump(1500);
  EXPECT_EQ(r.proc->out(), "Error: Error accept(2)ing connection: Too many open files\n");
  ASSERT_EQ(prlimit(listener, RLIMIT_NOFILE, &old, nullptr), 0);
  tk::Fd app;
  tk::Channel ch;
  ASSERT_TRUE(r.link(&app, &ch));  // served again once there is room
  EXPECT_TRUE(r.proc->waitfor("Warning: accept(2) works again after 3 failed connections (Too many open files).\n"));
  EXPECT_TRUE(Rig::local_closes(app, ch));
  EXPECT_TRUE(r.proc->running());
  r.proc->signal(SIGTERM);
  EXPECT_EQ(r.proc->wait(), 1);
}

TEST(Client, ADaemonThatCannotListenSaysWhyInOneLine) {
  // Twenty times in a row, -f -v on a busy port: the command prints its
  // one line and nothing from the daemon child's handlers.
  Rig r;  // its peer's listener holds the port
  for (int i = 0; i < 20; i++) {
    SCOPED_TRACE(i);
    tk::Proc busy({TARNEL_BIN, "-f", "-v", "-k", r.keyfile, "-t", "127.0.0.1:1", "-p",
                   std::to_string(r.peer_port)});
    EXPECT_EQ(busy.wait(), 1);
    EXPECT_EQ(busy.out(),
              "Starting tarnel\n" + tk::nosyslog_warning() +
                  "Error: The daemon did not start: Couldn't bind(2) to main socket, "
                  "Address already in use; main(): Couldn't make main socket.\n");
  }
}

TEST(Client, BurstsOfConnectionsAreAllServed) {
  // 50 connections opened in the same instant, each served by the forking
  // listener: none is refused or left for a retry.
  Rig r;
  ASSERT_TRUE(r.start({"-s"}));
  std::vector<tk::Fd> apps;
  for (int i = 0; i < 50; i++) apps.push_back(tk::connect_local(r.lport));
  int linked = 0;
  std::vector<tk::Channel> chans(50);
  for (auto &ch : chans) {
    std::string answer;
    if (tk::serve_handshake(r.peer_listen.get(), r.key, &ch, HELLO1, &answer) && answer == HELLO2)
      linked++;
  }
  EXPECT_EQ(linked, 50);
  // Links reach the peer in any order: every application closes, then
  // every channel must see its marker.
  apps.clear();
  for (auto &ch : chans) {
    std::string f;
    EXPECT_EQ(ch.recv(&f), 1);
  }
  r.proc->signal(SIGTERM);
  EXPECT_EQ(r.proc->wait(), 1);
}

// The process id of the program listening with "-p <port>" among its words.
pid_t find_by_port(int port) {
  DIR *d = opendir("/proc");
  pid_t found = -1;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmd.find(std::string("-p\0", 3) + std::to_string(port) + '\0') != std::string::npos &&
        cmd.find("tarnel") != std::string::npos)
      found = static_cast<pid_t>(atol(e->d_name));
  }
  closedir(d);
  return found;
}

TEST(Client, DaemonModeLogsToTheSystemLog) {
  auto records = tk::with_devlog([&] {
    Rig r;
    bool listening = r.start({"-f", "-v"});
    int status = r.proc->wait();  // returns as soon as the daemon listens
    std::string out = r.proc->out();
    pid_t daemon = find_by_port(r.lport);
    tk::Fd app = r.app();
    tk::Channel ch;
    bool ok = listening && r.handshake(&ch);
    app.reset();
    std::string f;
    ok = ok && ch.recv(&f) == 1;
    ch.sock.reset();
    tk::wait_gone(daemon);

    // A daemon that cannot listen: the command says so with status 1.
    Rig busy;
    busy.lport = r.peer_port;  // taken by the first rig's peer listener
    busy.start({"-f"});
    int busy_status = busy.proc->wait();
    return std::to_string(status) + "|" + out + "|" + std::to_string(ok) + "|" +
           std::to_string(daemon) + "|" + std::to_string(busy_status) + "|" +
           busy.proc->out() + "|" + std::to_string(r.lport);
  });
  ASSERT_FALSE(records.empty());
  ASSERT_EQ(records[0].rfind("BODY:", 0), 0u) << records[0];
  std::vector<std::string> parts;
  std::string body = records[0].substr(5), part;
  std::istringstream is(body);
  while (std::getline(is, part, '|')) parts.push_back(part);
  ASSERT_EQ(parts.size(), 7u) << body;
  int lport = std::stoi(parts[6]);
  EXPECT_EQ(parts[0], "0");
  EXPECT_EQ(parts[1], "Starting tarnel\n");
  EXPECT_EQ(parts[2], "1");
  long daemon = std::stol(parts[3]);
  EXPECT_EQ(parts[4], "1");  // the daemon that could not listen
  // ... and its parent said why, in one line, and nothing else.
  EXPECT_EQ(parts[5],
            "Error: The daemon did not start: Couldn't bind(2) to main socket, Address already in "
            "use; main(): Couldn't make main socket.\n");

  std::vector<std::pair<int, std::string>> got;
  std::vector<std::string> busy_texts;
  for (size_t i = 1; i < records.size(); i++) {
    tk::Record rec;
    ASSERT_TRUE(tk::parse_record(records[i], &rec)) << records[i];
    EXPECT_EQ(rec.ident, "tarnel");
    EXPECT_EQ(rec.facility, LOG_LOCAL0);
    if (rec.pid == daemon)
      got.emplace_back(rec.priority, rec.text);
    else
      busy_texts.push_back(rec.text);
  }
  const std::vector<std::pair<int, std::string>> want = {
      {LOG_INFO, "Making socket for port " + std::to_string(lport)},
      {LOG_INFO, "Opening main socket..."},
      {LOG_INFO, "Binding main sock..."},
      {LOG_INFO, "Not forking."},
      {LOG_INFO, "Starting select() loop"},
      {LOG_INFO, "Local port closed, terminating connection."},
      {LOG_INFO, "Link terminated.  All done."},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(busy_texts, (std::vector<std::string>{
                            "Couldn't bind(2) to main socket, Address already in use",
                            "main(): Couldn't make main socket."}));
}

TEST(Client, DaemonSigtermIsLoggedByTheHandler) {
  auto records = tk::with_devlog([&] {
    Rig r;
    r.start({"-f", "-s", "-v"});
    r.proc->wait();
    pid_t daemon = find_by_port(r.lport);
    kill(daemon, SIGTERM);
    tk::wait_gone(daemon);
    return std::to_string(daemon);
  });
  ASSERT_GE(records.size(), 2u);
  long daemon = std::stol(records[0].substr(5));
  tk::Record last;
  ASSERT_TRUE(tk::parse_record(records.back(), &last));
  EXPECT_EQ(last.pid, daemon);
  EXPECT_EQ(last.priority, LOG_INFO);
  EXPECT_EQ(last.ident, "tarnel");
  EXPECT_EQ(last.text, "SIGTERM or SIGINT\n");
}

}  // namespace

namespace {

// The session a process belongs to (the sixth field of /proc/PID/stat).
long session_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream is(stat.substr(paren + 2));
  std::string state;
  long ppid = 0, pgrp = 0, sid = -1;
  is >> state >> ppid >> pgrp >> sid;
  return sid;
}

TEST(Client, TheDaemonLeavesTheCallersSession) {
  // A daemon in its own session outlives the session that started it and
  // gets none of its terminal's signals.
  Rig r;
  ASSERT_TRUE(r.start({"-f"}));
  EXPECT_EQ(r.proc->wait(), 0);
  pid_t daemon = find_by_port(r.lport);
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(session_of(daemon), daemon);
  EXPECT_NE(session_of(daemon), static_cast<long>(getsid(0)));
  kill(daemon, SIGTERM);
  for (int i = 0; i < 500 && kill(daemon, 0) == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_NE(kill(daemon, 0), 0);
}

TEST(Client, AFailedForkIsReportedAndItsConnectionClosed) {
  // The forking listener runs under a seccomp filter that makes every new
  // process fail (EAGAIN, as when a process limit is reached).
  Rig r;
  std::atomic<bool> done{false};
  tk::Outcome o;
  std::thread listener([&] {
    o = tk::in_child([&] {
      struct sock_filter filter[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 1, 0),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      };
      struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                                filter};
      if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) return 90;
      if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) < 0) return 91;
      std::string port = std::to_string(r.lport), target = "127.0.0.1:" + std::to_string(r.peer_port);
      execl(TARNEL_BIN, TARNEL_BIN, "-s", "-k", r.keyfile.c_str(), "-t", target.c_str(), "-p",
            port.c_str(), static_cast<char *>(nullptr));
      return 92;
    });
    done = true;
  });
  ASSERT_TRUE(tk::wait_listening(r.lport));
  tk::Fd app = r.app();
  char c;
  EXPECT_EQ(read(app.get(), &c, 1), 0);  // closed, not left waiting
  pid_t pid = find_by_port(r.lport);
  if (pid > 0) kill(pid, SIGTERM);
  listener.join();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "Error: Couldn't fork to serve a connection: Resource temporarily unavailable\n");
}

}  // namespace
