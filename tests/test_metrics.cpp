// SPDX-License-Identifier: BSD-2-Clause
// radidez's metrics port (-M) and its record of each link's end (-v), with
// the real binary: a table of link endings and handshake failures against
// the counters they move, the output checked by promtool, the error
// statuses and the bounds on scrapers, and a scrape by a real Prometheus.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "testkit.h"

namespace {

using namespace std::chrono_literals;

const std::string KEY = tk::pattern(16, 5);  // the key of tk::Tunnel

// One HTTP exchange on the metrics port: the whole answer, "" when the
// connection failed.
std::string http(int port, const std::string &request) {
  tk::Fd s = tk::connect_local(port);
  if (!s) return "";
  tk::set_timeouts(s.get(), 20);
  if (!tk::write_all(s.get(), request)) return "";
  return tk::read_to_end(s.get()).bytes;
}

// The body of GET /metrics; fails the test on another status.
std::string scrape(int port) {
  std::string a = http(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(a.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a;
  size_t body = a.find("\r\n\r\n");
  return body == std::string::npos ? "" : a.substr(body + 4);
}

// Every series of a scrape with its value.
std::map<std::string, double> series(const std::string &text) {
  std::map<std::string, double> m;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t sp = line.rfind(' ');
    m[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return m;
}

// promtool's verdict on a scrape: "" when it passes, else what it said.
std::string promtool_check(const tk::TempDir &dir, const std::string &text) {
  std::string f = dir.file("scrape.txt", text);
  std::string cmd = "promtool check metrics < " + f + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  int st = pclose(p);
  return st == 0 ? "" : out.empty() ? "failed" : out;
}

// The series whose moves the table follows: every ending, failure and
// refusal.
bool followed(const std::string &name) {
  for (const char *p : {"radidez_links_ended_total{", "radidez_handshakes_failed_total{",
                        "radidez_links_refused_total{"})
    if (name.rfind(p, 0) == 0) return true;
  return false;
}

// A link that stays open: its client, and its connection at the target.
struct Held {
  tk::Channel ch;
  tk::Fd target;
};

class Metrics : public ::testing::Test {
 protected:
  tk::Tunnel t;
  tk::Fd tlisten;
  int tport = 0;
  tk::Port mkept;  // radidez binds -M's port itself
  int mport = mkept.port();

  void SetUp() override { tlisten = tk::listen_local(&tport, 64); }

  bool start(std::vector<std::string> flags) {
    flags.insert(flags.end(), {"-M", "127.0.0.1:" + std::to_string(mport)});
    return t.start_server(tport, flags) && tk::wait_listening(mport, 30);
  }

  // A keyed link through to the target, proven by a byte from the target
  // (so the relay runs); false when it did not get there.
  bool open(Held *h, const char *from = nullptr) {
    if (!tk::keyed_handshake(&h->ch, t.sport, KEY, from)) return false;
    h->target = tk::accept_within(tlisten.get(), 10);
    std::string got;
    return h->target && tk::write_all(h->target.get(), "+") && h->ch.recv(&got) == 0 && got == "+";
  }

  // Waits up to 10 s until `name` has grown by `by` from `before`; then
  // the current figures.
  std::map<std::string, double> until(const std::map<std::string, double> &before,
                                      const std::string &name, double by = 1) {
    std::map<std::string, double> now;
    for (int i = 0; i < 200; i++) {
      now = series(scrape(mport));
      auto b = before.find(name);
      if (now[name] - (b == before.end() ? 0 : b->second) >= by) break;
      std::this_thread::sleep_for(50ms);
    }
    return now;
  }
};

void reset_close(tk::Fd &fd) {
  struct linger now = {1, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  fd.reset();
}

TEST_F(Metrics, EachEndingFailureAndRefusalMovesItsOwnCounterAndTheRecordTellsIt) {
  tk::ScopedEnv limit("TARNEL_HANDSHAKE_SECONDS", "2");
  ASSERT_TRUE(start({"-v", "-m", "2", "-c", "1", "-w", "2"}));
  const std::string payload = tk::pattern(3000, 7);
  const std::string answer = tk::pattern(5000, 8);
  Held kept;  // holds one of the two slots from 127.0.0.1 for the refusals
  std::string recording = tk::recorded_link(KEY, "again");

  struct Case {
    const char *series;      // the one followed series it moves
    const char *record;      // the end= of its -v record, or null
    std::function<void()> act;
  };
  const std::vector<Case> cases = {
      {"radidez_links_ended_total{end=\"orderly\"}", "orderly", [&] {
         Held h;
         ASSERT_TRUE(open(&h, "127.0.0.2"));
         ASSERT_TRUE(h.ch.send(payload));
         ASSERT_TRUE(h.ch.send_marker());
         EXPECT_EQ(tk::read_to_end(h.target.get()).bytes, payload);
         ASSERT_TRUE(tk::write_all(h.target.get(), answer));
         h.target.reset();
         bool marker = false;
         EXPECT_EQ(h.ch.recv_to_end(&marker).bytes, answer);
         EXPECT_TRUE(marker);
       }},
      {"radidez_links_ended_total{end=\"target_reset\"}", "target_reset", [&] {
         Held h;
         ASSERT_TRUE(open(&h, "127.0.0.2"));
         reset_close(h.target);
         bool marker = true;
         h.ch.recv_to_end(&marker);
         EXPECT_FALSE(marker);
       }},
      {"radidez_links_ended_total{end=\"client_gone\"}", "client_gone", [&] {
         Held h;
         ASSERT_TRUE(open(&h, "127.0.0.2"));
         reset_close(h.ch.sock);
         EXPECT_TRUE(tk::closed_within(h.target.get(), 10));
       }},
      {"radidez_handshakes_failed_total{cause=\"timeout\"}", nullptr, [&] {
         tk::Fd s = tk::connect_local(t.sport);
         EXPECT_TRUE(tk::closed_within(s.get(), 10));  // silent past the 2 s limit
       }},
      {"radidez_handshakes_failed_total{cause=\"closed\"}", nullptr, [&] {
         tk::Fd s = tk::connect_local(t.sport);
         tk::write_all(s.get(), "abc");
       }},
      {"radidez_handshakes_failed_total{cause=\"wrong_answer\"}", nullptr, [&] {
         tk::Channel ch;
         ch.sock = tk::connect_local(t.sport);
         std::string hello;
         ASSERT_TRUE(ch.open(KEY) && ch.recv(&hello) == 0 && tk::is_hello(hello));
         ASSERT_TRUE(ch.send(std::string("Yup, I am still HERE.\0", 22)));
         EXPECT_TRUE(tk::closed_within(ch.sock.get(), 10));
       }},
      {"radidez_handshakes_failed_total{cause=\"malformed\"}", nullptr, [&] {
         tk::Channel ch;
         ch.sock = tk::connect_local(t.sport);
         std::string hello;
         ASSERT_TRUE(ch.open(KEY) && ch.recv(&hello) == 0 && tk::is_hello(hello));
         ASSERT_TRUE(ch.send_marker());  // an empty frame where the answer belongs
         EXPECT_TRUE(tk::closed_within(ch.sock.get(), 10));
       }},
      {"radidez_handshakes_failed_total{cause=\"proxy_refused\"}", nullptr, [&] {
         tk::Fd s = tk::connect_local(t.sport);
         tk::write_all(s.get(), "PROXY TCP4 192.0.2.1 192.0.2.2 1000 2000\r\n");
         EXPECT_TRUE(tk::closed_within(s.get(), 10));
       }},
      {"radidez_handshakes_failed_total{cause=\"replay\"}", nullptr, [&] {
         tk::Fd s = tk::connect_local(t.sport);
         tk::write_all(s.get(), recording);  // the second time: refused
         EXPECT_TRUE(tk::closed_within(s.get(), 10));
       }},
      {"radidez_links_refused_total{reason=\"per_client\"}", nullptr, [&] {
         tk::Channel ch;  // 127.0.0.1 holds its one slot (-c 1)
         ASSERT_TRUE(tk::keyed_handshake(&ch, t.sport, KEY));
         EXPECT_TRUE(tk::closed_within(ch.sock.get(), 10));
       }},
      {"radidez_links_refused_total{reason=\"max_links\"}", nullptr, [&] {
         Held second, third;  // -m 2: the second slot, then none
         ASSERT_TRUE(open(&second, "127.0.0.3"));
         tk::Fd s = tk::connect_from(t.sport, "127.0.0.4");
         EXPECT_TRUE(tk::closed_within(s.get(), 10));
         // The second link ends, counted before the next row.
         auto b = series(scrape(mport));
         reset_close(second.target);
         until(b, "radidez_links_ended_total{end=\"target_reset\"}");
       }},
      {"radidez_links_ended_total{end=\"connect_failed\"}", "connect_failed", [&] {
         tlisten.reset();  // the target refuses from now on
         tk::Channel ch;
         ASSERT_TRUE(tk::keyed_handshake(&ch, t.sport, KEY, "127.0.0.2"));
         bool marker = true;
         ch.recv_to_end(&marker);
         EXPECT_FALSE(marker);
       }},
  };

  // The first showing of the recording is an accepted link; so is `kept`.
  {
    auto before = series(scrape(mport));
    tk::Fd s = tk::connect_local(t.sport);
    ASSERT_TRUE(tk::write_all(s.get(), recording));
    tk::Fd at = tk::accept_within(tlisten.get(), 10);
    ASSERT_TRUE(at);
    EXPECT_EQ(tk::read_n(at.get(), 5), "again");
    s.reset();
    until(before, "radidez_links_ended_total{end=\"client_gone\"}");
    ASSERT_TRUE(t.server->waitfor("end=client_gone\n"));
    ASSERT_TRUE(open(&kept));
  }

  for (const Case &c : cases) {
    SCOPED_TRACE(c.series);
    auto before = series(scrape(mport));
    ASSERT_TRUE(before.count(c.series)) << "no series " << c.series;
    c.act();
    if (HasFatalFailure()) return;
    auto after = until(before, c.series);
    for (const auto &[name, v] : after) {
      if (!followed(name)) continue;
      double moved = v - before[name];
      // (The links the refusal rows open end there too.)
      bool ours = name == c.series;
      bool counts = ours || std::string(c.series).find("links_ended") != std::string::npos ||
                    name.find("links_ended") == std::string::npos;
      if (counts) {
        EXPECT_EQ(moved, ours ? 1 : 0) << name;
      }
    }
    if (c.record) {
      std::string want = std::string("end=") + c.record + "\n";
      EXPECT_TRUE(t.server->waitfor(want)) << t.server->out();
    }
  }

  // The records: one line per link past the handshake, fields in order.
  std::string out = t.server->out();
  size_t records = 0;
  for (size_t pos = 0; (pos = out.find("Link ended:", pos)) != std::string::npos; pos++) {
    std::string line = out.substr(pos, out.find('\n', pos) - pos);
    char client[64] = "", end[32] = "";
    long sec = -1, msec = -1;
    unsigned long long up = 0, down = 0;
    int got = sscanf(line.c_str(),
                     "Link ended: client=%63s duration=%ld.%lds client_to_target=%llu "
                     "target_to_client=%llu end=%31[a-z_]",
                     client, &sec, &msec, &up, &down, end);
    char again[256];
    snprintf(again, sizeof again,
             "Link ended: client=%s duration=%ld.%03lds client_to_target=%llu "
             "target_to_client=%llu end=%s",
             client, sec, msec, up, down, end);
    EXPECT_EQ(got, 6) << line;
    EXPECT_EQ(line, again);  // nothing more, nothing else
    records++;
  }
  // The recording, orderly, target_reset, client_gone, the second link of
  // max_links, connect_failed.
  EXPECT_EQ(records, 6u) << out;
  EXPECT_NE(out.find("Link ended: client=127.0.0.2 duration="), std::string::npos);
  EXPECT_NE(out.find("client_to_target=" + std::to_string(payload.size()) +
                     " target_to_client=" + std::to_string(answer.size() + 1) + " end=orderly\n"),
            std::string::npos)
      << out;

  auto m = series(scrape(mport));
  EXPECT_EQ(m["radidez_links_open"], 1);  // kept
  EXPECT_EQ(m["radidez_handshakes_completed_total"], 8);  // 6 ended, kept, and the -c refusal
  EXPECT_GE(m["radidez_link_bytes_total{direction=\"client_to_target\"}"],
            static_cast<double>(payload.size() + 5));
  EXPECT_EQ(m["radidez_replay_memory_entries"], 8);
  EXPECT_EQ(m["radidez_worker_connections_total{worker=\"0\"}"] +
                m["radidez_worker_connections_total{worker=\"1\"}"],
            m["radidez_connections_accepted_total"]);
  EXPECT_EQ(m["radidez_handshake_duration_seconds_count"], 8);
  EXPECT_EQ(m["radidez_target_connect_duration_seconds_count"], 6);
  tk::TempDir dir;
  EXPECT_EQ(promtool_check(dir, scrape(mport)), "");
  t.server->signal(SIGTERM);
  EXPECT_EQ(t.server->wait(), 1);
}

TEST_F(Metrics, IdleAndGracefulStopEndingsAndTheBalancersClientInTheRecord) {
  ASSERT_TRUE(start({"-v", "-i", "3", "-g", "1", "-P", "127.0.0.9"}));
  {
    // Through a balancer: the record names the client its PROXY header names.
    Held h;
    h.ch.sock = tk::connect_from(t.sport, "127.0.0.9");
    ASSERT_TRUE(tk::write_all(h.ch.sock.get(), "PROXY TCP4 192.0.2.55 127.0.0.1 5555 7000\r\n"));
    std::string hello;
    ASSERT_TRUE(h.ch.open(KEY) && h.ch.recv(&hello) == 0 && tk::is_hello(hello));
    ASSERT_TRUE(h.ch.send(std::string("Yup, I am still here.\0", 22)));
    h.target = tk::accept_within(tlisten.get(), 10);
    ASSERT_TRUE(h.target);
    reset_close(h.target);
    EXPECT_TRUE(t.server->waitfor("Link ended: client=192.0.2.55 duration=")) << t.server->out();
  }
  Held idle, cut;
  ASSERT_TRUE(open(&idle));
  auto m = until({}, "radidez_links_ended_total{end=\"idle\"}");
  EXPECT_EQ(m["radidez_links_ended_total{end=\"idle\"}"], 1);
  EXPECT_TRUE(t.server->waitfor(" end=idle\n")) << t.server->out();
  // Open when SIGQUIT comes, and still open a second later.
  ASSERT_TRUE(open(&cut));
  t.server->signal(SIGQUIT);
  EXPECT_EQ(t.server->wait(), 0);
  EXPECT_NE(t.server->out().find(" end=grace\n"), std::string::npos) << t.server->out();
}

TEST_F(Metrics, ALinkWhoseClientTakesNothingEndsAsStall) {
  tk::ScopedEnv limit("TARNEL_STALL_SECONDS", "1");
  ASSERT_TRUE(start({"-v"}));
  Held h;
  ASSERT_TRUE(open(&h));
  // The client reads nothing: once every buffer on the way is full, the
  // target's data waits for it.
  tk::set_timeouts(h.target.get(), 20);
  std::thread flood([&] { tk::write_all(h.target.get(), tk::pattern(32 << 20, 4)); });
  auto m = until({}, "radidez_links_ended_total{end=\"stall\"}");
  EXPECT_EQ(m["radidez_links_ended_total{end=\"stall\"}"], 1);
  EXPECT_TRUE(t.server->waitfor(" end=stall\n")) << t.server->out();
  flood.join();  // the link's reset ends it
  t.server->signal(SIGTERM);
  EXPECT_EQ(t.server->wait(), 1);
}

TEST_F(Metrics, LinksAreCountedByTheChannelTheyRun) {
  ASSERT_TRUE(start({"-w", "1"}));
  ASSERT_TRUE(t.start_client());  // tarnel takes the authenticated channel offered
  tk::Fd app = t.app();
  ASSERT_TRUE(app);
  tk::Fd at = tk::accept_within(tlisten.get(), 10);
  ASSERT_TRUE(at);
  ASSERT_TRUE(tk::write_all(app.get(), "ping"));
  EXPECT_EQ(tk::read_n(at.get(), 4), "ping");
  Held classic;
  ASSERT_TRUE(open(&classic));
  auto m = series(scrape(mport));
  EXPECT_EQ(m["radidez_links_by_mode_total{mode=\"authenticated\"}"], 1);
  EXPECT_EQ(m["radidez_links_by_mode_total{mode=\"specified\"}"], 1);
  t.server->signal(SIGTERM);
  EXPECT_EQ(t.server->wait(), 1);
}

TEST_F(Metrics, WithoutVerboseNoRecordAndLimitedRecordsAreCounted) {
  ASSERT_TRUE(start({"-w", "1"}));
  // Failures from one address beyond the first few are withheld from the log.
  for (int i = 0; i < 8; i++) {
    tk::Fd s = tk::connect_local(t.sport);
    tk::write_all(s.get(), "abc");
  }
  auto m = series(scrape(mport));
  for (int i = 0; i < 100 && m["radidez_handshakes_failed_total{cause=\"closed\"}"] < 8; i++) {
    std::this_thread::sleep_for(50ms);
    m = series(scrape(mport));
  }
  EXPECT_EQ(m["radidez_handshakes_failed_total{cause=\"closed\"}"], 8);
  EXPECT_EQ(m["radidez_log_lines_withheld_total"], 5);  // three told per address
  Held h;
  ASSERT_TRUE(open(&h));
  reset_close(h.target);
  m = until(m, "radidez_links_ended_total{end=\"target_reset\"}");
  EXPECT_EQ(m["radidez_links_ended_total{end=\"target_reset\"}"], 1);
  t.server->signal(SIGTERM);
  EXPECT_EQ(t.server->wait(), 1);
  EXPECT_EQ(t.server->out().find("Link ended"), std::string::npos) << t.server->out();
}

TEST_F(Metrics, AnythingButGetMetricsGetsAShortErrorAndScrapersAreBounded) {
  ASSERT_TRUE(start({"-w", "1"}));
  struct Row {
    std::string request, status;
  } rows[] = {
      {"GET /metrics HTTP/1.0\r\n\r\n", "200 OK"},
      {"GET /metrics?x=1 HTTP/1.1\n\n", "200 OK"},
      {"GET / HTTP/1.1\r\n\r\n", "404 Not Found"},
      {"GET /metricsx HTTP/1.1\r\n\r\n", "404 Not Found"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "405 Method Not Allowed"},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "405 Method Not Allowed"},
      {"GET /metrics\r\n\r\n", "400 Bad Request"},
      {"GET /metrics HTTP/2.0\r\n\r\n", "400 Bad Request"},
      {"GET  /metrics HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"\r\n\r\n", "400 Bad Request"},
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(5000, 'a') + "\r\n\r\n",
       "431 Request Header Fields Too Large"},
  };
  for (const Row &r : rows) {
    std::string a = http(mport, r.request);
    EXPECT_EQ(a.rfind("HTTP/1.1 " + r.status + "\r\n", 0), 0u) << r.request.substr(0, 40) << a;
    size_t body = a.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << a;
    size_t len = a.find("\r\nContent-Length: ");
    ASSERT_LT(len, body) << a;
    EXPECT_EQ(std::stoul(a.substr(len + 18)), a.size() - body - 4);
  }
  // Silent scrapers: a newcomer pushes out the oldest, so a scrape gets
  // through however many hold on, and the silent ones are closed.
  std::vector<tk::Fd> silent;
  for (int i = 0; i < 6; i++) silent.push_back(tk::connect_local(mport));
  std::this_thread::sleep_for(200ms);
  EXPECT_NE(scrape(mport).find("radidez_connections_accepted_total 0\n"), std::string::npos);
  int closed = 0;
  for (auto &s : silent) closed += tk::closed_within(s.get(), 0.5);
  EXPECT_EQ(closed, 3);  // 4 slots: 6 silent and the scrape
  t.server->signal(SIGTERM);
  EXPECT_EQ(t.server->wait(), 1);
}

// A query to Prometheus's HTTP API: the JSON answer, "" on failure.
std::string query(int port, const std::string &path) {
  std::string a = http(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  size_t body = a.find("\r\n\r\n");
  return body == std::string::npos ? "" : a.substr(body + 4);
}

// The one sample value of an instant query's answer, or "" when it has none.
std::string sample(const std::string &json) {
  size_t v = json.find("\"value\":[");
  size_t open = v == std::string::npos ? v : json.find(",\"", v);
  size_t close = open == std::string::npos ? open : json.find('"', open + 2);
  return close == std::string::npos ? "" : json.substr(open + 2, close - open - 2);
}

TEST_F(Metrics, TheShippedRulesAndScrapeConfigurationPassPromtool) {
  for (const char *cmd : {"promtool check rules " DIST_DIR "/prometheus/radidez-rules.yml",
                          "promtool check config " DIST_DIR "/prometheus/prometheus.yml"}) {
    std::string c = std::string(cmd) + " > /dev/null 2>&1";
    EXPECT_EQ(system(c.c_str()), 0) << cmd;
  }
}

// A real Prometheus scrapes radidez and answers queries with its figures;
// scrapers that stay silent are closed at the 10-second limit.
TEST_F(Metrics, UnderFewDescriptorsHandshakesArePushedOutAndDrainsCut) {
  // As in the admission suite: 128 descriptors, and links that never read
  // the 256 KiB each is sent, so that their drains fill the budget and the
  // oldest are cut short.
  tk::Target source([](int s) { tk::write_all(s, tk::pattern(256 << 10, 3)); });
  tk::Tunnel dt;
  ASSERT_TRUE(dt.start_server(source.port(), {"-w", "1", "-M", "127.0.0.1:" + std::to_string(mport)},
                              {"/bin/sh", "-c", "ulimit -n 128 && exec \"$0\" \"$@\""}));
  ASSERT_TRUE(tk::wait_listening(mport, 30));
  tk::OutputPump pump(dt.server.get());
  // Silent connections from one source beyond its share of the handshake
  // list (a quarter of some 20 here) push out its own oldest.
  std::vector<tk::Fd> silent;
  for (int i = 0; i < 12; i++) silent.push_back(tk::connect_from(dt.sport, "127.0.0.7"));
  auto m = until({}, "radidez_links_refused_total{reason=\"handshake_cap\"}");
  EXPECT_GE(m["radidez_links_refused_total{reason=\"handshake_cap\"}"], 1);
  silent.clear();
  std::vector<tk::Channel> lazy(150);
  for (auto &ch : lazy) {
    if (!tk::keyed_handshake(&ch, dt.sport, KEY)) continue;
    std::string first;
    ch.recv(&first);
    std::this_thread::sleep_for(5ms);
  }
  m = series(scrape(mport));
  pump.stop();
  EXPECT_NE(dt.server->out().find("; reset the oldest"), std::string::npos) << dt.server->out();
  EXPECT_GE(m["radidez_links_ended_total{end=\"drain_cut\"}"], 1);
  EXPECT_GE(m["radidez_links_draining"], 1);
  dt.server->signal(SIGTERM);
  EXPECT_EQ(dt.server->wait(), 1);
}

// With every descriptor held by links past the handshake (-m 0: no cap
// below the descriptor limit), a newcomer can be neither served nor made
// room for: it is closed at once, before any byte, and counted.
TEST_F(Metrics, ANewcomerRefusedAtTheDescriptorLimitIsCounted) {
  tk::Tunnel dt;
  ASSERT_TRUE(dt.start_server(tport, {"-w", "1", "-m", "0", "-M", "127.0.0.1:" + std::to_string(mport)},
                              {"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\" \"$@\""}));
  ASSERT_TRUE(tk::wait_listening(mport, 30));
  tk::OutputPump pump(dt.server.get());
  // Links until one gets no further: each holds two descriptors, so at
  // most one is left.
  std::vector<Held> links(64);
  size_t n = 0;
  for (; n < links.size(); n++) {
    Held &h = links[n];
    if (!tk::keyed_handshake(&h.ch, dt.sport, KEY)) break;
    h.target = tk::accept_within(tlisten.get(), 2);
    std::string got;
    if (!h.target || !tk::write_all(h.target.get(), "+") || h.ch.recv(&got) != 0) break;
  }
  ASSERT_GT(n, 4u);
  ASSERT_LT(n, links.size()) << "the descriptor limit was never reached";
  // A scrape that sends nothing takes the last one, if one is left.
  tk::Fd idle = tk::connect_local(mport);
  std::this_thread::sleep_for(200ms);
  tk::Fd late = tk::connect_local(dt.sport);
  tk::set_timeouts(late.get(), 5);
  tk::StreamEnd end = tk::read_to_end(late.get());
  EXPECT_EQ(end.bytes, "");  // not even the opening
  // Room for the scrape: one link and the idle scrape go.
  idle.reset();
  reset_close(links[0].ch.sock);
  auto m = until({}, "radidez_links_refused_total{reason=\"descriptors\"}");
  EXPECT_GE(m["radidez_links_refused_total{reason=\"descriptors\"}"], 1);
  EXPECT_EQ(m["radidez_links_refused_total{reason=\"handshake_cap\"}"], 0);
  pump.stop();
  EXPECT_NE(dt.server->out().find("Error accept(2)ing connection: Too many open files"),
            std::string::npos)
      << dt.server->out();
  links.clear();
  dt.server->signal(SIGTERM);
  EXPECT_EQ(dt.server->wait(), 1);
}

// Redis's figures follow its answers, a silence and its end; the target's
// name is looked up by the resolver thread.
TEST_F(Metrics, RedisAndResolverFigures) {
  tk::Port rkept;  // Redis binds it
  auto redis = tk::start_redis(rkept.port());
  ASSERT_TRUE(redis) << "redis-server did not start";
  t.target_host = "localhost";
  ASSERT_TRUE(start({"-w", "1", "-R", "127.0.0.1:" + std::to_string(rkept.port())}));
  auto m = series(scrape(mport));
  EXPECT_EQ(m["radidez_redis_up"], 1);
  for (int i = 0; i < 2; i++) {
    Held h;
    ASSERT_TRUE(open(&h));
  }
  m = series(scrape(mport));
  EXPECT_EQ(m["radidez_redis_answers_total"], 2);
  EXPECT_EQ(m["radidez_redis_answer_duration_seconds_count"], 2);
  EXPECT_EQ(m["radidez_redis_up"], 1);
  EXPECT_GT(m["radidez_resolver_last_success_timestamp_seconds"], 1.7e9);
  EXPECT_EQ(m["radidez_resolver_failures_total"], 0);
  // A silent Redis: the question times out, the link goes on without it.
  redis->signal(SIGSTOP);
  {
    Held h;
    EXPECT_TRUE(open(&h));
  }
  m = series(scrape(mport));
  EXPECT_EQ(m["radidez_redis_timeouts_total"], 1);
  EXPECT_EQ(m["radidez_redis_up"], 0);
  redis->signal(SIGCONT);
  redis->signal(SIGTERM);
  redis->wait(30);
  {
    Held h;  // asked while the connection is down: not sent at all
    EXPECT_TRUE(open(&h));
  }
  m = series(scrape(mport));
  EXPECT_GE(m["radidez_redis_errors_total"], 1);
  EXPECT_EQ(m["radidez_redis_up"], 0);
  EXPECT_EQ(m["radidez_redis_answers_total"], 2);
  EXPECT_EQ(promtool_check(t.dir, scrape(mport)), "");
  t.server->signal(SIGTERM);
  EXPECT_EQ(t.server->wait(), 1);
}

// Replaces the key file as an operator would: a new file renamed over it.
void put_key(const tk::TempDir &dir, const std::string &path, const std::string &bytes) {
  std::string tmp = dir.file("key.new", bytes);
  ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
}

// SIGHUP reads the key file again: new links use the new key, links in
// flight keep theirs, a file that cannot be used leaves the old key with
// one error line, and a stream of SIGHUPs is taken in stride.
TEST_F(Metrics, SighupReadsTheKeyAgainForNewLinksOnly) {
  tk::ScopedEnv limit("TARNEL_HANDSHAKE_SECONDS", "2");
  ASSERT_TRUE(start({"-v", "-w", "2"}));
  const std::string fresh = tk::pattern(16, 9);
  Held before;
  ASSERT_TRUE(open(&before));
  auto reloads = [&](const char *result) {
    return "radidez_key_reloads_total{result=\"" + std::string(result) + "\"}";
  };
  auto m = series(scrape(mport));

  put_key(t.dir, t.keyfile, fresh + "rest of the file");
  t.server->signal(SIGHUP);
  m = until(m, reloads("ok"));
  EXPECT_EQ(m[reloads("ok")], 1);
  EXPECT_TRUE(t.server->waitfor("SIGHUP: read the key file " + t.keyfile +
                                " again; new links use the new key.\n"));
  Held after;
  ASSERT_TRUE(tk::keyed_handshake(&after.ch, t.sport, fresh));
  after.target = tk::accept_within(tlisten.get(), 10);
  ASSERT_TRUE(after.target);
  tk::Channel old;
  EXPECT_FALSE(tk::keyed_handshake(&old, t.sport, KEY));
  // The link from before goes on under the old key, both ways.
  ASSERT_TRUE(before.ch.send("still here"));
  EXPECT_EQ(tk::read_n(before.target.get(), 10), "still here");
  ASSERT_TRUE(tk::write_all(before.target.get(), "and back"));
  std::string back;
  EXPECT_EQ(before.ch.recv(&back), 0);
  EXPECT_EQ(back, "and back");

  // Files that cannot be used: the key stays, with one error line each.
  struct Bad {
    std::function<void()> make;
    std::string line;
  } bads[] = {
      {[&] { put_key(t.dir, t.keyfile, "short"); },
       "Error: SIGHUP: the key file " + t.keyfile +
           " holds 5 bytes, fewer than 16; the old key stays in use.\n"},
      {[&] { unlink(t.keyfile.c_str()); },
       "Error: SIGHUP: couldn't read the key file " + t.keyfile +
           " (No such file or directory); the old key stays in use.\n"},
  };
  double failed = 0;
  for (const Bad &b : bads) {
    b.make();
    t.server->signal(SIGHUP);
    m = until(m, reloads("failed"));
    EXPECT_EQ(m[reloads("failed")], ++failed);
    EXPECT_TRUE(t.server->waitfor(b.line)) << t.server->out();
    EXPECT_EQ(tk::occurrences(t.server->out(), b.line), 1u);
    tk::Channel ch;
    EXPECT_TRUE(tk::keyed_handshake(&ch, t.sport, fresh));
    EXPECT_TRUE(tk::accept_within(tlisten.get(), 10));
  }
  EXPECT_EQ(m[reloads("ok")], 1);

  // A stream of SIGHUPs: each reading takes the signals that came before
  // it; the last key is in force after, and links go on meanwhile.
  put_key(t.dir, t.keyfile, KEY);
  t.server->signal(SIGHUP);
  const std::string again = "again; new links use the new key.\n";
  for (int i = 0; i < 100 && tk::occurrences(t.server->out(), again) < 2; i++) t.server->pump(50);
  EXPECT_EQ(tk::occurrences(t.server->out(), again), 2u);
  for (int i = 1; i <= 1000; i++) {
    t.server->signal(SIGHUP);
    if (i % 100 == 0) {
      Held h;
      EXPECT_TRUE(open(&h));
    }
  }
  EXPECT_TRUE(t.server->waitfor("the same key as before.\n"));
  m = series(scrape(mport));
  EXPECT_GE(m[reloads("ok")], 2);
  EXPECT_LE(m[reloads("ok")], 1001);
  EXPECT_EQ(m[reloads("failed")], 2);
  Held last;
  EXPECT_TRUE(open(&last));
  EXPECT_TRUE(t.server->running());
  t.server->signal(SIGTERM);
  EXPECT_EQ(t.server->wait(), 1);
}

class SlowMetrics : public Metrics {};

TEST_F(SlowMetrics, ARealPrometheusScrapesItAndSilentScrapersGoAtTheLimit) {
  ASSERT_TRUE(start({"-w", "1"}));
  std::vector<tk::Fd> silent;
  for (int i = 0; i < 2; i++) silent.push_back(tk::connect_local(mport));
  for (int i = 0; i < 3; i++) {
    Held h;
    ASSERT_TRUE(open(&h));
    reset_close(h.target);
  }
  tk::TempDir dir;
  dir.file("rules.yml", "");
  std::string cfg = dir.file(
      "prometheus.yml",
      "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
      "rule_files:\n  - " DIST_DIR "/prometheus/radidez-rules.yml\n"
      "scrape_configs:\n  - job_name: radidez\n    static_configs:\n"
      "      - targets: ['127.0.0.1:" + std::to_string(mport) + "']\n");
  std::unique_ptr<tk::Proc> prom;
  int pport = 0;
  for (int attempt = 0; attempt < 3 && !prom; attempt++) {
    pport = tk::free_port();
    prom = std::make_unique<tk::Proc>(std::vector<std::string>{
        "/usr/bin/prometheus", "--config.file=" + cfg,
        "--storage.tsdb.path=" + dir.path() + "/data" + std::to_string(attempt),
        "--web.listen-address=127.0.0.1:" + std::to_string(pport), "--log.level=error"});
    if (!tk::wait_listening(pport, 60) || !prom->running()) prom.reset();
  }
  ASSERT_TRUE(prom) << "prometheus did not start";
  tk::OutputPump pump(prom.get());
  std::string ended, up, rules;
  for (int i = 0; i < 120 && ended != "3"; i++) {
    std::this_thread::sleep_for(500ms);
    ended = sample(query(pport, "/api/v1/query?query=radidez_links_ended_total%7Bend%3D%22target_reset%22%7D"));
  }
  EXPECT_EQ(ended, "3");
  EXPECT_EQ(sample(query(pport, "/api/v1/query?query=up%7Bjob%3D%22radidez%22%7D")), "1");
  EXPECT_EQ(sample(query(pport, "/api/v1/query?query=radidez_handshake_duration_seconds_count")),
            "3");
  rules = query(pport, "/api/v1/rules");
  EXPECT_NE(rules.find("RadidezLinksNearMax"), std::string::npos) << rules;
  // The two silent scrapers have been closed by now or within the limit.
  for (auto &s : silent) EXPECT_TRUE(tk::closed_within(s.get(), 12));
  pump.stop();
  prom->signal(SIGTERM);
  prom->wait(30);
  t.server->signal(SIGTERM);
  EXPECT_EQ(t.server->wait(), 1);
}

}  // namespace
