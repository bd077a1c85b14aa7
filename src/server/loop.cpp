// SPDX-License-Identifier: BSD-2-Clause
// radidez's workers and their event loop: accepting, dispatching events to
// the links, firing their deadlines, and the listener's own troubles.
//
// Workers are threads of one process: the -m cap and the once-a-second
// refusal lines are process-wide figures, the settings a link reads are
// fixed before the first worker starts, and the key changes only on
// SIGHUP, taken by each worker on its wake-up (keys.h).
#include "loop.h"

#include "admission.h"
#include "http.h"
#include "keys.h"
#include "link.h"
#include "metrics.h"
#include "radidez.h"
#include "redis.h"
#include "resolver.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int ACCEPT_BATCH = 64;  // accepts per wake-up, so links are not starved
constexpr int MAX_EVENTS = 256;

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

// The highest descriptor a link has held, for the SIGTERM handler.
static std::atomic<int> highest_fd{0};

void sr_notefd(int fd) {
  int seen = highest_fd.load(std::memory_order_relaxed);
  while (fd > seen && !highest_fd.compare_exchange_weak(seen, fd, std::memory_order_relaxed)) {
  }
}

// SIGTERM or SIGINT: every link's sockets are reset by the exit that
// follows, so that no peer takes a cut-short link for a complete one.
// Async-signal-safe: one setsockopt per descriptor (those that are no
// sockets just refuse it).
static void reset_all_links(void) {
  int top = highest_fd.load(std::memory_order_relaxed);
  struct linger now = {1, 0};
  for (int fd = 3; fd <= top; fd++) setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

static void *tag(Link *l, bool target) {
  return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(l) | (target ? 1 : 0));
}

// Makes the epoll set wait for `events` on the client's or the target's
// socket; 0 takes the socket out (an error or hang-up would otherwise be
// reported again and again while nothing reads it).
void sr_interest(Worker *w, Link *l, bool target, int fd, uint32_t events) {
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

void sr_unpend(Worker *w, Link *l) {
  if (!l->pending) return;
  if (l->prev) l->prev->next = l->next; else w->phead = l->next;
  if (l->next) l->next->prev = l->prev; else w->ptail = l->prev;
  l->prev = l->next = nullptr;
  l->pending = false;
  w->npending--;
  adm_leave(w->groups, &l->member);
}

bool sr_pend(Worker *w, Link *l) {
  l->member.owner = l;
  if (!adm_join(w->groups, &l->member, &l->src)) return false;
  l->prev = w->ptail;
  l->next = nullptr;
  if (w->ptail) w->ptail->next = l; else w->phead = l;
  w->ptail = l;
  l->pending = true;
  w->npending++;
  return true;
}

void sr_await(Worker *w, Link *l) {
  l->wprev = nullptr;
  l->wnext = w->waiting;
  if (w->waiting) w->waiting->wprev = l;
  w->waiting = l;
  l->waiting = true;
}

void sr_unawait(Worker *w, Link *l) {
  if (!l->waiting) return;
  if (l->wprev) l->wprev->wnext = l->wnext; else w->waiting = l->wnext;
  if (l->wnext) l->wnext->wprev = l->wprev;
  l->wprev = l->wnext = nullptr;
  l->waiting = false;
}


void sr_adopt(Worker *w, Link *l) {
  l->aprev = nullptr;
  l->anext = w->all;
  if (w->all) w->all->aprev = l;
  w->all = l;
  w->nlinks++;
}

static void forget(Worker *w, Link *l) {
  if (l->aprev) l->aprev->anext = l->anext; else w->all = l->anext;
  if (l->anext) l->anext->aprev = l->aprev;
  w->nlinks--;
}

// ---- graceful stop ----

namespace {

int grace_ms = 0;
volatile sig_atomic_t quitting = 0;  // SIGQUIT came
const int *stop_wakes = nullptr;     // every worker's wake-up, for the handler
int nstop_wakes = 0;
std::atomic<int> listening_workers{0};  // workers that have not taken the listener out
std::atomic<int> running_workers{0};    // workers whose loop still runs
std::atomic<unsigned long> grace_resets{0};  // links reset at the limit, in every worker

// SIGQUIT: wakes every worker, which then stops accepting. Async-signal-
// safe: a flag, the manager's notice and one write(2) per worker.
void sig_quit(int) {
  int saved = errno;
  if (!quitting) {
    quitting = 1;
    C_notifystopping();
  }
  uint64_t one = 1;
  for (int i = 0; i < nstop_wakes; i++) (void)!write(stop_wakes[i], &one, sizeof one);
  errno = saved;
}

}  // namespace

static void listener_on(Worker *w, bool on);

// The worker's part of a graceful stop: its listener goes out of its epoll
// set, and the last worker to let go closes the socket, which refuses every
// connection from then on (one passed by a service manager stays queued in
// the manager's copy for the next start).
static void begin_stop(Worker *w, long now) {
  w->stopping = true;
  w->stop_at = now + grace_ms;
  listener_on(w, false);
  if (listening_workers.fetch_sub(1) == 1) {
    close(w->lsock);
    pMessage("SIGQUIT: no new connections; the links in flight have %d seconds to finish.",
             grace_ms / 1000);
  }
}

// The grace is over: the links still open are reset. They are counted in
// every worker and told in one warning by the last worker to end.
static void end_stop(Worker *w) {
  unsigned long n = 0;
  for (Link *l = w->all; l; l = l->anext) {
    if (l->phase == DEAD) continue;
    for (C_drain &d : l->d) {
      C_resetclose(d.fd);
      d.fd = -1;
    }
    l->ending = END_GRACE;
    link_reset(w, l);
    n++;
  }
  grace_resets += n;
}

// Shared state changed: a graceful stop began, or the target's addresses
// were announced (each link that waited for them goes on, or waits again).
static void on_wake(Worker *w, long now) {
  uint64_t count;
  while (read(w->wake, &count, sizeof count) < 0 && errno == EINTR) {
  }
  w->keyrec = key_take(w->index);
  if (quitting && !w->stopping) begin_stop(w, now);
  Link *l = w->waiting;
  w->waiting = nullptr;
  while (l) {
    Link *next = l->wnext;
    l->wprev = l->wnext = nullptr;
    l->waiting = false;
    link_resolved(w, l, now);
    l = next;
  }
}

static void end_failures(Worker *w) {
  if (w->fail_count)
    pWarn("accept(2) works again after %lu failures (%s).", w->fail_count, strerror(w->fail_err));
  w->fail_count = 0;
  w->fail_err = 0;
  w->pause_ms = 10;
}

// With no descriptor left, a queued connection can be neither served nor
// refused: the spare descriptor is let go for a moment to take it and close
// it, so that its client learns at once. True when one was taken.
static bool refuse_one(Worker *w) {
  if (w->spare < 0) return false;
  close(w->spare);
  w->spare = -1;
  int s = accept4(w->lsock, nullptr, nullptr, SOCK_CLOEXEC);
  if (s >= 0) close(s);
  w->spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (s >= 0) met_add(MET_REF_FDS);
  return s >= 0;
}

// Gives back a descriptor: the oldest drain's, else the oldest handshake's
// of the largest source. False when there is neither.
static bool make_room(Worker *w, long now) {
  if (link_cutdrain(w, now)) return true;
  auto *old = static_cast<Link *>(adm_biggest(w->groups));
  if (!old) old = w->phead;
  if (!old) return false;
  link_kill(w, old);
  adm_evicted(now);
  return true;
}

static void listener_on(Worker *w, bool on) {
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

// Takes the queued connections. False when the listening socket itself
// failed (the process ends).
static bool on_listener(Worker *w, long now) {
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
      // Out of descriptors: room is made by what matters least (told
      // by the once-a-second lines), and only then is the newcomer refused.
      if ((err == EMFILE || err == ENFILE) && make_room(w, now)) continue;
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
    met_add(MET_ACCEPTED);
    link_new(w, s, &ss, now);
  }
  return true;
}

static int run(Worker *w) {
  struct epoll_event events[MAX_EVENTS];
  for (;;) {
    long now = C_nowms();
    long wait = -1;
    if (SrTimer *t = sr_timerfirst(&w->timers)) wait = t->deadline - now;
    bool paused = !w->listening && !w->stopping;  // after an accept failure
    if (paused || w->stopping) {
      long l = (paused ? w->relisten_at : w->stop_at) - now;
      if (wait < 0 || l < wait) wait = l;
    }
    if (adm_held() || w->freed)
      if (wait < 0 || wait > 1000) wait = 1000;
    if (wait < 0 && (w->timers.n || paused || w->stopping)) wait = 0;
    int n = epoll_wait(w->ep, events, MAX_EVENTS, static_cast<int>(wait));
    if (n < 0 && errno != EINTR) {
      pError("epoll_wait(): %s", strerror(errno));
      return 1;
    }
    now = C_nowms();
    if (n > 0) met_add(MET_EVENTS, static_cast<uint64_t>(n));
    for (int i = 0; i < n; i++) {
      void *p = events[i].data.ptr;
      if (!p) {
        if (w->listening && !on_listener(w, now)) return 1;
        continue;
      }
      if (p == w->redis) {
        rds_event(w->redis, events[i].events, now);
        continue;
      }
      if (p == &w->wake) {
        on_wake(w, now);
        continue;
      }
      if (http_mine(w->http, p)) {
        http_event(w, p, events[i].events, now);
        continue;
      }
      auto bits = reinterpret_cast<uintptr_t>(p);
      link_event(w, reinterpret_cast<Link *>(bits & ~static_cast<uintptr_t>(1)), bits & 1,
               events[i].events, now);
    }
    for (SrTimer *t; (t = sr_timerfirst(&w->timers)) && t->deadline <= now;) {
      sr_timerclear(&w->timers, t);
      met_add(MET_EVENTS);
      if (t->owner == w->redis)
        rds_timer(w->redis, now);
      else if (http_mine(w->http, t->owner))
        http_timer(w, t->owner, now);
      else
        link_timer(w, static_cast<Link *>(t->owner), now);
    }
    if (!w->listening && !w->stopping && now >= w->relisten_at) listener_on(w, true);
    if (w->stopping && now >= w->stop_at) end_stop(w);
    adm_flush(now);
    met_set(MET_PENDING, w->npending);
    met_set(MET_DRAINING, w->ndrain);
    while (w->dead) {
      Link *l = w->dead;
      w->dead = l->next;
      forget(w, l);
      free(l);
      w->freed++;
    }
    if (w->stopping && !w->nlinks) return -1;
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

// Runs a worker's loop; the process ends when it cannot go on, or when the
// last worker has seen its last link end after a graceful stop.
static void *worker_main(void *arg) {
  auto *w = static_cast<Worker *>(arg);
  met_mine = met_worker(w->index);
  int status = run(w);
  if (status < 0) {
    http_free(w, w->http);
    w->http = nullptr;
    key_leave(w->index);
    if (running_workers.fetch_sub(1) > 1) pthread_exit(nullptr);
    adm_flush(C_nowms() + 1000);
    if (unsigned long n = grace_resets.load())
      pWarn("Stopping: %lu links still open after %d seconds; reset.", n, grace_ms / 1000);
    pMessage("Every link has ended; exiting.");
    status = 0;
  }
  fflush(stdout);
  _exit(status);
}

// Ends a worker that never ran.
static void unmake(Worker *w) {
  http_free(w, w->http);
  rds_free(w->redis);
  adm_groupsfree(w->groups);
  close(w->ep);
  if (w->wake >= 0) close(w->wake);
  if (w->spare >= 0) close(w->spare);
  free(w);
}

// A worker with its epoll set (the listener and the wake-up descriptor in
// it); null after logging a failure.
static Worker *make_worker(int lsock, const SrLimits *lim, int index) {
  auto *w = static_cast<Worker *>(calloc(1, sizeof(Worker)));
  if (!w) {
    pError("Couldn't allocate an event loop.");
    return nullptr;
  }
  w->ep = epoll_create1(EPOLL_CLOEXEC);
  if (w->ep < 0) {
    pError("epoll_create1(): %s", strerror(errno));
    free(w);
    return nullptr;
  }
  w->spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
  w->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  struct epoll_event ev;
  memset(&ev, 0, sizeof ev);
  ev.events = EPOLLIN;
  ev.data.ptr = &w->wake;
  if (w->wake < 0 || epoll_ctl(w->ep, EPOLL_CTL_ADD, w->wake, &ev) < 0) {
    pError("Couldn't make an event loop's wake-up: %s", strerror(errno));
    unmake(w);
    return nullptr;
  }
  w->lsock = lsock;
  w->index = index;
  w->pause_ms = 10;
  w->pending_cap = lim->pending;
  w->drain_cap = lim->drains;
  w->idle_ms = lim->idle * 1000L;
  w->trust = lim->trust;
  if (!(w->groups = adm_groupsnew(lim->pending))) {
    pError("Couldn't allocate an event loop.");
    unmake(w);
    return nullptr;
  }
  if (rds_enabled() && !(w->redis = rds_new(w))) {
    pError("Couldn't allocate an event loop.");
    unmake(w);
    return nullptr;
  }
  if (lim->metrics >= 0 && !(w->http = http_new(w, lim->metrics))) {
    unmake(w);
    return nullptr;
  }
  w->keyrec = key_take(index);
  listener_on(w, true);
  return w;
}

// When the replay memory began to hold the keys of client-first links: now,
// so that for the span it must cover the early data that comes is declined
// (a message 1 recorded before a restart may be sent again after it). For
// tests of the forwarded path: TARNEL_EARLY_AT_START=1 takes it as holding
// everything from before.
static long replay_since(void) {
  const char *text = getenv("TARNEL_EARLY_AT_START");
  if (!text) return C_nowms();
  if (strcmp(text, "1") == 0) return LONG_MIN;
  pWarn("Ignoring TARNEL_EARLY_AT_START=%s: not 1.", text);
  return C_nowms();
}

int srserve(int lsock, const SrLimits *lim) {
  adm_init(lim->maxconn, lim->pending * lim->workers, lim->perclient);
  if (!adm_replayinit(ADM_REPLAY_WINDOW, replay_since())) {
    pError("Couldn't reserve the memory of past openings: %s", strerror(errno));
    return 1;
  }
  C_onterm = reset_all_links;
  int flags = fcntl(lsock, F_GETFL);
  if (flags >= 0) fcntl(lsock, F_SETFL, flags | O_NONBLOCK);
  // Every worker exists before the resolver announces its first answer.
  // (Both arrays live as long as the process serves.)
  auto **ws = static_cast<Worker **>(calloc(static_cast<size_t>(lim->workers), sizeof(Worker *)));
  auto *wakes = static_cast<int *>(calloc(static_cast<size_t>(lim->workers), sizeof(int)));
  if (!ws || !wakes || !met_init(lim->workers) || !key_init(lim->workers)) {
    pError("Couldn't allocate an event loop.");
    return 1;
  }
  int n = 0;
  while (n < lim->workers && (ws[n] = make_worker(lsock, lim, n))) {
    wakes[n] = ws[n]->wake;
    n++;
  }
  for (int i = n; i < lim->workers; i++) key_leave(i);
  if (n == 0 || !rs_start(rname, rport, wakes, n) || !key_start(wakes, n)) return 1;
  grace_ms = lim->grace_s * 1000;
  stop_wakes = wakes;
  nstop_wakes = n;
  listening_workers = n;
  running_workers = n;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = sig_quit;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGQUIT, &sa, nullptr) < 0) pWarn("Couldn't bind SIGQUIT to function :P...\n");
  for (int i = 1; i < n; i++) {
    pthread_t th;
    int err = pthread_create(&th, nullptr, worker_main, ws[i]);
    if (err) {
      pError("Couldn't start an event loop: %s", strerror(err));
      // Its wake-up stays open: the resolver may still write to it.
      ws[i]->wake = -1;
      key_leave(i);
      listener_on(ws[i], false);
      unmake(ws[i]);
      listening_workers--;
      running_workers--;
      continue;
    }
    pthread_detach(th);
  }
  worker_main(ws[0]);
  return 1;
}
