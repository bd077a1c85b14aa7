// SPDX-License-Identifier: BSD-2-Clause
// The real programs against tests/peer/noisepeer.py, a peer written apart
// from them (dissononce and python3-cryptography): the python server in
// front of a real tarnel, a real radidez in front of the python client,
// each suite, data both ways, the orderly end in both orders, the classic
// mode, -A, and a tampered or cut link taken as an abort.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "testkit.h"

namespace {

using tk::Fd;
using tk::Proc;

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The python peer; a server is handed its listening socket as descriptor 3
// (--listen-fd 3), as the programs are.
std::unique_ptr<Proc> peer(const std::string &role, std::vector<std::string> args, const Fd *lfd = nullptr) {
  std::vector<std::string> a = {"/usr/bin/python3", PEER_SCRIPT, role};
  if (lfd) {
    a.push_back("--listen-fd");
    a.push_back("3");
  }
  a.insert(a.end(), args.begin(), args.end());
  return std::make_unique<Proc>(a, lfd ? lfd->get() : -1);
}

// The peer's report line for a link that carried these byte counts.
std::string report(const std::string &mode, const std::string &suite, size_t sent, size_t received,
                   const std::string &end) {
  return "noisepeer: mode=" + mode + " suite=" + suite + " sent=" + std::to_string(sent) +
         " received=" + std::to_string(received) + " end=" + end + "\n";
}

struct Suite {
  const char *id, *name;
};
const Suite SUITES[] = {{"1", "AESGCM"}, {"2", "ChaChaPoly"}};

// A key, the data of each side, and the python peer's output file.
struct Files {
  tk::TempDir dir;
  std::string key = dir.file("key", tk::pattern(16, 9));
  std::string up = tk::pattern(300000, 1);    // application (or client) to target
  std::string down = tk::pattern(500001, 2);  // target to application
  std::string downfile = dir.file("down", down), upfile = dir.file("up", up);
  std::string got = dir.path() + "/got";
};

// A tarnel for one link (its default -S) toward the python server.
struct TarnelLink {
  Fd plisten, tlisten;
  int pport = 0, tport = 0;
  std::unique_ptr<Proc> server, tarnel;
  TarnelLink(Files &s, const std::vector<std::string> &peerargs, std::vector<std::string> tflags = {}) {
    plisten = tk::listen_local(&pport);
    tlisten = tk::listen_local(&tport);
    std::vector<std::string> pa = {"--key", s.key, "--recv", s.got};
    pa.insert(pa.end(), peerargs.begin(), peerargs.end());
    server = peer("server", pa, &plisten);
    std::vector<std::string> ta = {TARNEL_BIN};
    ta.insert(ta.end(), tflags.begin(), tflags.end());
    for (const std::string &x : {std::string("-k"), s.key, std::string("-t"),
                                 "127.0.0.1:" + std::to_string(pport), std::string("-p"),
                                 std::to_string(tport)})
      ta.push_back(x);
    tarnel = std::make_unique<Proc>(ta, tlisten.get());
    plisten.reset();
  }
  Fd app() {
    Fd a = tk::connect_local(tport);
    if (a) tk::set_timeouts(a.get(), 60);
    return a;
  }
};

// Writes `data` and half-closes, on a thread of its own.
std::thread send_and_halfclose(int fd, const std::string &data) {
  return std::thread([fd, &data] {
    tk::write_all(fd, data);
    shutdown(fd, SHUT_WR);
  });
}

TEST(Interop, PythonServerWithTarnel) {
  for (const Suite &su : SUITES) {
    SCOPED_TRACE(su.name);
    Files s;
    TarnelLink l(s, {"--suites", su.id, "--send", s.downfile});
    Fd app = l.app();
    ASSERT_TRUE(app);
    std::thread w = send_and_halfclose(app.get(), s.up);
    tk::StreamEnd e = tk::read_to_end(app.get());
    w.join();
    EXPECT_EQ(e.err, 0) << "an orderly end reaches the application as end of file";
    EXPECT_TRUE(e.bytes == s.down) << e.bytes.size() << " of " << s.down.size() << " bytes";
    EXPECT_EQ(l.server->wait(60), 0);
    EXPECT_EQ(l.server->out(), report("auth", su.name, s.down.size(), s.up.size(), "END"));
    EXPECT_TRUE(slurp(s.got) == s.up);
    EXPECT_EQ(l.tarnel->wait(30), 1) << l.tarnel->out();  // -S: the relay ran
  }
}

// The server's side ends first: the application gets end of file after the
// server's data and goes on sending until it closes.
TEST(Interop, ServerEndsFirstApplicationGoesOn) {
  Files s;
  TarnelLink l(s, {"--send", s.downfile});
  Fd app = l.app();
  ASSERT_TRUE(app);
  tk::StreamEnd e = tk::read_to_end(app.get());
  EXPECT_EQ(e.err, 0);
  EXPECT_TRUE(e.bytes == s.down) << e.bytes.size();
  ASSERT_TRUE(tk::write_all(app.get(), s.up));
  app.reset();
  EXPECT_EQ(l.server->wait(60), 0);
  EXPECT_NE(l.server->out().find("mode=auth"), std::string::npos) << l.server->out();
  EXPECT_NE(l.server->out().find("received=" + std::to_string(s.up.size()) + " end=END"), std::string::npos)
      << l.server->out();
  EXPECT_TRUE(slurp(s.got) == s.up);
  EXPECT_EQ(l.tarnel->wait(30), 1);
}

// A record that fails its tag, or a link cut without END: the application
// gets every byte verified before, then a reset.
TEST(Interop, TamperedOrCutLinkIsAnAbort) {
  struct Case {
    const char *what;
    std::vector<std::string> args;
    size_t delivered;
  };
  const Case cases[] = {{"tampered third record", {"--chunk", "1000", "--corrupt", "2"}, 2000},
                        {"cut without END", {"--cut"}, 500001}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Files s;
    std::vector<std::string> args = {"--send", s.downfile, "--hold"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    TarnelLink l(s, args);
    Fd app = l.app();
    ASSERT_TRUE(app);
    tk::StreamEnd e = tk::read_to_end(app.get());
    EXPECT_EQ(e.err, ECONNRESET);
    EXPECT_TRUE(e.bytes == s.down.substr(0, c.delivered)) << e.bytes.size() << " bytes";
    app.reset();
    l.server->wait(30);
    EXPECT_EQ(l.tarnel->wait(30), 1);
  }
}

// A target that takes everything up to end of file, then answers and closes.
struct Target {
  Fd listen;
  int port = 0;
  std::string got;
  int err = -1;
  std::thread th;
  explicit Target(const std::string &answer) {
    listen = tk::listen_local(&port);
    th = std::thread([this, answer] {
      Fd c(accept(listen.get(), nullptr, nullptr));
      if (!c) return;
      tk::set_timeouts(c.get(), 60);
      tk::StreamEnd e = tk::read_to_end(c.get());
      got = e.bytes;
      err = e.err;
      tk::write_all(c.get(), answer);
    });
  }
  // No connection came: shut the listener so that accept returns.
  void stop() {
    shutdown(listen.get(), SHUT_RDWR);
    if (th.joinable()) th.join();
  }
  ~Target() { stop(); }
};

struct RadidezLink {
  Fd rlisten;
  int rport = 0;
  std::unique_ptr<Proc> radidez;
  RadidezLink(Files &s, int target_port, std::vector<std::string> flags = {}) {
    rlisten = tk::listen_local(&rport);
    std::vector<std::string> a = {RADIDEZ_BIN};
    a.insert(a.end(), flags.begin(), flags.end());
    for (const std::string &x : {std::string("-k"), s.key, std::string("-t"),
                                 "127.0.0.1:" + std::to_string(target_port), std::string("-p"),
                                 std::to_string(rport)})
      a.push_back(x);
    radidez = std::make_unique<Proc>(a, rlisten.get());
  }
  std::unique_ptr<Proc> client(Files &s, std::vector<std::string> args) {
    std::vector<std::string> a = {"--connect", "127.0.0.1:" + std::to_string(rport), "--key", s.key,
                                  "--recv", s.got};
    a.insert(a.end(), args.begin(), args.end());
    return peer("client", a);
  }
  ~RadidezLink() {
    if (radidez) {
      radidez->signal(SIGTERM);
      radidez->wait(30);
    }
  }
};

TEST(Interop, RadidezWithPythonClient) {
  for (const Suite &su : SUITES) {
    SCOPED_TRACE(su.name);
    Files s;
    Target t(s.down);
    RadidezLink r(s, t.port);
    auto c = r.client(s, {"--suite", su.id, "--send", s.upfile});
    EXPECT_EQ(c->wait(60), 0);
    EXPECT_EQ(c->out(), report("auth", su.name, s.up.size(), s.down.size(), "END"));
    t.stop();
    EXPECT_EQ(t.err, 0) << "the client's HALF reaches the target as end of file";
    EXPECT_TRUE(t.got == s.up) << t.got.size();
    EXPECT_TRUE(slurp(s.got) == s.down);
  }
}

// Peers of the classic mode are served as before, each way.
TEST(Interop, ClassicPeersServed) {
  {
    Files s;
    TarnelLink l(s, {"--suites", "none", "--send", s.downfile});
    Fd app = l.app();
    ASSERT_TRUE(app);
    std::thread w = send_and_halfclose(app.get(), s.up);
    tk::StreamEnd e = tk::read_to_end(app.get());
    w.join();
    EXPECT_EQ(e.err, 0);
    EXPECT_TRUE(e.bytes == s.down) << e.bytes.size();
    EXPECT_EQ(l.server->wait(60), 0);
    EXPECT_EQ(l.server->out(), report("classic", "none", s.down.size(), s.up.size(), "marker"));
    EXPECT_TRUE(slurp(s.got) == s.up);
  }
  {
    Files s;
    Target t(s.down);
    RadidezLink r(s, t.port);
    auto c = r.client(s, {"--classic", "--send", s.upfile});
    EXPECT_EQ(c->wait(60), 0);
    EXPECT_EQ(c->out(), report("classic", "none", s.up.size(), s.down.size(), "marker"));
    t.stop();
    EXPECT_TRUE(t.got == s.up) << t.got.size();
    EXPECT_TRUE(slurp(s.got) == s.down);
  }
}

// The python client speaking first, as tarnel -A does (dissononce as the
// initiator), with each suite: the first 16384 bytes ride in its message 1
// as early data, the rest in records; the target gets all of it in order,
// and its answer comes back. A radidez just started declines the early
// data, which the client sends again as its first record; one that can
// vouch for every key (TARNEL_EARLY_AT_START) forwards it at once.
TEST(Interop, RadidezWithPythonClientFirst) {
  for (bool vouched : {false, true}) {
    for (const Suite &su : SUITES) {
      SCOPED_TRACE(std::string(su.name) + (vouched ? ", forwarded" : ", declined"));
      tk::ScopedEnv early("TARNEL_EARLY_AT_START", vouched ? "1" : nullptr);
      Files s;
      Target t(s.down);
      RadidezLink r(s, t.port, {"-A"});
      auto c = r.client(s, {"--first", "--suite", su.id, "--send", s.upfile});
      EXPECT_EQ(c->wait(60), 0);
      EXPECT_EQ(c->out(), report(vouched ? "first" : "declined", su.name, s.up.size(),
                                 s.down.size(), "END"));
      t.stop();
      EXPECT_EQ(t.err, 0);
      EXPECT_TRUE(t.got == s.up) << t.got.size();
      EXPECT_TRUE(slurp(s.got) == s.down);
    }
  }
}

// -A: tarnel refuses a server that makes no offer, radidez a client that
// does not answer one; no byte is relayed and the target is never reached.
TEST(Interop, RequireAuthenticatedMode) {
  {
    Files s;
    TarnelLink l(s, {"--suites", "none", "--send", s.downfile}, {"-A"});
    Fd app = l.app();
    ASSERT_TRUE(app);
    tk::write_all(app.get(), "never relayed");
    tk::StreamEnd e = tk::read_to_end(app.get());
    EXPECT_EQ(e.bytes, "");
    EXPECT_NE(e.err, 0) << "refused: a reset, not an end of file";
    l.server->wait(30);
    EXPECT_NE(l.server->out().find("mode=refused"), std::string::npos) << l.server->out();
    EXPECT_EQ(slurp(s.got), "");
    EXPECT_EQ(l.tarnel->wait(30), 0) << "-S: the link failed before the relay";
  }
  {
    Files s;
    Target t(s.down);
    RadidezLink r(s, t.port, {"-A"});
    auto c = r.client(s, {"--classic", "--send", s.upfile});
    EXPECT_EQ(c->wait(60), 1);
    EXPECT_NE(c->out().find("received=0 end=abort"), std::string::npos) << c->out();
    t.stop();
    EXPECT_EQ(t.err, -1) << "the target was connected to";
  }
}

}  // namespace
