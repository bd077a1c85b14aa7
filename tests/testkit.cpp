// SPDX-License-Identifier: BSD-2-Clause
#include "testkit.h"
#include "frames.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/epoll.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

namespace tk {

namespace {

// Monotonic milliseconds, so the deadlines built from it do not move when the wall clock is
// changed.
long now_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Folds a waitpid status into one int the way a shell does: the exit code, or 128 plus the signal
// number (a child killed by SIGKILL, signal 9, gives 137), or -1 for any other status.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Waits for pid up to `secs`, then kills it. Returns the decoded status.
int reap(pid_t pid, int secs) {
  long end = now_ms() + secs * 1000L;
  for (;;) {
    int st;
    // Polls with WNOHANG every 2 ms instead of blocking, so the deadline can be kept. -1 means
    // waitpid failed, for example because pid is not a child of this process. -2 means the
    // deadline passed and the child was killed and reaped.
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return decode_status(st);
    if (r < 0) return -1;
    if (now_ms() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return -2;  // timed out
    }
    usleep(2000);
  }
}

// Removes path and everything below it, depth first. lstat keeps symbolic links to directories
// from being followed, so they are unlinked as links. Failures are ignored, and whatever could not
// be removed stays.
void remove_tree(const std::string &path) {
  DIR *d = opendir(path.c_str());
  if (d) {
    while (struct dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string p = path + "/" + n;
      struct stat st;
      if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        remove_tree(p);
      else
        unlink(p.c_str());
    }
    closedir(d);
  }
  rmdir(path.c_str());
}

}  // namespace

// Closes the descriptor held before, if any, and holds fd in its place.
void Fd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

// mkdtemp replaces the X's with a unique suffix and creates the directory, readable only by its
// owner.
TempDir::TempDir() {
  char tmpl[] = "/tmp/tarnel-test-XXXXXX";
  char *p = mkdtemp(tmpl);
  path_ = p ? p : "/tmp";
}
TempDir::~TempDir() { remove_tree(path_); }

// The stream is closed at the end of the inner block, before the permission change and before the
// path is returned, so a reader sees the whole content.
std::string TempDir::file(const std::string &name, const std::string &content) const {
  std::string p = path_ + "/" + name;
  {
    std::ofstream f(p, std::ios::binary);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  // Owner only, as a key file should be: the programs warn about others.
  chmod(p.c_str(), 0600);
  return p;
}

// Two hex digits per output byte, in either case. A trailing odd digit is ignored, and a pair that
// is not hex makes std::stoi throw. Example: "4a0F" gives the bytes 0x4a and 0x0f.
std::string unhex(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Lower case, two digits per byte, high nibble first, so the byte 0xA7 gives "a7". It is the
// inverse of unhex.
std::string hexof(const std::string &bytes) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Records whether name was set and to what, then sets it, or unsets it when value is null. The
// destructor puts back exactly that earlier state.
ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name) {
  const char *old = getenv(name);
  had_ = old != nullptr;
  if (old) old_ = old;
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

// Deterministic bytes: the same n and seed always give the same string, so a test can regenerate
// what it expects to get back. Each byte is bits 16 to 23 of a state that is advanced by one
// multiply and one add per byte.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, 0);
  unsigned x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

// Runs fn in a forked child whose stdout goes into a pipe, and returns the child's exit code and
// everything it printed. stdout is flushed before the fork so that output buffered in the parent
// is not printed twice.
Outcome in_child(const std::function<int()> &fn, int secs) {
  int p[2];
  Outcome o;
  if (pipe(p) < 0) return o;
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    dup2(p[1], STDOUT_FILENO);
    close(p[1]);
    // Line buffering sends each line into the pipe as it is printed, not only at the flush before
    // _exit.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int r = fn();
    fflush(stdout);
    // _exit skips the atexit handlers and static destructors the child inherited from the test
    // process.
    _exit(r);
  }
  close(p[1]);
  Fd rd(p[0]);
  // Reads until end of file, which comes once every copy of the write end is closed, or until the
  // deadline. A child still running at that point gets one more second in reap before it is
  // killed, and the status is then -2.
  long end = now_ms() + secs * 1000L;
  char buf[4096];
  for (;;) {
    struct pollfd pf = {rd.get(), POLLIN, 0};
    long left = end - now_ms();
    if (left <= 0 || poll(&pf, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = read(rd.get(), buf, sizeof buf);
    if (n <= 0) break;
    o.out.append(buf, static_cast<size_t>(n));
  }
  o.status = reap(pid, 1);
  return o;
}

Proc::Proc(const std::vector<std::string> &argv, int listen_fd) {
  // Everything the child needs is made before the fork: the test's threads
  // may hold the allocator's lock at that moment.
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char *> env;
  // LISTEN_PID is completed inside the child, which alone knows its pid. The 32 bytes hold the
  // prefix plus the digits of any pid.
  static char fds_var[] = "LISTEN_FDS=1";
  char pid_var[32] = "LISTEN_PID=";
  // When a listening socket is handed over, inherited LISTEN_ variables are dropped, so only the
  // two set here reach the program.
  for (char **e = environ; *e; e++)
    if (listen_fd < 0 || strncmp(*e, "LISTEN_", 7) != 0) env.push_back(*e);
  if (listen_fd >= 0) {
    env.push_back(fds_var);
    env.push_back(pid_var);
  }
  env.push_back(nullptr);
  int p[2];
  // O_CLOEXEC closes both pipe ends in the program at exec. Only the dup2 copy on stdout stays
  // open, since dup2 does not copy the flag. End of file on out_fd_ therefore means the program,
  // and every process that inherited its stdout, has closed it.
  if (pipe2(p, O_CLOEXEC) < 0) return;
  fflush(stdout);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(p[1], STDOUT_FILENO);
    if (listen_fd >= 0) {
      // The pid in decimal, without the allocator.
      char digits[16];
      int n = 0;
      // Digits come out least significant first and are copied back in reverse. Pid 4321 fills
      // digits with '1','2','3','4' and appends "4321".
      for (long v = getpid(); v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
      char *at = pid_var + strlen(pid_var);
      while (n > 0) *at++ = digits[--n];
      *at = 0;
      // The socket goes on descriptor 3 with LISTEN_FDS=1, the socket-activation convention. dup2
      // onto the same number would leave close-on-exec set, so in that case the flag is cleared
      // directly. Otherwise dup2 makes a copy at 3 without the flag.
      if (listen_fd == 3)
        fcntl(3, F_SETFD, 0);
      else
        dup2(listen_fd, 3);
    }
    execve(args[0], args.data(), env.data());
    // Reached only when execve fails. 127 is the code a shell gives for a command it cannot run.
    _exit(127);
  }
  close(p[1]);
  out_fd_.reset(p[0]);
}

// A child not yet reaped is killed and reaped, so no test leaves a running program or a zombie
// behind.
Proc::~Proc() {
  if (pid_ > 0 && status_ == -1) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Waits up to ms for output and takes at most one read of it. End of file or a read error closes
// the pipe; after that every pump returns at once, and the loops built on it stop.
void Proc::pump(int ms) {
  if (!out_fd_) return;
  struct pollfd pf = {out_fd_.get(), POLLIN, 0};
  if (poll(&pf, 1, ms) <= 0) return;
  char buf[4096];
  ssize_t n = read(out_fd_.get(), buf, sizeof buf);
  if (n > 0)
    out_.append(buf, static_cast<size_t>(n));
  else
    out_fd_.reset();
}

// Pumps in 50 ms steps until the pipe closes or ms pass, then returns everything gathered so far.
const std::string &Proc::collect(int ms) {
  long end = now_ms() + ms;
  while (out_fd_ && now_ms() < end) pump(50);
  return out_;
}

// True as soon as what appears in the output. False once the deadline passes, or the pipe closes,
// without it.
bool Proc::waitfor(const std::string &what, int secs) {
  long end = now_ms() + secs * 1000L;
  while (out_.find(what) == std::string::npos) {
    if (now_ms() > end || !out_fd_) return out_.find(what) != std::string::npos;
    pump(50);
  }
  return true;
}

// Can be called again and again: after the first call the status is cached and the output has
// already been drained.
int Proc::wait(int secs) {
  if (drained_) return status_;
  if (status_ == -1) status_ = reap(pid_, secs);  // else running() saw the end
  // The program has ended; collect what it wrote (a daemon child that kept
  // the pipe would hold it open, so only a bounded drain).
  long end = now_ms() + 2000;
  while (out_fd_ && now_ms() < end) pump(100);
  drained_ = true;
  return status_;
}

// The first time waitpid reports the end, the status is stored. Later calls to wait(), running()
// and signal() then never touch the pid again, since it may by then belong to another process.
bool Proc::running() {
  if (status_ != -1) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = decode_status(st);
    return false;
  }
  return true;
}

// Signals only a child that has not been reaped yet.
void Proc::signal(int sig) {
  if (pid_ > 0 && status_ == -1) kill(pid_, sig);
}

// 20 s send and receive timeouts on both ends make a stuck read or write fail instead of hanging
// the test.
SocketPair::SocketPair() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) return;
  a.reset(sv[0]);
  b.reset(sv[1]);
  set_timeouts(a.get(), 20);
  set_timeouts(b.get(), 20);
}

Fd listen_local(int *port, int backlog) {
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) return Fd();
  listen(s.get(), backlog);
  socklen_t len = sizeof a;
  getsockname(s.get(), reinterpret_cast<sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  return s;
}

// Blocking connect to addr:port. Any failure returns an empty Fd.
Fd connect_local(int port, const char *addr) {
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr, &a.sin_addr);
  if (connect(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) return Fd();
  return s;
}

Fd connect_from(int port, const char *from, bool wait) {
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0));
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  if (bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) return Fd();
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 && (wait || errno != EINPROGRESS))
    return Fd();
  return s;
}

// True once the peer has closed (recv gives 0) or the connection fails. Bytes that arrive
// meanwhile are read and discarded. False when neither happens within secs.
bool closed_within(int fd, double secs) {
  long end = now_ms() + static_cast<long>(secs * 1000);
  char buf[256];
  while (now_ms() < end) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
  }
  return false;
}

// Sums N over every phrase of the form "... and N more <what> in the last second.", where N may
// contain thousands separators. For example, "... and 1,234 more X in the last second." adds 1234.
// A lead that is not followed by digits and exactly that tail adds nothing.
size_t held_back(const std::string &text, const std::string &what) {
  size_t sum = 0;
  const std::string lead = "... and ", tail = " more " + what + " in the last second.";
  for (size_t at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
    size_t p = at + lead.size(), n = 0;
    for (; p < text.size() && (isdigit(static_cast<unsigned char>(text[p])) || text[p] == ','); p++)
      if (text[p] != ',') n = n * 10 + static_cast<size_t>(text[p] - '0');
    if (text.compare(p, tail.size(), tail) == 0) sum += n;
  }
  return sum;
}

// The finding socket is closed as s leaves scope, so the returned port is not kept for the caller.
int free_port() {
  int port = 0;
  Fd s = listen_local(&port);
  return port;
}

namespace {
// A socket bound to 127.0.0.1:port (0: any free one) with SO_REUSEADDR,
// not listening; *port is set to its port.
Fd bind_reusable(int *port) {
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  // SO_REUSEADDR lets this bind share the port with a socket from keep_port, which also set it and
  // does not listen.
  setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(*port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) return Fd();
  socklen_t len = sizeof a;
  getsockname(s.get(), reinterpret_cast<sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  return s;
}

// A socket that keeps `*port` (0: any free one) from every other use while
// the program under test starts: bound with SO_REUSEADDR, not listening, to
// the IPv6 wildcard that also covers IPv4 (else to 127.0.0.1). A port kept
// only on 127.0.0.1 could still be in use on ::1 by another test's
// connection, and a program that binds the wildcard or ::1 there would
// fail; nor does the kernel pick a kept port for an outgoing connection.
Fd keep_port(int *port) {
  Fd s(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1, zero = 0;
  if (s && setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) == 0) {
    setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(*port));
    a.sin6_addr = in6addr_any;
    socklen_t len = sizeof a;
    if (bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s.get(), reinterpret_cast<sockaddr *>(&a), &len) == 0) {
      *port = ntohs(a.sin6_port);
      return s;
    }
  }
  return bind_reusable(port);
}

// Prints that a program did not get to `what` (serving, listening), and
// its output so far.
void tell_failed_start(Proc &p, const char *name, int port, const char *what, int secs) {
  p.collect();
  std::string why = "did not " + std::string(what) + " within " + std::to_string(secs) + " s";
  if (!p.running())  // wait() collects the rest of the output
    why = "ended with status " + std::to_string(p.wait()) + " and did not " + what;
  // A newline is added when the output does not already end in one, so the next printed line
  // starts at the beginning of a line.
  printf("%s (pid %d, port %d) %s; its output:\n%s%s", name, static_cast<int>(p.pid()), port,
         why.c_str(), p.out().c_str(), p.out().empty() || p.out().back() == '\n' ? "" : "\n");
  fflush(stdout);
}
}  // namespace

// Keeps any free port, and port_ then holds the number that was chosen.
Port::Port() { hold_ = keep_port(&port_); }

// Keeps the given port. If it cannot be kept, hold_ is empty and listening() fails with
// EADDRINUSE.
Port::Port(int port) : port_(port) { hold_ = keep_port(&port); }

// Binds a second socket to the kept port and listens on it, returning its descriptor. That socket
// stays owned by this Port until served() closes it. errno is saved across reset() because close
// may change it, and callers print it.
int Port::listening(int backlog) {
  int port = port_;
  errno = EADDRINUSE;  // when the port could not be kept
  listen_ = hold_ ? bind_reusable(&port) : Fd();
  if (!listen_ || listen(listen_.get(), backlog) < 0) {
    int err = errno;
    listen_.reset();
    errno = err;
    return -1;
  }
  return listen_.get();
}

namespace {
// Waits up to `secs` until `ready`; false at once when the program ended
// with a failure, or ended and `ready` needs it alive (the parent of a
// daemon ends with 0 while the daemon serves on).
bool await_start(Proc &p, int secs, const std::function<bool()> &ready) {
  // ready is tried first in each round, so a program that is ready counts even if it has already
  // ended with 0.
  long end = now_ms() + secs * 1000L;
  for (;;) {
    if (ready()) return true;
    if ((!p.running() && p.wait() != 0) || now_ms() > end) return false;
    p.pump(10);
  }
}

// "threads/descriptors" of a process whose every thread sleeps; "" while
// one runs (or when it is gone).
std::string at_rest(pid_t pid) {
  // In each thread's stat line, the state letter sits two characters after the last ')', which
  // closes the command name. The name may itself contain ')' or spaces, hence rfind. 'S' is
  // interruptible sleep; any other state, or a line that cannot be read, makes the process count
  // as running.
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(dir.c_str());
  if (!d) return "";
  int threads = 0;
  bool asleep = true;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/stat");
    std::string line;
    std::getline(f, line);
    size_t rp = line.rfind(')');
    asleep = asleep && rp != std::string::npos && rp + 2 < line.size() && line[rp + 2] == 'S';
    threads++;
  }
  closedir(d);
  return asleep ? std::to_string(threads) + "/" + std::to_string(count_fds(pid)) : "";
}

// Once a program listens it may still set up (radidez makes its event
// loops and their threads after): waits, up to 10 s, until all its threads
// sleep with the same threads and descriptors twice in a row, so that what
// a test counts after the start is the program at rest. A daemon's parent
// that has ended is not waited for.
void let_settle(Proc &p) {
  // The wait ends when two equal, non-empty snapshots come in a row, taken at least 10 ms apart by
  // pump. A change in thread or descriptor count starts the comparison over.
  long end = now_ms() + 10000;
  std::string last;
  while (p.running() && now_ms() < end) {
    std::string now = at_rest(p.pid());
    if (!now.empty() && now == last) return;
    last = now;
    p.pump(10);
  }
}
}  // namespace

// Returns whether the program came to serve the socket handed to it within secs, and prints its
// output if not. The test's copy of the listening socket is closed either way, so afterwards the
// program alone holds it.
bool Port::served(Proc &p, const char *name, int secs) {
  // The program makes the socket non-blocking when it enters its accept
  // loop: the flag belongs to the socket's open file, which the test's
  // copy shares.
  bool ok = listen_ && await_start(p, secs, [this] {
              int flags = fcntl(listen_.get(), F_GETFL);
              return flags >= 0 && (flags & O_NONBLOCK);
            });
  if (ok)
    let_settle(p);
  else
    tell_failed_start(p, name, port_, "serve the socket it was handed", secs);
  listen_.reset();
  return ok;
}

// Here the program binds its port itself. Each check scans the table once (secs 0), and
// await_start repeats it.
bool Port::bound(Proc &p, const char *name, int secs, const char *table) {
  bool ok = await_start(p, secs, [&] { return wait_listening(port_, 0, table); });
  if (ok)
    let_settle(p);
  else
    tell_failed_start(p, name, port_, "listen on its port", secs);
  return ok;
}

// How many connections the test lets queue on a socket it listens on for a program. Short flags
// are read letter by letter, and the last s or S wins: a server forks unless given S, a client
// only with s. Example: a server with {"-S", "-v"} gets 1, a server with no flags 4096, and a
// client with "-vs" 128. Long options are not read.
int backlog_for(bool server, const std::vector<std::string> &flags) {
  bool forking = server;
  for (const auto &f : flags)
    if (f.size() > 1 && f[0] == '-' && f[1] != '-')
      for (char c : f.substr(1)) {
        if (c == 's') forking = true;
        if (c == 'S') forking = false;
      }
  if (!forking) return 1;
  return server ? 4096 : 128;
}

// Scans a kernel TCP table such as /proc/net/tcp. Its local-address column ends in the port as
// four upper-case hex digits, and state 0A marks a listening socket, so port 8080 is looked for as
// ":1F90". Rereads every 5 ms until a match or until secs pass; with secs 0 it scans once.
bool wait_listening(int port, int secs, const char *table) {
  char want[8];
  snprintf(want, sizeof want, ":%04X", port);
  long end = now_ms() + secs * 1000L;
  for (;;) {
    std::ifstream f(table);
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream is(line);
      std::string sl, local, remote, st;
      is >> sl >> local >> remote >> st;
      if (st == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want) return true;
    }
    if (now_ms() >= end) return false;
    usleep(5000);
  }
}

// Returns an empty Fd if no connection is pending within secs. An accepted socket gets 30 s
// timeouts.
Fd accept_within(int lfd, int secs) {
  struct pollfd pf = {lfd, POLLIN, 0};
  if (poll(&pf, 1, secs * 1000) <= 0) return Fd();
  Fd s(accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
  if (s) set_timeouts(s.get(), 30);
  return s;
}

// Starts n non-blocking connections to addr:port without waiting for any of them, so they fill the
// listener's queue. The sockets are returned open, and the caller decides when they end.
std::vector<Fd> fill_queue(int port, int n, const char *addr) {
  std::vector<Fd> out;
  struct sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr, &a.sin_addr);
  for (int i = 0; i < n; i++) {
    Fd s(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    connect(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
    out.push_back(std::move(s));
  }
  return out;
}

// Runs this same test binary again under unshare -n, in a fresh network namespace, limited to one
// test by --gtest_filter and with TARNEL_TEST_NETNS=1 in its environment. The child's output is
// returned and also printed here. readlink does not end its result with a 0 byte, hence the room
// left for one.
Outcome rerun_in_netns(const std::string &test, int secs) {
  Outcome o;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return o;
  self[n] = 0;
  Proc p({"/usr/bin/unshare", "-n", "--", "/usr/bin/env", "TARNEL_TEST_NETNS=1", self,
          "--gtest_filter=" + test});
  o.status = p.wait(secs);
  o.out = p.out();
  printf("%s", o.out.c_str());
  return o;
}

// Builds a command prefix: a mount namespace whose mounts do not spread to the rest of the system,
// plus a separate host name when one is given. In it each file is bind-mounted over its target,
// and then the program appended after the prefix is exec'd. "sh" becomes the script's $0, so the
// appended arguments form "$@". Any failing step stops the chain before exec.
std::vector<std::string> with_files(const std::vector<std::pair<std::string, std::string>> &binds,
                                    const std::string &hostname) {
  std::vector<std::string> w = {"/usr/bin/unshare", "--mount", "--propagation", "private"};
  if (!hostname.empty()) w.push_back("--uts");
  std::string script;
  if (!hostname.empty()) script += "hostname '" + hostname + "' && ";
  for (const auto &[file, over] : binds) script += "mount --bind '" + file + "' '" + over + "' && ";
  script += "exec \"$@\"";
  for (const char *a : {"/bin/sh", "-c", script.c_str(), "sh"}) w.push_back(a);
  return w;
}

// SO_RCVTIMEO and SO_SNDTIMEO make a blocked read or send on fd fail after secs, so a test that
// waits for bytes that never come fails instead of hanging.
void set_timeouts(int fd, int secs) {
  struct timeval tv = {secs, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads until end of file, or until an error other than EINTR. Whatever came before is returned
// either way.
std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE in the
// test process. Returns false when the peer stops taking bytes, through an error or a send
// timeout. fd must be a socket, since send is used.
bool write_all(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Like read_all, but keeps how the stream ended. err is 0 for an orderly end of file; otherwise it
// is the errno of the failed read, such as ECONNRESET after a reset or EAGAIN after a receive
// timeout.
StreamEnd read_to_end(int fd) {
  StreamEnd end;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      end.err = n < 0 ? errno : 0;
      return end;
    }
    end.bytes.append(buf, static_cast<size_t>(n));
  }
}

// Polls C_unacked every 2 ms until it reports 0 or secs pass, then calls C_resetclose in either
// case. Returns whether 0 was seen.
bool reset_when_acked(int fd, int secs) {
  long end = now_ms() + secs * 1000L;
  bool acked;
  while (!(acked = C_unacked(fd) == 0) && now_ms() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  C_resetclose(fd);
  return acked;
}

// Reads exactly n bytes unless end of file, an error or a timeout comes first, in which case the
// shorter string is returned. Each read asks only for what is still missing, so bytes past n stay
// in the socket.
std::string read_n(int fd, size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Reaps pid if it is a child of this process, so its zombie does not keep kill(pid, 0) succeeding.
// ESRCH means no such process remains.
bool wait_gone(pid_t pid, int secs) {
  long end = now_ms() + secs * 1000L;
  while (now_ms() < end) {
    waitpid(pid, nullptr, WNOHANG);
    if (kill(pid, 0) < 0 && errno == ESRCH) return true;
    usleep(5000);
  }
  return false;
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaaa".
size_t occurrences(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(needle, p)) != std::string::npos; p += needle.size()) n++;
  return n;
}

// The number of entries in /proc/<pid>/fd, which is the count of open descriptors. -1 when the
// process is gone or the directory cannot be read.
int count_fds(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

namespace {
// Calls fn(pid, state, ppid) for every process on the machine.
void each_process(const std::function<void(pid_t, const std::string &, long)> &fn) {
  // Only directories whose names start with a digit are processes. The stat line is split after
  // the last ')', because the command name in parentheses may itself hold ')' or spaces. What
  // follows is the state letter, then the parent pid.
  DIR *d = opendir("/proc");
  if (!d) return;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    std::getline(f, line);
    size_t rp = line.rfind(')');
    if (rp == std::string::npos || rp + 2 > line.size()) continue;
    std::istringstream is(line.substr(rp + 2));
    std::string state;
    long ppid = -1;
    is >> state >> ppid;
    fn(static_cast<pid_t>(atol(e->d_name)), state, ppid);
  }
  closedir(d);
}
}  // namespace

// Counts the children of parent that have ended but have not been reaped.
int count_zombies(pid_t parent) {
  int n = 0;
  each_process([&](pid_t, const std::string &state, long ppid) {
    if (ppid == parent && state == "Z") n++;
  });
  return n;
}

// One tagged field per line; blank lines and lines starting with '#' are skipped. Each "key" line
// starts a new session, and lines before the first one are ignored. c2s and s2c lines append a
// pair of two hex fields, in file order. Unknown tags are skipped.
std::vector<Session> load_vectors() {
  std::vector<Session> out;
  std::ifstream f(VECTORS_FILE);
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream is(line);
    std::string tag, a, b;
    is >> tag >> a >> b;
    if (tag == "key") out.emplace_back();
    if (out.empty()) continue;
    Session &s = out.back();
    if (tag == "key") s.key = unhex(a);
    else if (tag == "ek0") s.ek0 = unhex(a);
    else if (tag == "c_junk") s.c_junk = unhex(a);
    else if (tag == "c_open") s.c_open = unhex(a);
    else if (tag == "s_junk") s.s_junk = unhex(a);
    else if (tag == "s_open") s.s_open = unhex(a);
    else if (tag == "c2s") s.c2s.push_back({unhex(a), unhex(b)});
    else if (tag == "s2c") s.s2c.push_back({unhex(a), unhex(b)});
  }
  return out;
}

// crsock returning 1 is taken as success. The 30 s timeouts are set first, so the opening exchange
// on the socket cannot block for longer.
bool Channel::open(const std::string &key16) {
  set_timeouts(sock.get(), 30);
  return crsock(&cs, key16.c_str(), sock.get()) == 1;
}

// An empty payload leaves the block as C_initblock made it, and that is what send_marker sends.
// The block is cleared after sending either way.
bool Channel::send(const std::string &payload) {
  C_block b;
  C_initblock(&b);
  if (!payload.empty()) {
    C_newblock(&b, payload.size());
    memcpy(b.data, payload.data(), payload.size());
  }
  int r = crblocksend(&cs, &b);
  C_clearblock(&b);
  return r == 0;
}

bool Channel::send_marker() { return send(""); }

// Returns crblockget's result, where 0 means a block came. payload is filled only then, and may be
// null when the content does not matter.
int Channel::recv(std::string *payload) {
  C_block b;
  C_initblock(&b);
  int r = crblockget(&cs, &b);
  if (r == 0 && payload) payload->assign(b.data, b.length);
  C_clearblock(&b);
  return r;
}

// Reads raw bytes from the socket and splits the frames itself. Each chunk is decrypted, appended
// to raw, and every complete data frame's payload is moved to out.bytes. An incomplete frame stays
// in raw for the next read. Returns with marker set at a marker frame, or at end of file or an
// error with err set.
StreamEnd Channel::recv_to_end(bool *marker) {
  StreamEnd out;
  std::string raw;  // decrypted bytes not yet taken apart
  *marker = false;
  char buf[65536];
  for (;;) {
    ssize_t n = read(sock.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.err = n < 0 ? errno : 0;
      return out;
    }
    // Each chunk is decrypted once, as it arrives and before it joins raw, since C_framepeek reads
    // frame headers from the decrypted bytes.
    C_framedecrypt(&cs, reinterpret_cast<unsigned char *>(buf), static_cast<size_t>(n));
    raw.append(buf, static_cast<size_t>(n));
    size_t at = 0, len;
    C_framekind kind;
    while ((kind = C_framepeek(reinterpret_cast<const unsigned char *>(raw.data()) + at,
                               raw.size() - at, &len)) == C_FRAME_DATA) {
      out.bytes.append(raw, at + C_FRAME_HEAD, len);
      at += C_FRAME_HEAD + len;
    }
    raw.erase(0, at);
    if (kind == C_FRAME_MARKER) {
      *marker = true;
      out.err = 0;
      return out;
    }
  }
}

// Returns the bytes that sending payload on cs would put on the wire, by sending through a copy of
// cs whose socket is one end of a socketpair. The copy's state is written back, so cs advances as
// if it had sent, and its own socket is restored. A block on the wire is taken to be two bytes
// longer than its payload.
std::string frame_wire(C_cryptosocket *cs, const std::string &payload) {
  SocketPair tap;
  int sock = cs->sock;
  cs->sock = tap.a.get();
  Channel writer;
  writer.cs = *cs;
  writer.send(payload);
  *cs = writer.cs;
  cs->sock = sock;
  return read_n(tap.b.get(), payload.size() + 2);
}

// Connects, from the address from when given, and opens the channel with key. It then expects the
// hello and answers with the 22-byte reply, final 0 byte included. After opening, the timeouts
// drop to 15 s.
bool keyed_handshake(Channel *ch, int port, const std::string &key, const char *from) {
  ch->sock = from ? connect_from(port, from) : connect_local(port);
  if (!ch->sock || !ch->open(key)) return false;
  set_timeouts(ch->sock.get(), 15);
  std::string hello;
  return ch->recv(&hello) == 0 && is_hello(hello) &&
         ch->send(std::string("Yup, I am still here.\0", 22));
}

bool is_hello(const std::string &payload) {
  // A classic client compares up to the first 0 byte: an offer may follow.
  return payload.compare(0, 17, std::string("You still there?\0", 17)) == 0;
}

// Sends what and checks that the next block back is identical.
bool echoes(Channel *ch, const std::string &what) {
  std::string back;
  return ch->send(what) && ch->recv(&back) == 0 && back == what;
}

// A thread pumps the program's output every 20 ms until stop(), so a program that writes a lot
// does not block on a full pipe while the test waits elsewhere.
OutputPump::OutputPump(Proc *proc) : p(proc), th([this] {
  while (on) p->pump(20);
}) {}

// Joins only a joinable thread, so a second stop() does nothing.
void OutputPump::stop() {
  on = false;
  if (th.joinable()) th.join();
}

// Accepts one connection within 15 s, opens the channel with key, sends hello and takes the first
// block back as answer.
bool serve_handshake(int lfd, const std::string &key, Channel *ch, const std::string &hello,
                     std::string *answer) {
  ch->sock = accept_within(lfd, 15);
  return ch->sock && ch->open(key) && ch->send(hello) && ch->recv(answer) == 0;
}

namespace {

// Makes /dev private to this process: a tmpfs holding the few device nodes
// the programs use (bind-mounted from the real /dev) and a log socket.
std::string private_dev(Fd *logsock) {
  // Needs the right to make a mount namespace. Each failing step is returned as text naming it; ""
  // means success. Mounts are made private first, so nothing done below reaches the rest of the
  // system.
  if (unshare(CLONE_NEWNS) < 0) return std::string("unshare: ") + strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
    return std::string("make-private: ") + strerror(errno);
  char tmpl[] = "/tmp/tarnel-dev-XXXXXX";
  if (!mkdtemp(tmpl)) return "mkdtemp";
  std::string old = tmpl;
  // The real /dev is bound to a temporary directory before tmpfs covers /dev, so its nodes can
  // still be reached through that directory.
  if (mount("/dev", old.c_str(), nullptr, MS_BIND | MS_REC, nullptr) < 0)
    return std::string("bind /dev: ") + strerror(errno);
  if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") < 0)
    return std::string("tmpfs /dev: ") + strerror(errno);
  for (const char *n : {"null", "zero", "urandom", "random", "full"}) {
    std::string dst = std::string("/dev/") + n;
    // A bind mount needs an existing file as its target, so an empty one is created first. A node
    // that cannot be bound stays an empty file.
    int fd = open(dst.c_str(), O_CREAT | O_WRONLY, 0666);
    if (fd >= 0) close(fd);
    mount((old + "/" + n).c_str(), dst.c_str(), nullptr, MS_BIND, nullptr);
  }
  // Binding /dev/log makes this process the system log, so messages the programs send there arrive
  // on this socket.
  Fd s(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  strcpy(a.sun_path, "/dev/log");
  if (bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) < 0)
    return std::string("bind /dev/log: ") + strerror(errno);
  *logsock = std::move(s);
  return "";
}

// A record is its length as 4 bytes in host order, then its bytes; with_devlog reads records back
// in that form. The results of the writes are not checked.
void put_record(int fd, const std::string &r) {
  uint32_t n = static_cast<uint32_t>(r.size());
  (void)!write(fd, &n, sizeof n);
  (void)!write(fd, r.data(), r.size());
}

}  // namespace

// Runs body in a forked child with a private /dev (see private_dev). If setup fails, returns one
// "SETUP:" record holding the error. Otherwise returns one "BODY:" record with body's result, then
// every datagram that reached /dev/log, each as received.
std::vector<std::string> with_devlog(const std::function<std::string()> &body) {
  int p[2];
  std::vector<std::string> out;
  if (pipe(p) < 0) return out;
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    prctl(PR_SET_CHILD_SUBREAPER, 1);  // daemons started by the body stay ours
    Fd log;
    std::string err = private_dev(&log);
    if (!err.empty()) {
      put_record(p[1], "SETUP:" + err);
      _exit(1);
    }
    std::string result = body();
    put_record(p[1], "BODY:" + result);
    // Collect records until the log has been quiet for half a second.
    char buf[8192];
    for (;;) {
      struct pollfd pf = {log.get(), POLLIN, 0};
      if (poll(&pf, 1, 500) <= 0) break;
      ssize_t n = recv(log.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      put_record(p[1], std::string(buf, static_cast<size_t>(n)));
    }
    _exit(0);
  }
  close(p[1]);
  Fd rd(p[0]);
  // The loop ends when a length cannot be read whole, which is end of file once the child has
  // exited and closed the pipe.
  for (;;) {
    std::string len = read_n(rd.get(), sizeof(uint32_t));
    if (len.size() != sizeof(uint32_t)) break;
    uint32_t n;
    memcpy(&n, len.data(), sizeof n);
    out.push_back(read_n(rd.get(), n));
  }
  // Reaps the child, killing it if it takes more than 5 s.
  reap(pid, 5);
  return out;
}

// Returns the warning a daemon is expected to print when there is no system log, or "" when
// something listens on /dev/log and no warning is due.
std::string nosyslog_warning() {
  Fd s(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  strcpy(a.sun_path, "/dev/log");
  if (connect(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return "";
  return "Warning: No system log at /dev/log: the daemon's messages will be lost. Under a service "
         "manager, run in the foreground with -F to keep them.\n";
}

// Parses a classic syslog datagram: "<PRI>", a 15-character time stamp, a space, then "ident[pid]:
// text". PRI holds facility and severity, so "<30>" gives facility 24 and priority 6. Returns
// false when the shape does not fit; a priority or pid that is not numeric makes std::stoi or
// std::stol throw.
bool parse_record(const std::string &raw, Record *rec) {
  if (raw.size() < 4 || raw[0] != '<') return false;
  size_t gt = raw.find('>');
  if (gt == std::string::npos) return false;
  int pri = std::stoi(raw.substr(1, gt - 1));
  rec->facility = pri & ~7;
  rec->priority = pri & 7;
  // Skip the 15-character time stamp and the space after it.
  size_t p = gt + 1 + 16;
  if (p > raw.size()) return false;
  size_t lb = raw.find('[', p), rb = raw.find("]: ", p);
  if (lb == std::string::npos || rb == std::string::npos || rb < lb) return false;
  rec->ident = raw.substr(p, lb - p);
  rec->pid = std::stol(raw.substr(lb + 1, rb - lb - 1));
  rec->text = raw.substr(rb + 3);
  return true;
}

Target::Target(std::function<void(int)> serve) : serve_(std::move(serve)) {
  listen_ = listen_local(&port_, 512);
  acceptor_ = std::thread([this] {
    while (!stop_) {
      struct pollfd pf = {listen_.get(), POLLIN, 0};
      if (poll(&pf, 1, 50) <= 0) continue;
      int s = accept(listen_.get(), nullptr, nullptr);
      if (s < 0) continue;
      accepted_++;
      set_timeouts(s, 60);
      std::lock_guard<std::mutex> g(m_);
      workers_.emplace_back([this, s] {
        serve_(s);
        close(s);
      });
    }
  });
}

// The acceptor is joined first, so no worker is added while the workers are being joined. Each
// worker ends only when its serve_ returns.
Target::~Target() {
  stop_ = true;
  acceptor_.join();
  std::lock_guard<std::mutex> g(m_);
  for (auto &w : workers_) w.join();
}

// Binds UDP port 53 on a random 127.A.B.C, with A from 100 to 199 and B and C from 1 to 250,
// trying up to 20 addresses so that tests running at the same time rarely collide. If no socket is
// bound, no thread starts and no query is answered.
DnsStub::DnsStub(int answer_ms, std::string ipv4) : answer_ms_(answer_ms), ipv4_(std::move(ipv4)) {
  unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(time(nullptr));
  for (int tries = 0; tries < 20 && !sock_; tries++) {
    seed = seed * 1103515245u + 12345u;
    addr_ = "127." + std::to_string(100 + (seed >> 8) % 100) + "." +
            std::to_string(1 + (seed >> 16) % 250) + "." + std::to_string(1 + (seed >> 24) % 250);
    Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, addr_.c_str(), &a.sin_addr);
    if (bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) sock_ = std::move(s);
  }
  if (sock_) th_ = std::thread([this] { serve(); });
}

DnsStub::~DnsStub() {
  stop_ = true;
  if (th_.joinable()) th_.join();
}

// A prefix for with_files: the resolver sees only this stub, host lookups go to files and then
// DNS, and the empty hosts file leaves every name to DNS.
std::vector<std::string> DnsStub::wrapper(const TempDir &dir) const {
  // The longest wait the system's resolver allows, once: a silent server
  // holds a lookup for 30 s.
  return with_files({{dir.file("resolv.conf", "nameserver " + addr_ + "\noptions timeout:30 attempts:1\n"),
                      "/etc/resolv.conf"},
                     {dir.file("nsswitch.conf", "hosts: files dns\n"), "/etc/nsswitch.conf"},
                     {dir.file("hosts", ""), "/etc/hosts"}});
}

// Replies are queued in due with their send time, so a delay of answer_ms_ does not hold up other
// queries. Each round sends what is due, then waits up to 10 ms for a query.
void DnsStub::serve() {
  struct Due {
    std::chrono::steady_clock::time_point at;
    std::string reply;
    struct sockaddr_storage to;
    socklen_t len;
  };
  std::vector<Due> due;
  while (!stop_) {
    auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < due.size();) {
      if (due[i].at > now) {
        i++;
        continue;
      }
      sendto(sock_.get(), due[i].reply.data(), due[i].reply.size(), 0,
             reinterpret_cast<sockaddr *>(&due[i].to), due[i].len);
      due.erase(due.begin() + static_cast<long>(i));
    }
    struct pollfd pf = {sock_.get(), POLLIN, 0};
    if (poll(&pf, 1, 10) <= 0) continue;
    unsigned char q[512];
    Due d;
    d.len = sizeof d.to;
    ssize_t n = recvfrom(sock_.get(), q, sizeof q, 0, reinterpret_cast<sockaddr *>(&d.to), &d.len);
    // Anything shorter than the 12-byte DNS header is ignored and not counted.
    if (n < 12) continue;
    queries_++;
    if (answer_ms_ < 0) continue;  // counted, never answered
    // The question: its name's labels, then type and class.
    size_t end = 12;
    while (end < static_cast<size_t>(n) && q[end]) end += q[end] + 1u;
    // The loop stops on the zero byte that ends the name, and 5 more bytes pass it, the 2-byte
    // type and the 2-byte class. For the labels "a" and "b", the zero byte is at 16, so end is 21
    // and the type is at 17 and 18. A name that runs past the received bytes is dropped.
    end += 5;
    if (end > static_cast<size_t>(n)) continue;
    // Type 1, a question for an IPv4 address, is the only one answered with data.
    bool a = q[end - 4] == 0 && q[end - 3] == 1;
    bool give = a && !ipv4_.empty();
    // The reply reuses the query's header (its id and question count included) and its question.
    std::string r(reinterpret_cast<char *>(q), end);
    r[2] = static_cast<char>(0x81);                      // a response; recursion wanted
    r[3] = static_cast<char>(ipv4_.empty() ? 0x83 : 0x80);  // recursion on; no such name
    r[6] = 0;
    r[7] = give ? 1 : 0;                                 // answers
    for (int i = 8; i < 12; i++) r[i] = 0;               // no authority, no additional
    if (give) {
      unsigned char rr[16] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      // The address fills the last four bytes of the appended record.
      inet_pton(AF_INET, ipv4_.c_str(), rr + 12);
      r.append(reinterpret_cast<char *>(rr), sizeof rr);
    }
    d.reply = r;
    d.at = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer_ms_);
    due.push_back(d);
  }
}

// Echoes until end of file or an error, then shuts down only the write side, so the peer reads an
// orderly end while Target's worker closes the socket.
void echo(int s) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(s, buf, sizeof buf);
    if (n <= 0) break;
    if (!write_all(s, std::string(buf, static_cast<size_t>(n)))) break;
  }
  shutdown(s, SHUT_WR);
}

namespace {
// Starts a program on port in one of two ways. With self_bind the program binds the port itself
// and the test waits until it listens. Otherwise the test listens and hands the socket over on
// descriptor 3, then waits until the program serves it. Returns false, with the reason printed,
// when the program does not start.
bool start_on(Port &reserved, int port, std::unique_ptr<Proc> &proc, const char *name,
              bool server, bool self_bind, const std::vector<std::string> &flags,
              const std::vector<std::string> &argv) {
  if (reserved.port() != port) reserved = Port(port);  // a port the test chose
  if (self_bind) {
    proc = std::make_unique<Proc>(argv);
    return reserved.bound(*proc, name);
  }
  int fd = reserved.listening(backlog_for(server, flags));
  if (fd < 0) {
    printf("%s not started: could not listen on port %d: %s\n", name, port, strerror(errno));
    return false;
  }
  proc = std::make_unique<Proc>(argv, fd);
  return reserved.served(*proc, name);
}
}  // namespace

// The command is the wrapper, then the server binary, the test's flags, and the key, target and
// port options. backlog_for is always told this is a server.
bool Tunnel::start_server(int target_port, std::vector<std::string> flags,
                          const std::vector<std::string> &wrapper) {
  std::vector<std::string> argv = wrapper;
  argv.push_back(RADIDEZ_BIN);
  argv.insert(argv.end(), flags.begin(), flags.end());
  for (const auto &a : std::vector<std::string>{"-k", keyfile, "-t",
                                                target_host + ":" + std::to_string(target_port), "-p",
                                                std::to_string(sport)})
    argv.push_back(a);
  return start_on(sreserved, sport, server, "radidez", true, self_bind, flags, argv);
}

// A non-empty key is written to a separate file, so the client can run with a key other than the
// server's. server_port 0 means the tunnel's own server port.
bool Tunnel::start_client(std::vector<std::string> flags, std::string key, int server_port,
                          const std::vector<std::string> &wrapper) {
  std::string kf = key.empty() ? keyfile : dir.file("otherkey", key);
  std::vector<std::string> argv = wrapper;
  argv.push_back(TARNEL_BIN);
  argv.insert(argv.end(), flags.begin(), flags.end());
  for (const auto &a : std::vector<std::string>{
           "-k", kf, "-t", "127.0.0.1:" + std::to_string(server_port ? server_port : sport), "-p",
           std::to_string(lport)})
    argv.push_back(a);
  return start_on(lreserved, lport, client, "tarnel", false, self_bind, flags, argv);
}

// A connection to the client's local port, as an application would make it, with 60 s timeouts.
Fd Tunnel::app() {
  Fd s = connect_local(lport);
  if (s) set_timeouts(s.get(), 60);
  return s;
}

// settle gets its default time for the listener to come back to fds descriptors with no children.
// The checks after it report which of these conditions failed, each naming who.
void expect_settled(pid_t listener, int fds, const char *who) {
  EXPECT_TRUE(settle(listener, fds)) << who;
  EXPECT_EQ(children_of(listener).size(), 0u) << who;
  EXPECT_EQ(count_zombies(listener), 0) << who;
  EXPECT_EQ(count_fds(listener), fds) << who;
}

// Each link is proven by one byte sent and echoed back. The first failure stops the loop, so the
// result may hold fewer than n links.
std::vector<Fd> open_links(Tunnel &t, int n) {
  std::vector<Fd> links;
  for (int i = 0; i < n; i++) {
    Fd app = t.app();
    if (!write_all(app.get(), "!") || read_n(app.get(), 1) != "!") break;
    links.push_back(std::move(app));
  }
  return links;
}

// Each link gets its own thread and its own data, bytes + i long with seed 1000 + i, so data
// crossing between links is caught. Writing runs in a second thread while reading goes on, so
// neither side blocks on full buffers. Links are closed as they finish, and the count that came
// back intact is returned.
int echo_through(std::vector<Fd> &links, size_t bytes) {
  std::atomic<int> intact{0};
  std::vector<std::thread> users;
  for (size_t i = 0; i < links.size(); i++) {
    users.emplace_back([&, i] {
      std::string data = pattern(bytes + i, static_cast<unsigned>(1000 + i));
      std::thread up([&] { write_all(links[i].get(), data); });
      std::string back = read_n(links[i].get(), data.size());
      up.join();
      links[i].reset();
      if (back == data) intact++;
    });
  }
  for (auto &u : users) u.join();
  return intact;
}

// Polls every 20 ms until listener has no live children, no zombies and exactly fds descriptors,
// or until secs pass.
bool settle(pid_t listener, int fds, int secs) {
  long end = now_ms() + secs * 1000L;
  for (;;) {
    if (children_of(listener).empty() && count_zombies(listener) == 0 && count_fds(listener) == fds)
      return true;
    if (now_ms() > end) return false;
    usleep(20000);
  }
}

long proc_kib(pid_t pid, const char *file, const char *field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  size_t n = strlen(field);
  while (std::getline(f, line))
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n));
  return -1;
}

// The children of parent that have not ended.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  each_process([&](pid_t pid, const std::string &state, long ppid) {
    if (ppid == parent && state != "Z") out.push_back(pid);
  });
  return out;
}

}  // namespace tk

// The block tests provoke allocation failures on purpose: let the sanitizer's
// allocator return null for them, as malloc does.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace tk {

// Returns what the channel writes to the other end on a fresh link with key: 8 bytes during open,
// then the 22-byte reply and the payload, each sent as a block two bytes longer than its content.
// Returns "" if any step fails.
std::string recorded_link(const std::string &key, const std::string &payload) {
  SocketPair pair;
  Channel ch;
  ch.sock = std::move(pair.a);
  // Any 8 bytes stand for the server's opening.
  if (!write_all(pair.b.get(), pattern(8, 11)) || !ch.open(key) ||
      !ch.send(std::string("Yup, I am still here.\0", 22)) || !ch.send(payload))
    return "";
  return read_n(pair.b.get(), 8 + 2 + 22 + 2 + payload.size());
}

// The first executable found under /usr/sbin or /usr/bin, in that order, or "" if neither has one.
std::string installed(const std::string &name) {
  for (const char *dir : {"/usr/sbin/", "/usr/bin/"}) {
    std::string path = dir + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Returns null when the server is not installed or is not listening within 30 s. In the second
// case p goes out of scope, and its destructor kills the process.
std::unique_ptr<Proc> start_redis(int port) {
  std::string bin = installed("redis-server");
  if (bin.empty()) return nullptr;
  auto p = std::make_unique<Proc>(std::vector<std::string>{
      bin, "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "", "--appendonly",
      "no", "--daemonize", "no", "--logfile", "/dev/null"});
  if (!wait_listening(port, 30)) return nullptr;
  return p;
}

// The config sets up a TCP frontend on fport that shares connections round-robin among servers.
// Each server gets a PROXY protocol v2 header, on health checks too. Checks run every inter_ms; a
// server is marked down after 2 failed checks and up again after 1 good one. Returns null when the
// proxy is not installed or not listening within 30 s.
std::unique_ptr<Proc> start_haproxy(const TempDir &dir, int fport, const std::vector<int> &servers,
                                    int inter_ms) {
  std::string bin = installed("haproxy");
  if (bin.empty()) return nullptr;
  std::string cfg =
      "global\n  maxconn 4096\n"
      "defaults\n  mode tcp\n  timeout connect 2s\n  timeout client 60s\n"
      "  timeout server 60s\n  retries 2\n  option redispatch\n"
      "frontend f\n  bind 127.0.0.1:" + std::to_string(fport) + "\n  default_backend b\n"
      "backend b\n  balance roundrobin\n"
      "  default-server send-proxy-v2 check check-send-proxy inter " +
      std::to_string(inter_ms) + "ms fall 2 rise 1\n";
  for (size_t i = 0; i < servers.size(); i++)
    cfg += "  server s" + std::to_string(i) + " 127.0.0.1:" + std::to_string(servers[i]) + "\n";
  auto p = std::make_unique<Proc>(
      std::vector<std::string>{bin, "-db", "-f", dir.file("haproxy.cfg", cfg)});
  if (!wait_listening(fport, 30)) return nullptr;
  return p;
}


// An echo service on 127.0.0.1 driven by one epoll loop in a thread.
class EpollEcho {
 public:
  // The listening socket is non-blocking, so the accept loop in run() can take every pending
  // connection and stop at EAGAIN.
  EpollEcho() {
    listen_ = tk::listen_local(&port_, 4096);
    fcntl(listen_.get(), F_SETFL, O_NONBLOCK);
    ep_ = tk::Fd(epoll_create1(EPOLL_CLOEXEC));
    add(listen_.get(), EPOLLIN);
    th_ = std::thread([this] { run(); });
  }
  // The thread is joined before the connections are closed, so no descriptor is closed while run()
  // still uses it.
  ~EpollEcho() {
    stop_ = true;
    th_.join();
    for (auto &c : conns_)
      if (c.fd >= 0) close(c.fd);
  }
  int port() const { return port_; }

 private:
  // conns_ is indexed by descriptor number, and fd -1 marks a free slot.
  struct Conn {
    int fd = -1;
    std::string pending;  // read but not yet written back
  };
  void add(int fd, uint32_t ev) {
    struct epoll_event e{};
    e.events = ev;
    e.data.fd = fd;
    epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &e);
  }
  void mod(int fd, uint32_t ev) {
    struct epoll_event e{};
    e.events = ev;
    e.data.fd = fd;
    epoll_ctl(ep_.get(), EPOLL_CTL_MOD, fd, &e);
  }
  // Waits at most 100 ms per round, so stop_ is seen. epoll is level-triggered. A connection with
  // unsent bytes is watched only for writing and is not read until they are sent, so a client that
  // stops reading also stops being read.
  void run() {
    std::vector<struct epoll_event> evs(512);
    char buf[65536];
    while (!stop_) {
      int n = epoll_wait(ep_.get(), evs.data(), static_cast<int>(evs.size()), 100);
      for (int i = 0; i < n; i++) {
        int fd = evs[i].data.fd;
        if (fd == listen_.get()) {
          for (int s; (s = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            // Closed descriptor numbers are reused, so the table grows only to the highest number
            // seen.
            if (static_cast<size_t>(s) >= conns_.size()) conns_.resize(static_cast<size_t>(s) + 1);
            conns_[static_cast<size_t>(s)] = Conn{s, {}};
            add(s, EPOLLIN);
          }
          continue;
        }
        Conn &c = conns_[static_cast<size_t>(fd)];
        bool gone = false;
        // Bytes left over from an earlier partial send go out first, which keeps the echo in
        // order.
        if (!c.pending.empty()) {
          ssize_t w = send(fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
          if (w > 0) c.pending.erase(0, static_cast<size_t>(w));
          if (w < 0 && errno != EAGAIN) gone = true;
        }
        // EPOLLHUP and EPOLLERR also lead to a read, which then reports end of file or the error
        // and ends the connection.
        if (!gone && c.pending.empty() && (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
          ssize_t r = read(fd, buf, sizeof buf);
          if (r == 0 || (r < 0 && errno != EAGAIN)) {
            gone = true;
          } else if (r > 0) {
            // A partial send or EAGAIN keeps the rest in pending. With r = 100 and w = 60, bytes
            // 60 to 99 wait for EPOLLOUT.
            ssize_t w = send(fd, buf, static_cast<size_t>(r), MSG_NOSIGNAL);
            if (w < 0 && errno != EAGAIN) gone = true;
            else c.pending.assign(buf + std::max<ssize_t>(w, 0), static_cast<size_t>(r - std::max<ssize_t>(w, 0)));
          }
        }
        if (gone) {
          close(fd);
          c = Conn{};
          continue;
        }
        // The socket goes back to being watched for reading once everything is sent; otherwise it
        // waits until the socket can take more.
        mod(fd, c.pending.empty() ? EPOLLIN : EPOLLOUT);
      }
    }
  }
  tk::Fd listen_, ep_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<Conn> conns_;
  std::thread th_;
};

// Runs an EpollEcho in a forked child and returns its port, read from a pipe, or 0 on failure.
// *pid is the child, which pauses until it is killed.
int echo_process(pid_t *pid) {
  int p[2];
  if (pipe(p) < 0) return 0;
  *pid = fork();
  if (*pid == 0) {
    close(p[0]);
    EpollEcho echo;
    int port = echo.port();
    if (write(p[1], &port, sizeof port) != sizeof port) _exit(1);
    close(p[1]);
    for (;;) pause();  // until the parent kills it
  }
  close(p[1]);
  int port = 0;
  if (read(p[0], &port, sizeof port) != sizeof port) port = 0;
  close(p[0]);
  return port;
}

}  // namespace tk
