// SPDX-License-Identifier: BSD-2-Clause
// Plain socket I/O: exact reads and writes, one-read block input, CRLF text
// lines, outgoing connections with a time-out, and the closing of a link.
#include "sockio.h"
#include "log.h"
#include "timelimits.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <netdb.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

volatile sig_atomic_t timedout = 0;

constexpr unsigned int SOCKGET_MAX = 1024;

bool C_readexact(int sock, void *buf, size_t len) {
  size_t count = 0;
  while (count < len) {
    errno = 0;  // so that end of stream reports "Success", not a stale error
    ssize_t r = read(sock, static_cast<char *>(buf) + count, len - count);
    if (r <= 0) return false;
    count += static_cast<size_t>(r);
  }
  return true;
}

int nread(int sock, void *buf, unsigned int len) {
  if (C_readexact(sock, buf, len)) return 1;
  pError("nread(): Error reading from socket, 0 data read from socket.");
  pError("   error: %s", strerror(errno));
  return 0;
}

int nwrite(int sock, const void *buf, unsigned int len) {
  unsigned int count = 0;
  while (count < len) {
    ssize_t r = send(sock, static_cast<const char *>(buf) + count, len - count, 0);
    // A descriptor that is not a socket takes a plain write.
    if (r < 0 && errno == ENOTSOCK) r = write(sock, static_cast<const char *>(buf) + count, len - count);
    if (r <= 0) {
      pError("nwrite(): Error writing to socket.");
      return 0;
    }
    count += static_cast<unsigned int>(r);
  }
  return 1;
}

int sockput(int sock, const void *data, int len) {
  return nwrite(sock, data, static_cast<unsigned int>(len));
}

int sockget(int sock, C_block *block) {
  if (block->data || block->length) {
    pError("blockget(): block doesn't appear to be empty, block->data = %" PRIuPTR
           ", block->length = %d",
           reinterpret_cast<uintptr_t>(block->data), block->length);
    return 2;
  }
  char buf[SOCKGET_MAX];
  ssize_t r = read(sock, buf, sizeof buf);
  if (r == 0) return 1;
  if (r < 0 || !C_newblock(block, static_cast<unsigned long>(r))) return 2;
  memcpy(block->data, buf, static_cast<size_t>(r));
  return 0;
}

int strtosock(int sock, const char *str) {
  size_t n = strlen(str);
  char *line = static_cast<char *>(malloc(n + 3));
  if (!line) return 0;
  memcpy(line, str, n);
  line[n] = '\r';
  line[n + 1] = '\n';
  line[n + 2] = 0;
  int ok = nwrite(sock, line, static_cast<unsigned int>(n + 2));
  free(line);
  return ok;
}

int strfrsock(int sock, char *buf, int maxlen) {
  if (maxlen < 1) return 0;
  int count = 0;
  for (;;) {
    if (count >= 2 && buf[count - 2] == '\r' && buf[count - 1] == '\n') {
      buf[count] = 0;
      return 1;
    }
    if (count == maxlen - 1) {
      pDebug("strfrsock(): ran out of space before finding a CRLF.");
      return 0;
    }
    if (read(sock, buf + count, 1) <= 0) return 0;
    count++;
  }
}

void timeout(int) { timedout = timedout + 1; }

void C_alarm(unsigned int seconds) {
  // Without SA_RESTART, so that the alarm cuts a waiting call short.
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = timeout;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
  timedout = 0;
  alarm(seconds);
}

C_addr *C_resolve(const char *name, int port, int *count) {
  *count = 0;
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return nullptr;
  int n = 0;
  for (const struct addrinfo *ai = found; ai; ai = ai->ai_next) n++;
  auto *out = static_cast<C_addr *>(calloc(static_cast<size_t>(n), sizeof(C_addr)));
  const uint16_t nport = htons(static_cast<uint16_t>(port));
  for (int family : {AF_INET, AF_INET6}) {
    for (const struct addrinfo *ai = found; out && ai; ai = ai->ai_next) {
      if (ai->ai_family != family || ai->ai_addrlen > sizeof(struct sockaddr_storage)) continue;
      C_addr &a = out[(*count)++];
      memcpy(&a.ss, ai->ai_addr, ai->ai_addrlen);
      a.len = ai->ai_addrlen;
      if (family == AF_INET)
        reinterpret_cast<struct sockaddr_in *>(&a.ss)->sin_port = nport;
      else
        reinterpret_cast<struct sockaddr_in6 *>(&a.ss)->sin6_port = nport;
    }
  }
  freeaddrinfo(found);
  if (*count == 0) {
    free(out);
    out = nullptr;
  }
  return out;
}

int makesockto(const char *remotename, int port) {
  int candidates = 0;
  C_addr *addrs = C_resolve(remotename, port, &candidates);
  if (!candidates) {
    pError("Couldn't resolve remote host name.\n");
    return 0;
  }

  // Every IPv4 address in the resolver's order, then every IPv6 one, all
  // within one alarm: the time limit covers the whole attempt, and an
  // interrupted connect ends it.
  int sock = -1, tried = 0, firsterr = 0;
  C_alarm(C_limit.connect_s);
  for (int i = 0; i < candidates && sock < 0 && !timedout; i++) {
    const C_addr &a = addrs[i];
    int s = socket(a.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int err = errno;
    if (s >= 0) {
      if (connect(s, reinterpret_cast<const struct sockaddr *>(&a.ss), a.len) == 0) {
        sock = s;
        break;
      }
      err = errno;
      if (!tried++) firsterr = err;
      close(s);
    }
    if (i + 1 < candidates && !timedout) {
      char text[NI_MAXHOST] = "?";
      getnameinfo(reinterpret_cast<const struct sockaddr *>(&a.ss), a.len, text, sizeof text,
                  nullptr, 0, NI_NUMERICHOST);
      pDebug("makesockto(): %s: %s; trying the next address.", text, strerror(err));
    }
  }
  alarm(0);  // never let the alarm cut a later read of the link short
  free(addrs);
  if (sock >= 0) return sock;
  if (!tried) {
    pError("Couldn't create socket.\n");
    return 0;
  }
  // The first address's failure, as with a single address; the time limit
  // when that is what ended the attempt.
  pError("makesockto(): Couldn't connect make connection: %s",
         strerror(timedout ? EINTR : firsterr));
  return 0;
}

void C_nodelay(int sock) {
  int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void C_sendlowat(int sock, bool on) {
  int lowat = on ? C_NOTSENT_LOWAT : 0;  // 0: the system's default, no limit of its own
  setsockopt(sock, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
}

void C_keepalive(int sock) {
  int one = 1, idle = C_limit.keepidle_s, interval = C_limit.keepintvl_s, count = C_limit.keepcnt;
  setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

int C_unacked(int sock) {
  int n = 0;
  return ioctl(sock, SIOCOUTQ, &n) == 0 && n > 0 ? n : 0;
}

bool C_peerclosed(int sock) {
  char b;
  ssize_t n;
  do {
    n = recv(sock, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

long C_nowms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

bool C_accepttransient(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM ||
         err == ECONNABORTED || err == EPROTO || err == EPERM;
}

void C_abortclose(int fd) {
  if (fd <= 0) return;
  struct linger now = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

void C_orderlyclose(int fd) {
  if (fd <= 0) return;
  struct linger off = {0, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
}

void C_resetclose(int fd) {
  if (fd <= 0) return;
  struct linger now = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  close(fd);
}

namespace {

// Closes a drained socket the way its drain says.
void drain_close(C_drain *d) {
  if (d->reset)
    C_resetclose(d->fd);
  else
    close(d->fd);
  d->fd = -1;
}

// The drain of up to two sockets, in order (shut down and closed) or for an
// abort (reset at the end).
void drain_both(int sock_a, int sock_b, long limit_ms, bool reset) {
  C_drain w[2];
  int n = 0;
  long start = C_nowms();
  for (int s : {sock_a, sock_b})
    if (s > 0 && C_drainstart(&w[n], s, start, reset)) n++;

  // Acknowledgements raise no event of their own: the queues are looked at
  // again after a short pause, growing while nothing changes.
  char sink[4096];
  int pause_ms = 1;
  while (n > 0) {
    struct pollfd p[2];
    for (int i = 0; i < n; i++) p[i] = {w[i].fd, static_cast<short>(w[i].eof ? 0 : POLLIN), 0};
    if (poll(p, static_cast<nfds_t>(n), pause_ms) < 0 && errno != EINTR) break;
    pause_ms = pause_ms < 64 ? pause_ms * 2 : 100;
    long now = C_nowms();
    for (int i = 0; i < n; i++) {
      if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) C_drainread(&w[i], sink, sizeof sink);
      if (w[i].fd >= 0 && C_draincheck(&w[i], now, limit_ms) == 1) pause_ms = 1;
    }
    int kept = 0;
    for (int i = 0; i < n; i++)
      if (w[i].fd >= 0) w[kept++] = w[i];
    n = kept;
  }
  for (int i = 0; i < n; i++) drain_close(&w[i]);
}

}  // namespace

int C_drainstart(C_drain *d, int fd, long now, bool reset) {
  *d = {fd, 0, now, false, reset};
  if (!reset) C_orderlyclose(fd);
  // A socket that cannot be shut down (not connected, already reset) has
  // nothing left to deliver, nor has one whose data is all acknowledged:
  // both close at once.
  int queued = !reset && shutdown(fd, SHUT_WR) < 0 ? 0 : C_unacked(fd);
  if (queued == 0) {
    drain_close(d);
    return 0;
  }
  d->queued = queued;
  return 1;
}

int C_draincheck(C_drain *d, long now, long limit_ms) {
  int queued = C_unacked(d->fd);
  bool progress = queued < d->queued;
  if (progress) d->progress = now;
  d->queued = queued;
  if (queued == 0 || now - d->progress >= limit_ms) {
    drain_close(d);
    return -1;
  }
  return progress ? 1 : 0;
}

int C_drainread(C_drain *d, void *buf, size_t size) {
  ssize_t got = read(d->fd, buf, size);
  if (got > 0) return 2;
  if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  if (got == 0) {
    d->eof = true;
    return 1;
  }
  // A reset or another failure: nothing more can be delivered.
  drain_close(d);
  return -1;
}

void C_lingerclose(int sock_a, int sock_b, int seconds) {
  drain_both(sock_a, sock_b, seconds * 1000L, false);
}

void C_lingerreset(int sock_a, int sock_b, long limit_ms) {
  drain_both(sock_a, sock_b, limit_ms, true);
}
