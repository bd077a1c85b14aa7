// SPDX-License-Identifier: BSD-2-Clause
// Start-up helpers and the listener: system log and signal handlers, daemon
// mode, the listening socket, and the accept loop that hands each
// connection to the program's link function.
#include "startup.h"
#include "sockio.h"
#include "channel.h"
#include "log.h"
#include "noise.h"
#include "notify.h"
#include "relay.h"
#include "settings.h"

#include <cerrno>
#include <openssl/crypto.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

int mainsock = 0;
int mainsockno = 0;
volatile sig_atomic_t C_children = 0;
void (*C_onterm)(void) = nullptr;

namespace {

int readyfd = -1;  // daemon child: write end of the pipe its parent waits on

// Decimal text of a non-negative number, for handlers (no stdio there).
char *itoa_safe(long v, char *end) {
  *--end = 0;
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return end;
}

void sig_child(int) {
  int saved = errno;
  pid_t pid;
  while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0) {
    if (C_children > 0) C_children = C_children - 1;
    if (VERBOSE) {
      char num[24];
      char text[64] = "A child, ";
      strcat(text, itoa_safe(pid, num + sizeof num));
      strcat(text, ",  terminated.\n");
      C_siglog(LOG_INFO, text);
    }
  }
  errno = saved;
}

void sig_term(int) {
  C_notifystopping();
  if (VERBOSE) C_siglog(LOG_INFO, "SIGTERM or SIGINT\n");
  close(mainsockno);
  // A link cut short by the signal reaches its peers as a reset, never as
  // a complete stream.
  resetchildsocks();
  if (C_onterm) C_onterm();
  _exit(1);
}

int bindsignal(int sig, void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return sigaction(sig, &sa, nullptr);
}

int serve(const C_service *svc, int newsock) {
  close(mainsock);
  mainsock = 0;
  mainsockno = 0;
  return svc->link(newsock);
}

}  // namespace

int MainSock(int port, int lookup) {
  pDebug("mainsock(): start...");
  struct sockaddr_storage addr;
  socklen_t addrlen;
  memset(&addr, 0, sizeof addr);
  if (lname) {
    // -l: the first address the name gives, an IPv4 one before any IPv6 one.
    int found = 0;
    C_addr *addrs = C_resolve(lname, port, &found);
    if (!found) {
      pError("Couldn't resolve listen address '%s'.", lname);
      return 0;
    }
    memcpy(&addr, &addrs[0].ss, addrs[0].len);
    addrlen = addrs[0].len;
    free(addrs);
    char text[NI_MAXHOST] = "?";
    getnameinfo(reinterpret_cast<struct sockaddr *>(&addr), addrlen, text, sizeof text, nullptr,
                0, NI_NUMERICHOST);
    pDebug("Listen address: %s (%s)", lname, text);
    pDebug("Address type: %d", addr.ss_family);
  } else {
    if (lookup) {
      char name[1025];
      struct hostent *he = nullptr;
      // A failed query counts as a failed lookup; the name is always terminated.
      if (gethostname(name, 1024) == 0) {
        name[1024] = 0;
        he = gethostbyname(name);
      }
      if (!he) {
        pError("Couldn't read host information.\n");
        return 0;
      }
      pDebug("Hostname: %s", he->h_name);
      pDebug("Length of addresses: %d", he->h_length);
      pDebug("Address type: %d", he->h_addrtype);
    }
    // The wildcard address itself needs no name (the server does without
    // the lookup, so that a host whose own name does not resolve serves).
    struct sockaddr_in *in = reinterpret_cast<struct sockaddr_in *>(&addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    addrlen = sizeof *in;
  }

  pMessage("Opening main socket...");
  // Without -l the socket is IPv4, as it always was. An IPv6 socket keeps
  // the system's dual-stack setting: "-l ::" then takes IPv4 peers as well,
  // seen as ::ffff:a.b.c.d.
  int family = lname ? addr.ss_family : AF_INET;
  int sock = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    pError("Couldn't create socket.");
    return 0;
  }
  // Lets a restarted listener bind again while old links sit in TIME_WAIT;
  // a port that another socket listens on still fails.
  int one = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  pMessage("Binding main sock...");
  if (bind(sock, reinterpret_cast<struct sockaddr *>(&addr), addrlen) < 0) {
    pError("Couldn't bind(2) to main socket, %s", strerror(errno));
    close(sock);
    return 0;
  }
  return sock;
}

namespace {

constexpr int LISTEN_FDS_START = 3;  // the manager's first descriptor

// A whole positive decimal number from an environment variable, else 0.
long envnumber(const char *name) {
  const char *text = getenv(name);
  if (!text || !*text) return 0;
  char *end = nullptr;
  errno = 0;
  long n = strtol(text, &end, 10);
  return errno || *end || n < 0 ? 0 : n;
}

// The address a socket is bound to, as "addr port N", for the log.
void sockname(int fd, char *text, size_t size) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  char host[NI_MAXHOST] = "?", serv[NI_MAXSERV] = "?";
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) == 0)
    getnameinfo(reinterpret_cast<struct sockaddr *>(&ss), len, host, sizeof host, serv,
                sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV);
  snprintf(text, size, "%s port %s", host, serv);
}

}  // namespace

int C_passedsockets(void) {
  long pid = envnumber("LISTEN_PID");
  long fds = envnumber("LISTEN_FDS");
  if (pid != static_cast<long>(getpid()) || fds < 1 || fds > 65536) return 0;
  return static_cast<int>(fds);
}

int C_takesocket(void) {
  int n = C_passedsockets();
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (n == 0) return 0;
  int fd = LISTEN_FDS_START;
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  struct sockaddr_storage ss;
  socklen_t sslen = sizeof ss;
  bool usable = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM &&
                (len = sizeof listening,
                 getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0) &&
                listening &&
                getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &sslen) == 0 &&
                (ss.ss_family == AF_INET || ss.ss_family == AF_INET6);
  if (!usable) {
    pError("The socket passed by the service manager (descriptor %d) is not a listening TCP "
           "socket.",
           fd);
    return -1;
  }
  // Served children and the daemon's parent never pass it on.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (n > 1) {
    pWarn("The service manager passed %d sockets; only the first (descriptor %d) is served.", n,
          fd);
    for (int extra = fd + 1; extra < fd + n; extra++) close(extra);
  }
  return fd;
}

void Cinit(const char *prname) {
  openlog(prname, LOG_PID, LOG_LOCAL0);
  C_opensiglog(prname);
  pMessage("Starting %s", prname);
  pDebug("Setting up signals.");
  if (bindsignal(SIGCHLD, sig_child) < 0) pWarn("Couldn't bind SIGCHLD to function :P...\n");
  if (bindsignal(SIGTERM, sig_term) < 0) pWarn("Couldn't bind SIGTERM to function :P...\n");
  if (bindsignal(SIGINT, sig_term) < 0) pWarn("Couldn't bind SIGINT to function :P...\n");
}

namespace {

// True when a datagram socket can be connected to /dev/log, as syslog(3)
// does to deliver its records.
bool syslog_reachable(void) {
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  strcpy(a.sun_path, "/dev/log");
  bool ok = connect(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// The parent's side of the readiness pipe: the daemon child writes "R\n"
// once it listens, and before that one "E<text>\n" line per error message.
// Returns the status the parent ends with; on failure it prints one line
// with the child's reasons.
int await_daemon(int fd) {
  char buf[2048];
  size_t n = 0;
  for (;;) {
    if (n == sizeof buf) n = 0;  // more than fits: keep the latest lines
    ssize_t r = read(fd, buf + n, sizeof buf - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<size_t>(r);
    for (size_t i = 0; i < n; i++)
      if (buf[i] == 'R' && (i == 0 || buf[i - 1] == '\n') && i + 1 < n && buf[i + 1] == '\n')
        return 0;
  }
  char reasons[sizeof buf] = "";
  size_t used = 0, start = 0;
  for (size_t i = 0; i < n; i++) {
    if (buf[i] != '\n') continue;
    size_t from = start + 1, to = i;
    while (to > from && buf[to - 1] == ' ') to--;
    if (buf[start] == 'E' && to > from) {
      if (used) used += static_cast<size_t>(snprintf(reasons + used, sizeof reasons - used, "; "));
      if (used < sizeof reasons)
        used += static_cast<size_t>(snprintf(reasons + used, sizeof reasons - used, "%.*s",
                                             static_cast<int>(to - from), buf + from));
      if (used >= sizeof reasons) used = sizeof reasons - 1;
    }
    start = i + 1;
  }
  if (!used)
    pError("The daemon did not start.");
  else
    pError("The daemon did not start: %s", reasons);
  return 1;
}

}  // namespace

int Cdaemonize(void) {
  if (nodaemon) {
    pMessage("Not going into daemon mode");
    return 1;
  }
  // The daemon writes only to the system log: where nothing takes it (a
  // container, a minimal system), the user is told now, while there is
  // still a console.
  if (!syslog_reachable())
    pWarn("No system log at /dev/log: the daemon's messages will be lost. Under a service "
          "manager, run in the foreground with -F to keep them.");
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) < 0) ready[0] = ready[1] = -1;
  // The parent only waits for the child's word: SIGCHLD stays held there,
  // so that the child's end is never reported by the handler on the
  // caller's terminal.
  sigset_t chld, old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &old);
  pid_t pid = fork();
  if (pid > 0) {
    if (ready[1] >= 0) close(ready[1]);
    // Without a pipe there is no word to wait for: the child is taken as
    // started.
    exit(ready[0] >= 0 ? await_daemon(ready[0]) : 0);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    pError("Cdaemonize(): Couldn't fork to become a daemon: %s", strerror(errno));
    if (ready[0] >= 0) {
      close(ready[0]);
      close(ready[1]);
    }
    return 0;
  }
  if (ready[0] >= 0) close(ready[0]);
  readyfd = ready[1];
  C_errorsink(readyfd);
  daemonized = 1;
  // A session of its own: the daemon outlives the session that started it
  // and no longer gets the signals of the caller's terminal.
  setsid();
  // The daemon lets go of the caller's terminal or pipe, so that a command
  // substitution or a remote shell that started it returns.
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (int fd = 0; fd <= 2; fd++) dup2(null, fd);
    if (null > 2) close(null);
  }
  return 1;
}

void Cdaemonready(void) {
  if (readyfd < 0) return;
  C_errorsink(-1);
  (void)!write(readyfd, "R\n", 2);
  close(readyfd);
  readyfd = -1;
}

namespace {

int sparefd = -1;  // held in reserve for refusing a connection at EMFILE

// With no descriptor left, a connection waiting in the queue can be
// neither served nor refused, and accept fails for it again and again. The
// spare descriptor is let go for a moment to take that connection and close
// it, so that its client learns at once. True when one was taken.
bool refuse_one(void) {
  // Only for a connection that is there: the listening socket blocks.
  struct pollfd waiting = {mainsock, POLLIN, 0};
  if (sparefd < 0 || poll(&waiting, 1, 0) != 1) return false;
  close(sparefd);
  sparefd = -1;
  int s = accept4(mainsock, nullptr, nullptr, SOCK_CLOEXEC);
  if (s >= 0) close(s);
  sparefd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return s >= 0;
}

// A run of identical accept failures is reported once when it starts and
// once when it ends, with the number of connections it cost; meanwhile the
// loop backs off.
struct FailureRun {
  int err = 0;             // 0: no run
  unsigned long lost = 0;  // connections refused or lost in the run
  int pause_ms = 10;
};

void end_run(FailureRun *run) {
  if (run->err)
    pWarn("accept(2) works again after %lu failed connections (%s).", run->lost,
          strerror(run->err));
  *run = FailureRun{};
}

// Waits `ms` with the signal mask `mask`, or less when a connection
// arrives that the spare descriptor can refuse (with no descriptor left,
// accept fails at once whether or not a connection waits).
void back_off(int ms, bool refusable, const sigset_t *mask) {
  struct pollfd waiting = {mainsock, POLLIN, 0};
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  ppoll(&waiting, refusable && sparefd >= 0 ? 1 : 0, &pause, mask);
}

}  // namespace

int C_startlistener(const C_service *svc) {
  Cinit(svc->name);
  // Taken before the fork of -f: LISTEN_PID names the process started.
  int passed = C_takesocket();
  if (passed < 0) return -1;
  Cdaemonize();
  if (passed > 0) {
    // The manager's socket already listens, with the manager's backlog; -l
    // and -p are not used.
    mainsock = passed;
    char where[NI_MAXHOST + NI_MAXSERV + 8];
    sockname(mainsock, where, sizeof where);
    pMessage("Listening on the socket from the service manager: %s", where);
  } else {
    pMessage("Making socket for port %d", MainPortNo);
    mainsock = MainSock(MainPortNo, !svc->nohostlookup);
    if (mainsock <= 0) {
      pError("main(): Couldn't make main socket.");
      return -1;
    }
  }
  mainsockno = mainsock;
  C_prepkey(key);
  if (!nofork) C_noisewarm();
  // One connection at a time needs no queue; a forking listener takes
  // bursts of connections opened in the same instant.
  if (!passed) listen(mainsock, nofork ? 1 : svc->backlog);
  if (!nofork) sparefd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  C_notifyready();
  Cdaemonready();
  return mainsock;
}

int Cserve(const C_service *svc) {
  if (C_startlistener(svc) < 0) return 1;

  // SIGTERM and SIGINT end the listener only while it waits for a
  // connection: one it has accepted is always handed to its child first.
  // Under a service manager's restart nothing is lost then: what is not
  // accepted stays queued on the manager's socket for the next start.
  // The socket does not block, so that a connection another process took
  // meanwhile cannot hold the listener in accept with the signals held.
  sigset_t waiting, held, chld;
  sigprocmask(SIG_SETMASK, nullptr, &waiting);
  sigdelset(&waiting, SIGTERM);
  sigdelset(&waiting, SIGINT);
  held = waiting;
  sigaddset(&held, SIGTERM);
  sigaddset(&held, SIGINT);
  chld = held;
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_SETMASK, &held, nullptr);
  int flags = fcntl(mainsock, F_GETFL);
  if (flags >= 0) fcntl(mainsock, F_SETFL, flags | O_NONBLOCK);
  FailureRun run;
  for (;;) {
    struct pollfd ready = {mainsock, POLLIN, 0};
    if (ppoll(&ready, 1, nullptr, &waiting) < 0 && errno != EINTR) {
      pError("Error accept(2)ing connection: %s", strerror(errno));
      return 1;
    }
    int newsock = accept4(mainsock, nullptr, nullptr, SOCK_CLOEXEC);
    if (newsock < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
      if (nofork || !C_accepttransient(err)) {
        pError("Error accept(2)ing connection: %s", strerror(err));
        return 1;
      }
      if (err != run.err) {
        end_run(&run);
        pError("Error accept(2)ing connection: %s", strerror(err));
        run.err = err;
      }
      bool nofiles = err == EMFILE || err == ENFILE;
      if (nofiles && refuse_one()) {
        run.lost++;
        continue;
      }
      if (!nofiles) run.lost++;  // the failed accept took its connection
      back_off(run.pause_ms, nofiles, &waiting);
      run.pause_ms = run.pause_ms < 500 ? run.pause_ms * 2 : 1000;
      continue;
    }
    end_run(&run);
    if (svc->admit && !svc->admit(newsock)) continue;
    if (nofork) {
      pMessage("Not forking.");
      sigprocmask(SIG_SETMASK, &waiting, nullptr);
      return serve(svc, newsock);
    }
    if (svc->maxconn > 0 && C_children >= svc->maxconn) {
      pWarn("Already serving %d connections; dropping a new one.", svc->maxconn);
      close(newsock);
      continue;
    }
    // SIGCHLD is held while the child is counted, so that the handler's
    // decrement cannot interleave with the increment.
    sigprocmask(SIG_SETMASK, &chld, nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      sigprocmask(SIG_SETMASK, &waiting, nullptr);
      if (sparefd >= 0) close(sparefd);
      sparefd = -1;
      return serve(svc, newsock);
    }
    int err = errno;
    if (pid > 0) C_children = C_children + 1;
    sigprocmask(SIG_SETMASK, &held, nullptr);
    if (pid < 0) pError("Couldn't fork to serve a connection: %s", strerror(err));
    close(newsock);
  }
}

void C_prepare(void) {
  // Before any other use of OpenSSL: no clean-up of its tables at exit. A
  // tarnel serving child is a short-lived process a link, and the system
  // takes its memory back at once, where that clean-up costs about a
  // millisecond of CPU a link.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  // A write to a peer that has gone is a failed write, never the end of the
  // process.
  signal(SIGPIPE, SIG_IGN);
  // Descriptors 0 to 2 are never handed to a socket: 0 means "no
  // descriptor" here, and console lines go to 1.
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      int null = open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) {
        dup2(null, fd);
        close(null);
      }
    }
  }
  // Lines leave at once even into a pipe or a journal, and a forked child
  // never inherits a half-full buffer to write a second time.
  setvbuf(stdout, nullptr, _IOLBF, 0);
}
