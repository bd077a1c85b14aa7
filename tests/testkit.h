// SPDX-License-Identifier: BSD-2-Clause
// Helpers shared by the test suites: descriptors, temporary files, child
// processes with captured output, loopback sockets, the wire vectors, a
// test peer for either end of the tunnel, and a private system log.
#ifndef TARNEL_TESTKIT_H
#define TARNEL_TESTKIT_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "common.h"

namespace tk {

// A descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd &operator=(Fd &&o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string &path() const { return path_; }
  // Writes a file of mode 0600 in the directory; returns its path.
  std::string file(const std::string &name, const std::string &content) const;

 private:
  std::string path_;
};

// Sets an environment variable (or unsets it, for a null value) while the
// object lives, so that the programs a test starts inherit it, such as a
// shortened time limit (TARNEL_HANDSHAKE_SECONDS...); then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

// 16 bytes from a string of 32 hex digits.
std::string unhex(const std::string &hex);
std::string hexof(const std::string &bytes);
// A deterministic pseudo-random byte string.
std::string pattern(size_t n, unsigned seed = 1);

// What a child process printed and how it ended.
struct Outcome {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // its standard output
};
// Runs fn in a forked child whose standard output is captured; the child
// ends with fn's result (standard output flushed). Killed after `secs`.
Outcome in_child(const std::function<int()> &fn, int secs = 30);

// A program started with fork and exec, its standard output on a pipe.
// With `listen_fd` a listening socket, the program is handed it the way a
// service manager does (socket activation): as descriptor 3, with
// LISTEN_FDS=1 and LISTEN_PID=<its pid>; a wrapper in front of it must keep
// the pid and the descriptor (exec, as unshare and env do).
class Proc {
 public:
  explicit Proc(const std::vector<std::string> &argv, int listen_fd = -1);
  ~Proc();
  pid_t pid() const { return pid_; }
  // Waits for the end (killing it after `secs`); returns the status as
  // Outcome::status does and collects the output.
  int wait(int secs = 30);
  bool running();
  void signal(int sig);
  // Output read so far plus whatever is readable within `secs`, until the
  // text contains `what`. True when it does.
  bool waitfor(const std::string &what, int secs = 10);
  const std::string &out() const { return out_; }
  // The output so far after collecting for up to `ms` more (for the
  // message of a failed start).
  const std::string &collect(int ms = 500);
  // Collects output for up to `ms` milliseconds.
  void pump(int ms);

 private:
  pid_t pid_ = -1;
  Fd out_fd_;
  std::string out_;
  int status_ = -1;
  bool drained_ = false;  // wait() has collected the output after the end
};

// A connected pair of stream sockets, reads and writes bounded to 20 s.
struct SocketPair {
  Fd a, b;
  SocketPair();
};

// Loopback sockets.
Fd listen_local(int *port, int backlog = 16);  // 127.0.0.1, ephemeral port
Fd connect_local(int port, const char *addr = "127.0.0.1");
// A connection to 127.0.0.1:port from the local address `from` (another
// loopback address such as 127.0.0.2 makes another source). With `wait`
// false the socket is non-blocking and returned with its connect under way.
Fd connect_from(int port, const char *from, bool wait = true);
// A port released at once: another process may take it before the test
// binds it again. Fine for a port nothing should listen on, or for a
// program that is handed its socket; use Port for one a program binds.
int free_port();

// A TCP port on 127.0.0.1 kept for the programs of a test as long as the
// object lives: a socket holds it, bound with SO_REUSEADDR but not
// listening, so that connections to the port are refused and no other
// process is given it, while a program may still listen there.
//  - Handed (the usual way): pass `listening(backlog)` to Proc, a socket
//    that listens on the port; `served` waits until the program has
//    entered its accept loop, then closes the test's copy, so that the port
//    refuses connections again once the program ends. Again for a restart.
//  - Bound by the program itself (tests of -p and -l, and service managers
//    that bind in its place): both programs bind with SO_REUSEADDR, which
//    the kept port allows; `bound` waits until the port listens.
// On failure both print the program's output so far.
class Port {
 public:
  Port();                   // an ephemeral port
  explicit Port(int port);  // that port, when it is free (else ok() is false)
  bool ok() const { return static_cast<bool>(hold_); }
  int port() const { return port_; }
  int listening(int backlog);  // -1 (errno set) when it could not listen
  bool served(Proc &p, const char *name, int secs = 60);
  bool bound(Proc &p, const char *name, int secs = 60, const char *table = "/proc/net/tcp");

 private:
  Fd hold_, listen_;
  int port_ = 0;
};
// The listen backlog a program sets for itself with these flags, to give
// the socket it is handed: 1 for one connection at a time (-S, and tarnel
// without -s), else the forking listener's.
int backlog_for(bool server, const std::vector<std::string> &flags);
// True once something listens on the TCP port (looked at once with `secs` 0), as the table shows
// (/proc/net/tcp for IPv4, /proc/net/tcp6 for IPv6).
bool wait_listening(int port, int secs = 10, const char *table = "/proc/net/tcp");
Fd accept_within(int lfd, int secs);
// `n` non-blocking connects to addr:port (IPv4) that are left pending: with
// a listener of backlog 0 that never accepts, they fill its queue, and a
// further connect there gets no answer.
std::vector<Fd> fill_queue(int port, int n, const char *addr = "127.0.0.1");
// Runs the test named `test` of this very binary again inside a network
// namespace of its own (unshare -n), with TARNEL_TEST_NETNS set so that the
// copy knows where it runs; killed after `secs`. Its output is echoed.
Outcome rerun_in_netns(const std::string &test, int secs);
// The front of a command line that runs the command inside a mount
// namespace of its own where each file `first` is bind-mounted over the
// path `second` (e.g. a test /etc/hosts), and, when `hostname` is given, a
// UTS namespace with that host name. Needs root; append the command.
std::vector<std::string> with_files(const std::vector<std::pair<std::string, std::string>> &binds,
                                    const std::string &hostname = "");
// Bounded blocking: reads and writes on the socket fail after `secs`.
void set_timeouts(int fd, int secs);
// Reads until end of stream or failure (the socket's timeouts apply).
std::string read_all(int fd);
bool write_all(int fd, const std::string &data);
// Reads exactly n bytes or returns what came before the end.
std::string read_n(int fd, size_t n);
// Everything a stream delivered, and how it ended: `err` is 0 for an end of
// file, else the errno of the failed read (ECONNRESET for a reset; EAGAIN
// when the socket's read timeout ran out first).
struct StreamEnd {
  std::string bytes;
  int err = -1;
};
StreamEnd read_to_end(int fd);
// Waits (up to `secs`) until the peer has acknowledged every byte written
// to `fd`, then closes it with a reset. False when the wait ran out (the
// socket is reset all the same).
bool reset_when_acked(int fd, int secs = 20);

// Waits up to `secs` for a process (a child, or a daemon adopted through
// PR_SET_CHILD_SUBREAPER) to end and be reaped. True when it is gone.
bool wait_gone(pid_t pid, int secs = 10);
// How often `needle` occurs in `text`.
size_t occurrences(const std::string &text, const std::string &needle);

// The sum of the counts N in radidez's summary lines "... and N more
// <what> in the last second." of `text` (N may have thousands commas).
size_t held_back(const std::string &text, const std::string &what);

// Number of open descriptors of a process.
int count_fds(pid_t pid);
// Processes whose parent is `pid` and that are zombies.
int count_zombies(pid_t parent);

// The known-answer wire vectors.
struct Frame {
  std::string clear;  // 2-byte length + payload
  std::string wire;
};
struct Session {
  std::string key, ek0, c_junk, c_open, s_junk, s_open;
  std::vector<Frame> c2s, s2c;
};
std::vector<Session> load_vectors();

// True when the socket's peer closes within `secs`; false when it is still
// open then (bytes before the end are read and dropped).
bool closed_within(int fd, double secs);

// A channel opened on an accepted or connected socket with the shared code.
struct Channel {
  Fd sock;
  C_cryptosocket cs{};
  bool open(const std::string &key16);  // runs crsock
  bool send(const std::string &payload);
  bool send_marker();
  // Next frame: 0 data in *payload, 1 marker, 2 failure (crblockget codes).
  int recv(std::string *payload);
  // The payloads of every frame until the marker (*marker true, err 0) or
  // the end of the connection (err as read_to_end gives it).
  StreamEnd recv_to_end(bool *marker);
};
// The wire bytes of `payload` as the next frame of cs's sending stream: the
// stream advances as if it had been sent, but nothing goes to cs->sock.
// Pass a copy to leave the channel as it was.
std::string frame_wire(C_cryptosocket *cs, const std::string &payload);
// Plays a keyed client's side of radidez's handshake on a new connection
// to 127.0.0.1:port (from the local address `from`, when given): opens
// the channel with `key`, takes the hello and answers it. True when every
// step went through (the answer is then sent, not yet judged).
bool keyed_handshake(Channel *ch, int port, const std::string &key, const char *from = nullptr);
// Whether radidez's first frame is CHANDSHAKE1 as a classic client reads it:
// the text and its 0 byte, whatever follows (the offer of the
// authenticated channel).
bool is_hello(const std::string &payload);
// The bytes radidez sends once a client's opening is in: its opening, and
// CHANDSHAKE1 with the offer (text, 0, offer of two suites, 0) as a frame.
constexpr size_t GREETING = 8 + 2 + 17 + 8 + 1 + 2 * 49 + 1;
// One frame there and back through an echoing target.
bool echoes(Channel *ch, const std::string &what);
// Plays the server's side of the handshake on a connection accepted from
// `lfd` within 15 s: opens the channel with `key`, sends `hello`, and
// receives the client's answer into *answer. False when any step fails.
bool serve_handshake(int lfd, const std::string &key, Channel *ch, const std::string &hello,
                     std::string *answer);

// Runs `body` in a child process inside a private mount namespace whose
// /dev/log is a datagram socket of the test's own; returns "BODY:" + the
// body's result, then every record received, in order. Needs root.
std::vector<std::string> with_devlog(const std::function<std::string()> &body);
// The console line with which `-f` warns that its daemon's messages will be
// lost, when no system log takes records at /dev/log on this machine (as in
// many containers); "" where one does.
std::string nosyslog_warning();
// A parsed system-log record "<pri>Mmm dd hh:mm:ss ident[pid]: text".
struct Record {
  int facility = -1, priority = -1;
  std::string ident;
  long pid = -1;
  std::string text;
};
bool parse_record(const std::string &raw, Record *rec);

// A target service on 127.0.0.1: each connection is handled by `serve` in
// a thread of its own (the descriptor is closed after it returns).
class Target {
 public:
  explicit Target(std::function<void(int)> serve);
  ~Target();
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  std::function<void(int)> serve_;
  Fd listen_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex m_;
  std::vector<std::thread> workers_;
};
// Echoes until end of stream, then shuts its side down.
void echo(int s);

// A name server of the test's own on a random 127.x.y.z, port 53 (needs
// root), for commands run under its wrapper(). It answers every query for
// an IPv4 address with `ipv4` after `answer_ms` milliseconds (other queries
// with no address); with an empty `ipv4` it says the name does not exist;
// with `answer_ms` negative it never answers (a resolver gone silent).
class DnsStub {
 public:
  explicit DnsStub(int answer_ms, std::string ipv4 = "127.0.0.1");
  ~DnsStub();
  // False when no address could be bound.
  bool ok() const { return static_cast<bool>(sock_); }
  const std::string &address() const { return addr_; }
  int queries() const { return queries_; }
  // The front of a command line (see with_files) whose names are looked up
  // here only: no /etc/hosts entries, no other name server.
  std::vector<std::string> wrapper(const TempDir &dir) const;

 private:
  void serve();
  int answer_ms_;
  std::string ipv4_, addr_;
  Fd sock_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread th_;
};

// radidez in front of a target, and tarnel in front of radidez, on ports of
// their own, with one key. Each program is handed its listening socket on
// its port (see Port); sport and lport may be set to other ports before the
// start.
struct Tunnel {
  TempDir dir;
  std::string target_host = "127.0.0.1";  // the host of radidez's -t
  std::string keyfile = dir.file("key", pattern(16, 5));
  Port sreserved, lreserved;
  int sport = sreserved.port();
  int lport = lreserved.port();
  // True: the programs bind their ports themselves (-p), as under a wrapper
  // that binds the socket in their place (a service manager of the test's).
  bool self_bind = false;
  std::unique_ptr<Proc> server, client;

  // Starts radidez with the flags (plus -k, -t, -p); true once it serves.
  bool start_server(int target_port, std::vector<std::string> flags = {},
                    const std::vector<std::string> &wrapper = {});
  // Starts tarnel toward `server_port` (default: this tunnel's radidez).
  bool start_client(std::vector<std::string> flags = {"-s"}, std::string key = "",
                    int server_port = 0, const std::vector<std::string> &wrapper = {});
  Fd app();
};

// Every byte a keyed client sends on a whole link: its opening, the answer
// to the server's first message and one frame with `payload`. The client's
// stream does not depend on what the server sends, so these bytes, sent
// again, are a recorded link replayed.
std::string recorded_link(const std::string &key, const std::string &payload);

// The path of an installed program (searched in /usr/sbin and /usr/bin),
// or "" when it is not installed.
std::string installed(const std::string &name);

// redis-server on 127.0.0.1:port, without persistence; null when it is not
// installed or does not listen within 30 s.
std::unique_ptr<Proc> start_redis(int port);
// Reads a program's output all along (so that a full pipe never holds
// it) until stopped; read p->out() only after stop().
struct OutputPump {
  Proc *p;
  std::atomic<bool> on{true};
  std::thread th;
  explicit OutputPump(Proc *proc);
  ~OutputPump() { stop(); }
  void stop();
};

// An echo target on 127.0.0.1 driven by one epoll loop, in a process of
// its own so that its descriptors and threads do not count against the
// caller's. Returns its port (0 on failure); *pid is its process, which
// runs until killed.
int echo_process(pid_t *pid);

// HAProxy on 127.0.0.1:fport in TCP mode, round robin over radidez on the
// 127.0.0.1 ports `servers`, each connection with a PROXY v2 header, each
// server checked every `inter_ms` (LOCAL headers; two failures take it out,
// one success puts it back), a connection refused by one sent to another.
// Its configuration goes in `dir`. Null when haproxy is not installed or
// does not listen within 30 s.
std::unique_ptr<Proc> start_haproxy(const TempDir &dir, int fport, const std::vector<int> &servers,
                                    int inter_ms);

// Waits up to `secs` until a listener has no serving children, no zombies,
// and holds `fds` descriptors again. True when it got there.
bool settle(pid_t listener, int fds, int secs = 15);
// The same as test expectations, each figure reported on its own.
void expect_settled(pid_t listener, int fds, const char *who);

// Opens `n` links through the tunnel's client one after the other, each
// proven by a byte echoed by the target: tarnel listens with a backlog of 1,
// so links opened in the same instant could be refused.
std::vector<Fd> open_links(Tunnel &t, int n);
// Sends `bytes` different bytes through every link at the same time, reads
// the echo back whole (the end-of-link marker ends both directions at once,
// so nothing may close before), closes the links and returns how many came
// back intact.
int echo_through(std::vector<Fd> &links, size_t bytes);

// A "Name:   123 kB" figure of /proc/PID/<file> (status, smaps_rollup), in
// KiB; -1 when absent.
long proc_kib(pid_t pid, const char *file, const char *field);
// Resident memory of a process, in KiB.
inline long rss_kib(pid_t pid) { return proc_kib(pid, "status", "VmRSS:"); }
// Children of a process.
std::vector<pid_t> children_of(pid_t parent);

}  // namespace tk

#endif
