// SPDX-License-Identifier: BSD-2-Clause
// The replay memory in Redis; redis.h says what it promises.
#include "redis.h"

#include "common.h"
#include "link.h"
#include "loop.h"
#include "metrics.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <sys/epoll.h>
#include <ctime>

namespace {

// What rds_setup learnt.
struct Config {
  bool on;
  bool strict;
  long expiry;
  bool unix_path;
  char host[INET6_ADDRSTRLEN];  // numeric
  int port;
  char path[108];
  char shown[256];  // -R as given, for the log
} cfg;

}  // namespace

// One open question, in the order it was sent (Redis answers in order).
struct RdsWait {
  Link *l;  // null once the link is gone
  SrRedis *r;
  long sent;     // C_nowms() time, for the limit
  long sent_us;  // for the measured round trip
  RdsWait *next;
};

struct SrRedis {
  Worker *w;
  redisAsyncContext *ac;  // null while not connected
  uint32_t ev;            // what the epoll set waits for on its socket
  int fd;                 // the socket in the epoll set, -1 when none
  bool told;              // the outage has been logged
  long retry_at;          // no new attempt before this
  long now;
  RdsWait *head, *tail;   // questions sent and not answered, oldest first
  SrTimer timer;          // the oldest question's limit
  unsigned long answers;  // round trips measured, for the debug log
  long total_us;
};

namespace {

long now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000L + ts.tv_nsec / 1000;
}

void watch(SrRedis *r) {
  int fd = r->ac ? r->ac->c.fd : -1;
  struct epoll_event e;
  memset(&e, 0, sizeof e);
  e.events = r->ev;
  e.data.ptr = r;
  if (r->fd >= 0 && (fd != r->fd || !r->ev)) {
    epoll_ctl(r->w->ep, EPOLL_CTL_DEL, r->fd, &e);
    r->fd = -1;
  }
  if (fd < 0 || !r->ev) return;
  if (r->fd == fd) {
    epoll_ctl(r->w->ep, EPOLL_CTL_MOD, fd, &e);
  } else if (epoll_ctl(r->w->ep, EPOLL_CTL_ADD, fd, &e) == 0) {
    r->fd = fd;
  }
}

void add_read(void *p) {
  auto *r = static_cast<SrRedis *>(p);
  r->ev |= EPOLLIN;
  watch(r);
}
void del_read(void *p) {
  auto *r = static_cast<SrRedis *>(p);
  r->ev &= ~static_cast<uint32_t>(EPOLLIN);
  watch(r);
}
void add_write(void *p) {
  auto *r = static_cast<SrRedis *>(p);
  r->ev |= EPOLLOUT;
  watch(r);
}
void del_write(void *p) {
  auto *r = static_cast<SrRedis *>(p);
  r->ev &= ~static_cast<uint32_t>(EPOLLOUT);
  watch(r);
}
// hiredis is about to close the socket.
void cleanup(void *p) {
  auto *r = static_cast<SrRedis *>(p);
  r->ev = 0;
  r->ac = nullptr;
  watch(r);
}

// Sets the deadline of the oldest question. Should the heap have no room
// for it, each waiting link still has its handshake limit.
void arm(SrRedis *r) {
  if (r->head)
    sr_timerset(&r->w->timers, &r->timer, r->head->sent + RDS_TIMEOUT_MS);
  else
    sr_timerclear(&r->w->timers, &r->timer);
}

void went_down(SrRedis *r, const char *why) {
  met_set(MET_RDS_DOWN, 1);
  r->ac = nullptr;
  r->retry_at = r->now + RDS_RETRY_MS;
  if (r->told) return;
  r->told = true;
  if (cfg.strict)
    pWarn("Redis at %s cannot be reached (%s); refusing new links until it can (-X).", cfg.shown,
          why);
  else
    pWarn("Redis at %s cannot be reached (%s); openings are checked against this server's own "
          "memory until it can.",
          cfg.shown, why);
}

void on_connect(const redisAsyncContext *ac, int status) {
  auto *r = static_cast<SrRedis *>(ac->data);
  if (status != REDIS_OK) {
    went_down(r, ac->errstr[0] ? ac->errstr : "connection failed");
    return;
  }
  if (r->told) pWarn("Redis at %s can be reached again.", cfg.shown);
  r->told = false;
  met_set(MET_RDS_DOWN, 0);
}

void on_disconnect(const redisAsyncContext *ac, int status) {
  auto *r = static_cast<SrRedis *>(ac->data);
  went_down(r, status == REDIS_OK ? "connection closed" : ac->errstr[0] ? ac->errstr : "failure");
}

void on_reply(redisAsyncContext *ac, void *reply, void *privdata) {
  auto *q = static_cast<RdsWait *>(privdata);
  SrRedis *r = q->r;
  // Answers come in the order of the questions.
  if (r->head == q) {
    r->head = q->next;
    if (!r->head) r->tail = nullptr;
  }
  auto *rep = static_cast<redisReply *>(reply);
  RdsAnswer a = RDS_DOWN;
  if (rep && rep->type == REDIS_REPLY_STATUS)
    a = RDS_NEW;
  else if (rep && rep->type == REDIS_REPLY_NIL)
    a = RDS_SEEN;
  if (rep && a == RDS_DOWN && !r->told) {
    // An error answer (out of memory, a read-only replica): an outage
    // too, told once until an answer comes through again.
    r->told = true;
    met_set(MET_RDS_DOWN, 1);
    pWarn("Redis at %s answered: %s", cfg.shown,
          rep->type == REDIS_REPLY_ERROR ? rep->str : "something else than OK or nil");
  } else if (a != RDS_DOWN && r->told) {
    r->told = false;
    pWarn("Redis at %s can be reached again.", cfg.shown);
  }
  if (rep && a == RDS_DOWN) met_add(MET_RDS_ERRORS);
  if (a != RDS_DOWN) {
    long us = now_us() - q->sent_us;
    met_add(MET_RDS_ANSWERS);
    met_set(MET_RDS_DOWN, 0);
    met_observe(MET_H_REDIS, us);
    r->answers++;
    r->total_us += us;
    pDebug("Redis answered in %ld us (%lu answers, %ld us on average).", us, r->answers,
           r->total_us / static_cast<long>(r->answers));
  }
  Link *l = q->l;
  Worker *w = r->w;
  long now = r->now;
  if (l) l->rwait = nullptr;
  free(q);
  (void)ac;
  arm(r);
  if (l) link_remembered(w, l, a, now);
}

// Starts a connection. False when none could be started.
bool connect_now(SrRedis *r) {
  redisAsyncContext *ac = cfg.unix_path ? redisAsyncConnectUnix(cfg.path)
                                        : redisAsyncConnect(cfg.host, cfg.port);
  if (!ac) {
    went_down(r, "no memory");
    return false;
  }
  if (ac->err) {
    went_down(r, ac->errstr);
    redisAsyncFree(ac);
    r->ac = nullptr;
    return false;
  }
  ac->data = r;
  ac->ev.data = r;
  ac->ev.addRead = add_read;
  ac->ev.delRead = del_read;
  ac->ev.addWrite = add_write;
  ac->ev.delWrite = del_write;
  ac->ev.cleanup = cleanup;
  redisAsyncSetConnectCallback(ac, on_connect);
  redisAsyncSetDisconnectCallback(ac, on_disconnect);
  r->ac = ac;
  // The connect's completion shows as writable.
  add_write(r);
  return true;
}

}  // namespace

bool rds_setup(const char *address, long expiry, bool strict) {
  memset(&cfg, 0, sizeof cfg);
  snprintf(cfg.shown, sizeof cfg.shown, "%s", address);
  cfg.expiry = expiry;
  cfg.strict = strict;
  if (strchr(address, '/')) {
    if (strlen(address) >= sizeof cfg.path) {
      pError("-R: the socket path '%s' is too long.", address);
      return false;
    }
    cfg.unix_path = true;
    snprintf(cfg.path, sizeof cfg.path, "%s", address);
    cfg.on = true;
    return true;
  }
  char *host = nullptr;
  int port = 0;
  if (hostnport(address, &host, &port) != 1 || !host || !*host || port < 1 || port > 65535) {
    pError("-R needs host:port or the path of a Unix socket, not '%s'.", address);
    free(host);
    return false;
  }
  // Resolved here, once: a worker never waits for a name.
  int n = 0;
  C_addr *addrs = C_resolve(host, port, &n);
  if (n < 1) {
    pError("-R: couldn't resolve '%s'.", host);
    free(host);
    free(addrs);
    return false;
  }
  const struct sockaddr_storage &ss = addrs[0].ss;
  if (ss.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in *>(&ss)->sin_addr, cfg.host,
              sizeof cfg.host);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<const struct sockaddr_in6 *>(&ss)->sin6_addr, cfg.host,
              sizeof cfg.host);
  cfg.port = port;
  free(host);
  free(addrs);
  cfg.on = true;
  return true;
}

bool rds_enabled(void) { return cfg.on; }

bool rds_strict(void) { return cfg.strict; }

SrRedis *rds_new(Worker *w) {
  if (!cfg.on) return nullptr;
  auto *r = static_cast<SrRedis *>(calloc(1, sizeof(SrRedis)));
  if (!r) return nullptr;
  r->w = w;
  r->fd = -1;
  r->timer.owner = r;
  return r;
}

void rds_free(SrRedis *r) {
  if (!r) return;
  if (r->ac) redisAsyncFree(r->ac);
  r->ac = nullptr;
  sr_timerclear(&r->w->timers, &r->timer);
  free(r);
}

void rds_ask(SrRedis *r, Link *l, const unsigned char opening[8], long now) {
  r->now = now;
  if (!r->ac && (now < r->retry_at || !connect_now(r))) {
    met_add(MET_RDS_ERRORS);
    link_remembered(r->w, l, RDS_DOWN, now);
    return;
  }
  auto *q = static_cast<RdsWait *>(calloc(1, sizeof(RdsWait)));
  if (!q) {
    link_remembered(r->w, l, RDS_DOWN, now);
    return;
  }
  q->l = l;
  q->r = r;
  q->sent = now;
  q->sent_us = now_us();
  if (redisAsyncCommand(r->ac, on_reply, q, "SET radidez:opening:%b 1 NX EX %ld", opening,
                        static_cast<size_t>(8), cfg.expiry) != REDIS_OK) {
    free(q);
    link_remembered(r->w, l, RDS_DOWN, now);
    return;
  }
  l->rwait = q;
  if (r->tail) r->tail->next = q; else r->head = q;
  r->tail = q;
  if (r->head == q) arm(r);
}

void rds_forget(Link *l) {
  if (!l->rwait) return;
  l->rwait->l = nullptr;
  l->rwait = nullptr;
}

void rds_event(SrRedis *r, uint32_t ev, long now) {
  r->now = now;
  if (r->ac && (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) redisAsyncHandleWrite(r->ac);
  if (r->ac && (ev & (EPOLLIN | EPOLLERR | EPOLLHUP))) redisAsyncHandleRead(r->ac);
}

void rds_timer(SrRedis *r, long now) {
  r->now = now;
  if (!r->head) return;
  if (now < r->head->sent + RDS_TIMEOUT_MS) {
    arm(r);
    return;
  }
  // The oldest question has waited too long: the connection goes, and
  // every open question is answered RDS_DOWN as hiredis lets it go.
  redisAsyncContext *ac = r->ac;
  met_add(MET_RDS_TIMEOUTS);
  went_down(r, "no answer in time");
  if (ac) redisAsyncFree(ac);
}
