// SPDX-License-Identifier: BSD-2-Clause
// radidez's event loops: every worker thread waits on one epoll set that
// holds the shared listening socket (EPOLLEXCLUSIVE, so a new connection
// wakes one worker) and the sockets of the links it accepted. Each link is a
// small state machine:
//
//   opening + handshake -> target connect -> relay -> drain -> closed
//                       \-> marker to the client (target failed) -> drain
//
// Every socket is non-blocking; every time limit is a deadline in the
// worker's min-heap of links, so nothing waits on an alarm.
//
// Workers are threads of one process: the -m cap and the once-a-second
// refusal lines are process-wide figures, and everything else a link reads
// (the settings, the key) is fixed before the first worker starts.
#include "common.h"
#include "frames.h"
#include "radidez.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr long HANDSHAKE_MS = HANDSHAKE_SECONDS * 1000L;
constexpr long CONNECT_MS = 10 * 1000L;
constexpr long LINGER_MS = 60 * 1000L;  // a drain gives up after this without progress
constexpr size_t HELLO_LEN = 17;        // CHANDSHAKE1 with its 0 byte
constexpr size_t ANSWER_LEN = 22;       // CHANDSHAKE2 with its 0 byte
constexpr int ACCEPT_BATCH = 64;        // accepts per wake-up, so links are not starved
constexpr int MAX_EVENTS = 256;

enum Phase {
  OPENING,     // reading the client's 8 opening bytes
  HEAD,        // reading the length of its handshake frame
  PAYLOAD,     // reading the handshake frame's payload
  CONNECTING,  // connecting to the target
  RELAYING,    // the relay runs
  MARKER,      // the target failed: the end-of-link marker goes to the client
  DRAINING,    // shut down, waiting for the peers to acknowledge
  DEAD,        // closed; freed once the current batch of events is done
};

using Addr = C_addr;

using Draining = C_drain;

struct Link {
  Phase phase;
  int csock, tsock;      // client and target sockets, -1 when none
  uint32_t cev, tev;     // events registered in epoll for each (0: not registered)
  bool creg, treg;
  long deadline;
  int heapidx;           // place in the worker's timer heap, -1 when not there
  Link *prev, *next;     // the worker's list of links in the handshake, oldest first
  bool pending;
  bool counted;          // holds one of the -m slots
  bool relayed;          // `relay` is set up and holds its buffers
  C_cryptosocket cs;
  C_relay relay;
  unsigned char out[32];  // the opening and CHANDSHAKE1, or the marker
  unsigned outoff, outlen;
  unsigned char in[8];    // the client's opening bytes, then its frame length
  unsigned got;
  size_t plen, pgot;      // the handshake payload's length, and bytes read of it
  unsigned char answer[ANSWER_LEN];
  Addr *addrs;            // the target's addresses still to try
  int naddrs, nextaddr, lasterr;
  Draining d[2];          // client, target
  int pause_ms;
  char peer[INET6_ADDRSTRLEN];
};

// Once-a-second logging of refusals: the first one of a quiet second is
// logged at once, later ones are counted and told in one line.
struct Limiter {
  pthread_mutex_t m;
  long last;
  unsigned long held;
};

Limiter cap_log = {PTHREAD_MUTEX_INITIALIZER, -1000000, 0};
Limiter pending_log = {PTHREAD_MUTEX_INITIALIZER, -1000000, 0};
std::atomic<int> established{0};  // links that passed the handshake, all workers
int cap_total = 0;                // -m
int pending_total = 0;            // handshake cap of all workers together

void say_cap(unsigned long n) {
  if (n == 1)
    pWarn("Already serving %d connections; dropping a new one.", cap_total);
  else
    pWarn("Already serving %d connections; dropped %lu new ones.", cap_total, n);
}

void say_pending(unsigned long n) {
  if (n == 1)
    pWarn("%d connections in the handshake; dropped the oldest.", pending_total);
  else
    pWarn("%d connections in the handshake; dropped the oldest %lu.", pending_total, n);
}

void note(Limiter *l, long now, void (*say)(unsigned long)) {
  pthread_mutex_lock(&l->m);
  if (now - l->last >= 1000) {
    unsigned long n = l->held + 1;
    l->held = 0;
    l->last = now;
    pthread_mutex_unlock(&l->m);
    say(n);
    return;
  }
  l->held++;
  pthread_mutex_unlock(&l->m);
}

// Tells the refusals held back once their second is over.
void flush(Limiter *l, long now, void (*say)(unsigned long)) {
  pthread_mutex_lock(&l->m);
  unsigned long n = 0;
  if (l->held && now - l->last >= 1000) {
    n = l->held;
    l->held = 0;
    l->last = now;
  }
  pthread_mutex_unlock(&l->m);
  if (n) say(n);
}

bool held(Limiter *l) {
  pthread_mutex_lock(&l->m);
  bool h = l->held != 0;
  pthread_mutex_unlock(&l->m);
  return h;
}

struct Worker {
  int ep;
  int lsock;
  bool listening;     // the listener is in the epoll set
  long relisten_at;   // when a paused listener comes back
  int pause_ms;       // the next pause after an accept failure
  int fail_err;       // the accept failure being repeated, and how often
  unsigned long fail_count;
  int spare;          // held in reserve for refusing a connection at EMFILE
  int pending_cap;
  BF_KEY sched;
  Link **heap;
  int heapn, heapcap;
  Link *phead, *ptail;
  int npending;
  Link *dead;         // closed links, freed after the batch (chained by next)
  long nlinks;        // links allocated
  long freed;         // links freed since the last trim
  long busy_at;       // when it last had links
  unsigned char scratch[64 * 1024];
};

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// ---- the timer heap: links ordered by deadline ----

bool earlier(const Worker *w, int a, int b) { return w->heap[a]->deadline < w->heap[b]->deadline; }

void heap_swap(Worker *w, int a, int b) {
  Link *t = w->heap[a];
  w->heap[a] = w->heap[b];
  w->heap[b] = t;
  w->heap[a]->heapidx = a;
  w->heap[b]->heapidx = b;
}

void heap_up(Worker *w, int i) {
  while (i > 0 && earlier(w, i, (i - 1) / 2)) {
    heap_swap(w, i, (i - 1) / 2);
    i = (i - 1) / 2;
  }
}

void heap_down(Worker *w, int i) {
  for (;;) {
    int l = 2 * i + 1, r = l + 1, m = i;
    if (l < w->heapn && earlier(w, l, m)) m = l;
    if (r < w->heapn && earlier(w, r, m)) m = r;
    if (m == i) return;
    heap_swap(w, i, m);
    i = m;
  }
}

void timer_clear(Worker *w, Link *l) {
  int i = l->heapidx;
  if (i < 0) return;
  l->heapidx = -1;
  w->heapn--;
  if (i == w->heapn) return;
  Link *moved = w->heap[w->heapn];
  w->heap[i] = moved;
  moved->heapidx = i;
  heap_up(w, i);
  heap_down(w, moved->heapidx);
}

// Sets the link's one deadline. False when there was no memory for it.
bool timer_set(Worker *w, Link *l, long when) {
  if (l->heapidx >= 0) {
    l->deadline = when;
    heap_up(w, l->heapidx);
    heap_down(w, l->heapidx);
    return true;
  }
  if (w->heapn == w->heapcap) {
    int cap = w->heapcap ? w->heapcap * 2 : 256;
    auto *h = static_cast<Link **>(realloc(w->heap, sizeof(Link *) * static_cast<size_t>(cap)));
    if (!h) return false;
    w->heap = h;
    w->heapcap = cap;
  }
  l->deadline = when;
  l->heapidx = w->heapn;
  w->heap[w->heapn++] = l;
  heap_up(w, l->heapidx);
  return true;
}

// ---- epoll registrations ----

void *tag(Link *l, bool target) {
  return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(l) | (target ? 1 : 0));
}

// Makes the epoll set wait for `events` on the client's or the target's
// socket; 0 takes the socket out (an error or hang-up would otherwise be
// reported again and again while nothing reads it).
void interest(Worker *w, Link *l, bool target, int fd, uint32_t events) {
  uint32_t &cur = target ? l->tev : l->cev;
  bool &reg = target ? l->treg : l->creg;
  if (fd < 0) return;
  if (reg && cur == events) return;
  struct epoll_event ev;
  memset(&ev, 0, sizeof ev);
  ev.events = events;
  ev.data.ptr = tag(l, target);
  if (!events) {
    if (reg) epoll_ctl(w->ep, EPOLL_CTL_DEL, fd, &ev);
    reg = false;
  } else if (reg) {
    epoll_ctl(w->ep, EPOLL_CTL_MOD, fd, &ev);
  } else if (epoll_ctl(w->ep, EPOLL_CTL_ADD, fd, &ev) == 0) {
    reg = true;
  }
  cur = events;
}

// ---- the list of links in the handshake ----

void unpend(Worker *w, Link *l) {
  if (!l->pending) return;
  if (l->prev) l->prev->next = l->next; else w->phead = l->next;
  if (l->next) l->next->prev = l->prev; else w->ptail = l->prev;
  l->prev = l->next = nullptr;
  l->pending = false;
  w->npending--;
}

void pend(Worker *w, Link *l) {
  l->prev = w->ptail;
  l->next = nullptr;
  if (w->ptail) w->ptail->next = l; else w->phead = l;
  w->ptail = l;
  l->pending = true;
  w->npending++;
}

// Closes everything the link holds; the memory goes after the batch.
void kill_link(Worker *w, Link *l) {
  if (l->phase == DEAD) return;
  unpend(w, l);
  timer_clear(w, l);
  if (l->relayed) C_relayfree(&l->relay);
  l->relayed = false;
  if (l->csock >= 0) close(l->csock);
  if (l->tsock >= 0) close(l->tsock);
  for (Draining &d : l->d)
    if (d.fd >= 0) close(d.fd);
  l->csock = l->tsock = l->d[0].fd = l->d[1].fd = -1;
  free(l->addrs);
  l->addrs = nullptr;
  if (l->counted) established--;
  l->counted = false;
  l->phase = DEAD;
  l->next = w->dead;
  w->dead = l;
}

// ---- the end of a link: shut down, wait for acknowledgement, close ----

void drain_check(Worker *w, Link *l, long now) {
  bool left = false;
  for (int i = 0; i < 2; i++) {
    Draining &d = l->d[i];
    if (d.fd < 0) continue;
    if (C_draincheck(&d, now, LINGER_MS) == 1) l->pause_ms = 1;
    if (d.fd < 0) {
      (i ? l->treg : l->creg) = false;
      continue;
    }
    left = true;
  }
  if (!left) {
    kill_link(w, l);
    return;
  }
  // Acknowledgements raise no event: the queues are looked at again after
  // a pause that grows while nothing changes.
  if (!timer_set(w, l, now + l->pause_ms)) {
    kill_link(w, l);
    return;
  }
  l->pause_ms = l->pause_ms < 64 ? l->pause_ms * 2 : 100;
}

// Shuts both sockets down for writing. One whose data is all acknowledged
// (or that cannot be shut down) closes at once; the others are kept, their
// input read and discarded, until their peers acknowledge everything or
// stop acknowledging for LINGER_MS.
void start_drain(Worker *w, Link *l, long now) {
  timer_clear(w, l);
  unpend(w, l);
  l->phase = DRAINING;
  // The link is over: its slot serves the next client while the drain,
  // bounded on its own, finishes.
  if (l->counted) established--;
  l->counted = false;
  int fds[2] = {l->csock, l->tsock};
  l->csock = l->tsock = -1;
  bool left = false;
  for (int i = 0; i < 2; i++) {
    Draining &d = l->d[i];
    d.fd = -1;
    int fd = fds[i];
    if (fd < 0) continue;
    if (!C_drainstart(&d, fd, now)) {
      (i ? l->treg : l->creg) = false;
      continue;
    }
    interest(w, l, i == 1, fd, EPOLLIN);
    left = true;
  }
  if (!left) {
    kill_link(w, l);
    return;
  }
  l->pause_ms = 1;
  drain_check(w, l, now);
}

void drain_read(Worker *w, Link *l, bool target, long now) {
  Draining &d = l->d[target ? 1 : 0];
  if (d.fd < 0 || d.eof) return;
  for (int i = 0; i < 4; i++) {
    switch (C_drainread(&d, w->scratch, sizeof w->scratch)) {
      case 2: continue;
      case 0: return;
      case 1: interest(w, l, target, d.fd, 0); return;
      default:  // closed after a failure
        (target ? l->treg : l->creg) = false;
        drain_check(w, l, now);
        return;
    }
  }
}

// ---- the handshake ----

// Drops a client that did not complete the handshake: closed at once,
// without the drain that a finished link gets.
void drop(Worker *w, Link *l, const char *why, bool timed) {
  if (timed)
    pError("srlink(): %s: handshake not completed within %u seconds; dropped.", l->peer,
           HANDSHAKE_SECONDS);
  else
    pError("srlink(): %s: %s; dropped.", l->peer, why);
  kill_link(w, l);
}

// A read of the handshake that failed with `err` (0: end of stream).
void read_failed(Worker *w, Link *l, int err, bool timed) {
  pError("nread(): Error reading from socket, 0 data read from socket.");
  pError("   error: %s", strerror(err));
  if (l->phase == OPENING) {
    pError("crsock(): Couldn't read random cypher junk from port.");
    drop(w, l, "channel opening failed", timed);
  } else {
    pError("crblockget(): Error reading from socket.");
    drop(w, l, "no CHANDSHAKE2 received (wrong key?)", timed);
  }
}

void start_connect(Worker *w, Link *l, long now);
void target_failed(Worker *w, Link *l, long now, bool resolved);
void update_relay(Worker *w, Link *l);

// Writes what is left of l->out. False when the link was dropped or ended.
bool flush_out(Worker *w, Link *l, long now) {
  while (l->outoff < l->outlen) {
    ssize_t n = send(l->csock, l->out + l->outoff, l->outlen - l->outoff, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && would_block(errno)) break;
    if (n <= 0) {
      pError("nwrite(): Error writing to socket.");
      if (l->phase == MARKER) {
        pError("crblocksend(): Error writing to socket.");
        start_drain(w, l, now);
      } else if (l->outoff < 8) {
        pError("crsock(): Couldn't write random junk to port.");
        drop(w, l, "channel opening failed", false);
      } else {
        pError("crblocksend(): Error writing to socket.");
        drop(w, l, "couldn't send CHANDSHAKE1", false);
      }
      return false;
    }
    l->outoff += static_cast<unsigned>(n);
  }
  if (l->phase == MARKER && l->outoff == l->outlen) {
    start_drain(w, l, now);
    return false;
  }
  uint32_t ev = l->phase == MARKER ? 0u : static_cast<uint32_t>(EPOLLIN);
  if (l->outoff < l->outlen) ev |= EPOLLOUT;
  interest(w, l, false, l->csock, ev);
  return true;
}

void handshake_done(Worker *w, Link *l, long now) {
  bool match = (l->plen == ANSWER_LEN - 1 && memcmp(l->answer, CHANDSHAKE2, ANSWER_LEN - 1) == 0) ||
               (l->plen >= ANSWER_LEN && memcmp(l->answer, CHANDSHAKE2, ANSWER_LEN) == 0);
  if (!match) {
    drop(w, l, "wrong CHANDSHAKE2 (wrong key?)", false);
    return;
  }
  unpend(w, l);
  timer_clear(w, l);
  pDebug("srlink(): Got CHANDSHAKE2 from %s.", l->peer);
  if (established.fetch_add(1) >= cap_total && cap_total > 0) {
    established--;
    note(&cap_log, now, say_cap);
    kill_link(w, l);
    return;
  }
  l->counted = true;
  // The client's socket waits until the relay reads it.
  interest(w, l, false, l->csock, 0);
  start_connect(w, l, now);
}

void handshake_read(Worker *w, Link *l, long now) {
  for (;;) {
    unsigned char *dst;
    size_t want;
    if (l->phase == OPENING) {
      dst = l->in + l->got;
      want = 8 - l->got;
    } else if (l->phase == HEAD) {
      dst = l->in + l->got;
      want = 2 - l->got;
    } else {
      // Only what the frame holds is read: the relay takes what follows.
      dst = w->scratch;
      want = l->plen - l->pgot;
      if (want > sizeof w->scratch) want = sizeof w->scratch;
    }
    ssize_t n = read(l->csock, dst, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && would_block(errno)) return;
    if (n <= 0) {
      read_failed(w, l, n < 0 ? errno : 0, false);
      return;
    }
    size_t got = static_cast<size_t>(n);
    if (l->phase == OPENING) {
      l->got += static_cast<unsigned>(got);
      if (l->got < 8) continue;
      C_framedecrypt(&l->cs, l->in, 8);
      memcpy(l->cs.divec, l->in, 8);
      l->cs.dnum = 0;
      l->phase = HEAD;
      l->got = 0;
    } else if (l->phase == HEAD) {
      C_framedecrypt(&l->cs, dst, got);
      l->got += static_cast<unsigned>(got);
      if (l->got < 2) continue;
      l->plen = static_cast<size_t>(l->in[0]) * 256 + l->in[1];
      if (l->plen == 0) {  // the marker instead of an answer
        drop(w, l, "no CHANDSHAKE2 received (wrong key?)", false);
        return;
      }
      l->phase = PAYLOAD;
      l->pgot = 0;
    } else {
      C_framedecrypt(&l->cs, dst, got);
      // Only the first bytes decide; the rest of a long payload is counted.
      for (size_t i = 0; i < got && l->pgot + i < ANSWER_LEN; i++) l->answer[l->pgot + i] = dst[i];
      l->pgot += got;
      if (l->pgot == l->plen) {
        handshake_done(w, l, now);
        return;
      }
    }
  }
}

// ---- the target ----

// The target's addresses in the order they are tried: IPv4 ones first,
// then IPv6 ones, each in the resolver's order.
bool resolve(Link *l) {
  l->addrs = C_resolve(rname, rport, &l->naddrs);
  return l->naddrs > 0;
}

void connected(Worker *w, Link *l) {
  timer_clear(w, l);
  free(l->addrs);
  l->addrs = nullptr;
  C_nodelay(l->tsock);
  C_keepalive(l->tsock);
  C_relayinit(&l->relay, &l->cs, l->tsock, C_RELAY_SERVER);
  l->relayed = true;
  l->phase = RELAYING;
  pMessage("Starting select() loop");
  update_relay(w, l);
}

// Tries the next address of the target, within the one time limit.
void try_next(Worker *w, Link *l, long now) {
  while (l->nextaddr < l->naddrs) {
    const Addr &a = l->addrs[l->nextaddr++];
    int s = socket(a.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
      l->lasterr = errno;
      continue;
    }
    int r;
    do {
      r = connect(s, reinterpret_cast<const struct sockaddr *>(&a.ss), a.len);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      l->tsock = s;
      connected(w, l);
      return;
    }
    if (errno == EINPROGRESS) {
      l->tsock = s;
      interest(w, l, true, s, EPOLLOUT);
      return;
    }
    l->lasterr = errno;
    close(s);
  }
  target_failed(w, l, now, true);
}

void start_connect(Worker *w, Link *l, long now) {
  l->phase = CONNECTING;
  if (!resolve(l)) {
    pError("Couldn't resolve remote host name.\n");
    target_failed(w, l, now, false);
    return;
  }
  if (!timer_set(w, l, now + CONNECT_MS)) {
    l->lasterr = ENOMEM;
    target_failed(w, l, now, true);
    return;
  }
  try_next(w, l, now);
}

void connect_ready(Worker *w, Link *l, long now) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(l->tsock, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
  if (err == 0) {
    connected(w, l);
    return;
  }
  l->lasterr = err;
  interest(w, l, true, l->tsock, 0);
  close(l->tsock);
  l->tsock = -1;
  l->treg = false;
  try_next(w, l, now);
}

// No connection to the target: the client learns at once that its link is
// over, through the end-of-link marker.
void target_failed(Worker *w, Link *l, long now, bool resolved) {
  timer_clear(w, l);
  if (l->tsock >= 0) {
    close(l->tsock);
    l->tsock = -1;
    l->treg = false;
  }
  if (resolved) pError("makesockto(): Couldn't connect make connection: %s", strerror(l->lasterr));
  pError("srlink(): Couldn't connect to target %s:%d; ending the link.", rname, rport);
  l->phase = MARKER;
  l->outoff = 0;
  l->outlen = static_cast<unsigned>(C_markerencode(&l->cs, l->out));
  flush_out(w, l, now);
}

// ---- the relay ----

uint32_t to_epoll(short ev) {
  return (ev & POLLIN ? EPOLLIN : 0u) | (ev & POLLOUT ? EPOLLOUT : 0u);
}

short to_poll(uint32_t ev) {
  return static_cast<short>((ev & EPOLLIN ? POLLIN : 0) | (ev & EPOLLOUT ? POLLOUT : 0) |
                            (ev & EPOLLERR ? POLLERR : 0) | (ev & EPOLLHUP ? POLLHUP : 0));
}

void update_relay(Worker *w, Link *l) {
  short re, le;
  C_relaywant(&l->relay, &re, &le);
  interest(w, l, false, l->csock, to_epoll(re));
  interest(w, l, true, l->tsock, to_epoll(le));
}

void relay_event(Worker *w, Link *l, bool target, uint32_t ev, long now) {
  short rev = target ? 0 : to_poll(ev), lev = target ? to_poll(ev) : 0;
  if (C_relaystep(&l->relay, rev, lev) == C_RELAY_RUNNING) {
    update_relay(w, l);
    return;
  }
  C_relayfree(&l->relay);
  l->relayed = false;
  start_drain(w, l, now);
}

// ---- the listener ----

void end_failures(Worker *w) {
  if (w->fail_count)
    pWarn("accept(2) works again after %lu failures (%s).", w->fail_count, strerror(w->fail_err));
  w->fail_count = 0;
  w->fail_err = 0;
  w->pause_ms = 10;
}

// With no descriptor left, a queued connection can be neither served nor
// refused: the spare descriptor is let go for a moment to take it and close
// it, so that its client learns at once. True when one was taken.
bool refuse_one(Worker *w) {
  if (w->spare < 0) return false;
  close(w->spare);
  w->spare = -1;
  int s = accept4(w->lsock, nullptr, nullptr, SOCK_CLOEXEC);
  if (s >= 0) close(s);
  w->spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return s >= 0;
}

void listener_on(Worker *w, bool on) {
  if (w->listening == on) return;
  struct epoll_event ev;
  memset(&ev, 0, sizeof ev);
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = nullptr;
  if (on)
    epoll_ctl(w->ep, EPOLL_CTL_ADD, w->lsock, &ev);
  else
    epoll_ctl(w->ep, EPOLL_CTL_DEL, w->lsock, &ev);
  w->listening = on;
}

void new_link(Worker *w, int s, const struct sockaddr_storage *ss, long now) {
  if (cap_total > 0 && established.load() >= cap_total) {
    close(s);
    note(&cap_log, now, say_cap);
    return;
  }
  // A full handshake list makes room by dropping its oldest entry: a peer
  // without the key cannot keep newer clients out.
  if (w->npending >= w->pending_cap && w->phead) {
    kill_link(w, w->phead);
    note(&pending_log, now, say_pending);
  }
  auto *l = static_cast<Link *>(calloc(1, sizeof(Link)));
  if (!l) {
    pError("Couldn't allocate a link.");
    close(s);
    return;
  }
  w->nlinks++;
  l->csock = s;
  l->tsock = l->d[0].fd = l->d[1].fd = -1;
  l->heapidx = -1;
  strcpy(l->peer, "unknown peer");
  if (ss->ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in *>(ss)->sin_addr, l->peer,
              sizeof l->peer);
  else if (ss->ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const struct sockaddr_in6 *>(ss)->sin6_addr, l->peer,
              sizeof l->peer);
  pMessage("Connection from %s.", l->peer);
  C_nodelay(s);
  C_keepalive(s);

  // The opening: 8 random bytes encrypted from a zero vector; they become
  // the sending vector. CHANDSHAKE1 follows in the same write.
  l->cs.sock = s;
  memcpy(&l->cs.sched, &w->sched, sizeof w->sched);
  unsigned char junk[8];
  if (!C_kerneljunk(junk)) C_getjunk(junk);
  C_cfb64_encrypt(junk, l->out, 8, &l->cs.sched, l->cs.eivec, &l->cs.ennum);
  memcpy(l->cs.eivec, junk, 8);
  l->cs.ennum = 0;
  l->outlen = 8 + static_cast<unsigned>(C_frameencode(
                      &l->cs, reinterpret_cast<const unsigned char *>(CHANDSHAKE1), HELLO_LEN,
                      l->out + 8));
  l->phase = OPENING;
  pend(w, l);
  if (!timer_set(w, l, now + HANDSHAKE_MS)) {
    kill_link(w, l);
    return;
  }
  if (flush_out(w, l, now)) handshake_read(w, l, now);
}

// Takes the queued connections. False when the listening socket itself
// failed (the process ends).
bool on_listener(Worker *w, long now) {
  for (int i = 0; i < ACCEPT_BATCH; i++) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    memset(&ss, 0, sizeof ss);
    int s = accept4(w->lsock, reinterpret_cast<struct sockaddr *>(&ss), &len,
                    SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (would_block(err)) return true;
      if (!C_accepttransient(err)) {
        pError("Error accept(2)ing connection: %s", strerror(err));
        return false;
      }
      if (w->fail_count == 0 || err != w->fail_err) {
        end_failures(w);
        pError("Error accept(2)ing connection: %s", strerror(err));
        w->fail_err = err;
      }
      w->fail_count++;
      if ((err == EMFILE || err == ENFILE) && refuse_one(w)) continue;
      // Pauses, growing to a second, while the failure lasts.
      listener_on(w, false);
      w->relisten_at = now + w->pause_ms;
      w->pause_ms = w->pause_ms < 500 ? w->pause_ms * 2 : 1000;
      return true;
    }
    end_failures(w);
    new_link(w, s, &ss, now);
  }
  return true;
}

void on_timer(Worker *w, Link *l, long now) {
  switch (l->phase) {
    case OPENING:
    case HEAD:
    case PAYLOAD: read_failed(w, l, EINTR, true); break;
    case CONNECTING:
      l->lasterr = ETIMEDOUT;
      target_failed(w, l, now, true);
      break;
    case DRAINING: drain_check(w, l, now); break;
    case RELAYING:
    case MARKER:
    case DEAD: break;
  }
}

void on_event(Worker *w, Link *l, bool target, uint32_t ev, long now) {
  switch (l->phase) {
    case OPENING:
    case HEAD:
    case PAYLOAD:
      if (target) break;
      if (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP) && l->outoff < l->outlen && !flush_out(w, l, now))
        break;
      if (ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) handshake_read(w, l, now);
      break;
    case CONNECTING:
      if (target) connect_ready(w, l, now);
      break;
    case MARKER:
      if (!target) flush_out(w, l, now);
      break;
    case RELAYING: relay_event(w, l, target, ev, now); break;
    case DRAINING: drain_read(w, l, target, now); break;
    case DEAD: break;
  }
}

int run(Worker *w) {
  struct epoll_event events[MAX_EVENTS];
  for (;;) {
    long now = C_nowms();
    long wait = -1;
    if (w->heapn) wait = w->heap[0]->deadline - now;
    if (!w->listening) {
      long l = w->relisten_at - now;
      if (wait < 0 || l < wait) wait = l;
    }
    if (held(&cap_log) || held(&pending_log) || w->freed)
      if (wait < 0 || wait > 1000) wait = 1000;
    if (wait < 0 && (w->heapn || !w->listening)) wait = 0;
    int n = epoll_wait(w->ep, events, MAX_EVENTS, static_cast<int>(wait));
    if (n < 0 && errno != EINTR) {
      pError("epoll_wait(): %s", strerror(errno));
      return 1;
    }
    now = C_nowms();
    for (int i = 0; i < n; i++) {
      void *p = events[i].data.ptr;
      if (!p) {
        if (!on_listener(w, now)) return 1;
        continue;
      }
      auto bits = reinterpret_cast<uintptr_t>(p);
      on_event(w, reinterpret_cast<Link *>(bits & ~static_cast<uintptr_t>(1)), bits & 1,
               events[i].events, now);
    }
    while (w->heapn && w->heap[0]->deadline <= now) {
      Link *l = w->heap[0];
      timer_clear(w, l);
      on_timer(w, l, now);
    }
    if (!w->listening && now >= w->relisten_at) listener_on(w, true);
    flush(&cap_log, now, say_cap);
    flush(&pending_log, now, say_pending);
    while (w->dead) {
      Link *l = w->dead;
      w->dead = l->next;
      free(l);
      w->nlinks--;
      w->freed++;
    }
    // An idle worker gives the memory of its past links back to the
    // system: at once after many, after a second of rest after a few (a
    // trim costs more than a short link).
    if (w->nlinks) w->busy_at = now;
    if (!w->nlinks && (w->freed >= 256 || (w->freed && now - w->busy_at >= 1000))) {
      malloc_trim(0);
      w->freed = 0;
    }
  }
}

void *worker_main(void *arg) {
  int status = run(static_cast<Worker *>(arg));
  fflush(stdout);
  _exit(status);
}

}  // namespace

int srserve(int lsock, const SrLimits *lim) {
  cap_total = lim->maxconn;
  pending_total = lim->pending * lim->workers;
  int flags = fcntl(lsock, F_GETFL);
  if (flags >= 0) fcntl(lsock, F_SETFL, flags | O_NONBLOCK);
  Worker *first = nullptr;
  for (int i = 0; i < lim->workers; i++) {
    auto *w = static_cast<Worker *>(calloc(1, sizeof(Worker)));
    if (!w) {
      pError("Couldn't allocate an event loop.");
      if (first) break;
      return 1;
    }
    w->ep = epoll_create1(EPOLL_CLOEXEC);
    if (w->ep < 0) {
      pError("epoll_create1(): %s", strerror(errno));
      free(w);
      if (first) break;
      return 1;
    }
    w->lsock = lsock;
    w->pause_ms = 10;
    w->pending_cap = lim->pending;
    w->spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
    C_bfkey(&w->sched, reinterpret_cast<const unsigned char *>(key));
    listener_on(w, true);
    if (!first) {
      first = w;
      continue;
    }
    pthread_t th;
    if (pthread_create(&th, nullptr, worker_main, w) != 0) {
      pError("Couldn't start an event loop: %s", strerror(errno));
      close(w->ep);
      if (w->spare >= 0) close(w->spare);
      free(w);
      break;
    }
    pthread_detach(th);
  }
  worker_main(first);
  return 1;
}
