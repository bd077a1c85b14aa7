// SPDX-License-Identifier: BSD-2-Clause
// The replay memory in Redis; redis.h says what it promises.
#include "redis.h"

#include "common.h"
#include "link.h"
#include "loop.h"
#include "metrics.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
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
  long held;        // openings kept per worker during an outage
} cfg;

}  // namespace

// What a question to Redis is for.
enum RdsKind {
  RDS_ASK,   // a link's opening: new or seen?
  RDS_PING,  // after an outage: does Redis answer again?
  RDS_BACK,  // an opening accepted during an outage, written back
};

// One open question, in the order it was sent (Redis answers in order).
struct RdsWait {
  RdsKind kind;
  Link *l;  // RDS_ASK: null once the link is gone
  SrRedis *r;
  long sent;     // C_nowms() time, for the limit
  long sent_us;  // for the measured round trip
  uint64_t opening;  // RDS_ASK, RDS_BACK
  long at;           // RDS_BACK: when it was accepted
  RdsWait *next;
};

// An opening accepted while Redis could not be asked, to be written when
// it answers again.
struct RdsHeld {
  uint64_t opening;
  long at;  // when it was accepted (C_nowms())
};

struct SrRedis {
  Worker *w;
  redisAsyncContext *ac;  // null while not connected
  uint32_t ev;            // what the epoll set waits for on its socket
  int fd;                 // the socket in the epoll set, -1 when none
  bool told;              // the outage has been logged: Redis is taken as down
  bool probing;           // connected after an outage: waiting for the PING's answer
  long retry_at;          // no new attempt before this
  long now;
  RdsWait *head, *tail;   // questions sent and not answered, oldest first
  SrTimer timer;          // the oldest question's limit, or the next attempt
  unsigned long answers;  // round trips measured, for the debug log
  long total_us;
  // Openings accepted while Redis could not be asked: a ring of `cap`
  // (allocated when the first comes), the oldest at `first`.
  RdsHeld *held;
  long cap, first, nheld;
  long sending;            // write-backs sent and not answered
  unsigned long dropped;   // pushed out of the full ring since the last write-back
  unsigned long written;   // written back since the last one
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

// Sets the deadline: the oldest question's limit; with none, while Redis
// is taken as down and not being tried, the next attempt. Should the heap
// have no room for it, each waiting link still has its handshake limit.
void arm(SrRedis *r) {
  if (r->head)
    sr_timerset(&r->w->timers, &r->timer, r->head->sent + RDS_TIMEOUT_MS);
  else if (r->told && !r->ac)
    sr_timerset(&r->w->timers, &r->timer, r->retry_at);
  else
    sr_timerclear(&r->w->timers, &r->timer);
}

void went_down(SrRedis *r, const char *why) {
  met_set(MET_RDS_DOWN, 1);
  r->ac = nullptr;
  r->probing = false;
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

// Keeps an opening accepted while Redis could not be asked, pushing out
// the oldest kept when the ring is full.
void hold(SrRedis *r, uint64_t opening, long at) {
  if (!r->held) {
    r->held = static_cast<RdsHeld *>(malloc(sizeof(RdsHeld) * static_cast<size_t>(cfg.held)));
    if (!r->held) {
      r->dropped++;
      return;
    }
    r->cap = cfg.held;
    r->first = r->nheld = 0;
  }
  if (r->nheld == r->cap) {
    r->first = (r->first + 1) % r->cap;
    r->nheld--;
    r->dropped++;
  }
  r->held[(r->first + r->nheld) % r->cap] = {opening, at};
  r->nheld++;
}

// A link's question that Redis could not answer: without -X the link goes
// on, checked by this server's memory alone, and its opening is kept to be
// written once Redis answers again.
void answer_down(SrRedis *r, Link *l, uint64_t opening, long now) {
  if (!cfg.strict) hold(r, opening, now);
  link_remembered(r->w, l, RDS_DOWN, now);
}

// Appends a question sent with redisAsyncCommand.
void queue(SrRedis *r, RdsWait *q) {
  if (r->tail) r->tail->next = q; else r->head = q;
  r->tail = q;
  if (r->head == q) arm(r);
}

RdsWait *question(SrRedis *r, RdsKind kind, uint64_t opening, long at) {
  auto *q = static_cast<RdsWait *>(calloc(1, sizeof(RdsWait)));
  if (!q) return nullptr;
  q->kind = kind;
  q->r = r;
  q->sent = r->now;
  q->sent_us = now_us();
  q->opening = opening;
  q->at = at;
  return q;
}

void on_reply(redisAsyncContext *ac, void *reply, void *privdata);

// SET with NX and the expiry left of an opening accepted at `at`. False
// when it could not be sent.
bool send_set(SrRedis *r, RdsWait *q) {
  long left = cfg.expiry - (r->now - q->at) / 1000;
  if (left < 1) left = 1;
  return redisAsyncCommand(r->ac, on_reply, q, "SET radidez:opening:%b 1 NX EX %ld", &q->opening,
                           static_cast<size_t>(8), left) == REDIS_OK;
}

// Writes back the openings kept during an outage, a batch at a time, once
// Redis answers; says how it went when the last is written.
void write_back(SrRedis *r) {
  while (r->ac && !r->told && r->nheld && r->sending < RDS_BATCH) {
    RdsHeld h = r->held[r->first];
    RdsWait *q = question(r, RDS_BACK, h.opening, h.at);
    if (!q) return;
    if (!send_set(r, q)) {
      free(q);
      return;
    }
    r->first = (r->first + 1) % r->cap;
    r->nheld--;
    r->sending++;
    queue(r, q);
  }
  if (r->nheld || r->sending || r->told || !(r->written || r->dropped)) return;
  if (r->dropped)
    pWarn("Redis at %s: wrote %lu openings accepted while it could not be reached; %lu more "
          "were dropped from the full queue of %ld, and a replay of those links to another "
          "server passes within their -E expiry.",
          cfg.shown, r->written, r->dropped, cfg.held);
  else
    pWarn("Redis at %s: wrote %lu openings accepted while it could not be reached.", cfg.shown,
          r->written);
  r->written = r->dropped = 0;
  free(r->held);
  r->held = nullptr;
  r->cap = r->first = 0;
}

// Redis answered, with OK, nil or PONG: the end of an outage is said once.
void back_again(SrRedis *r) {
  r->probing = false;
  if (!r->told) return;
  r->told = false;
  pWarn("Redis at %s can be reached again.", cfg.shown);
}

void on_connect(const redisAsyncContext *ac, int status) {
  auto *r = static_cast<SrRedis *>(ac->data);
  // Connected is not answering (a stopped Redis still accepts): the PING
  // sent with the connect tells.
  if (status != REDIS_OK) went_down(r, ac->errstr[0] ? ac->errstr : "connection failed");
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
    a = RDS_NEW;  // OK, or PONG
  else if (rep && rep->type == REDIS_REPLY_NIL)
    a = RDS_SEEN;
  if (rep && a == RDS_DOWN && (!r->told || r->probing)) {
    // An error answer (out of memory, a read-only replica): an outage
    // too, told once until an answer comes through again. Redis answers,
    // though: the links' questions go to it again, and fail at once.
    r->probing = false;
    r->told = true;
    met_set(MET_RDS_DOWN, 1);
    pWarn("Redis at %s answered: %s", cfg.shown,
          rep->type == REDIS_REPLY_ERROR ? rep->str : "something else than OK or nil");
  } else if (a != RDS_DOWN) {
    back_again(r);
  }
  if (rep && a == RDS_DOWN) met_add(MET_RDS_ERRORS);
  if (a != RDS_DOWN) met_set(MET_RDS_DOWN, 0);
  if (a != RDS_DOWN && q->kind == RDS_ASK) {  // the links' round trips
    long us = now_us() - q->sent_us;
    met_add(MET_RDS_ANSWERS);
    met_observe(MET_H_REDIS, us);
    r->answers++;
    r->total_us += us;
    pDebug("Redis answered in %ld us (%lu answers, %ld us on average).", us, r->answers,
           r->total_us / static_cast<long>(r->answers));
  }
  Link *l = q->l;
  Worker *w = r->w;
  long now = r->now;
  RdsWait done = *q;
  if (l) l->rwait = nullptr;
  free(q);
  (void)ac;
  if (done.kind == RDS_BACK) {
    r->sending--;
    if (a == RDS_DOWN)
      hold(r, done.opening, done.at);  // kept again, last
    else
      r->written++;
  }
  write_back(r);
  arm(r);
  if (done.kind == RDS_ASK && l) {
    if (a == RDS_DOWN)
      answer_down(r, l, done.opening, now);
    else
      link_remembered(w, l, a, now);
  }
}

// Starts a connection and sends the PING that says whether Redis answers.
// False when none could be started.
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
  RdsWait *q = question(r, RDS_PING, 0, 0);
  if (!q || redisAsyncCommand(ac, on_reply, q, "PING") != REDIS_OK) {
    free(q);
    r->ac = nullptr;
    redisAsyncFree(ac);
    went_down(r, "no memory");
    return false;
  }
  r->probing = r->told;
  queue(r, q);
  return true;
}

}  // namespace

bool rds_setup(const char *address, long expiry, bool strict) {
  memset(&cfg, 0, sizeof cfg);
  snprintf(cfg.shown, sizeof cfg.shown, "%s", address);
  cfg.expiry = expiry;
  cfg.strict = strict;
  // For tests: a smaller queue of openings kept during an outage.
  cfg.held = RDS_HELD;
  if (const char *text = getenv("TARNEL_REDIS_HELD")) {
    char *end;
    long n = strtol(text, &end, 10);
    if (*text && !*end && n >= 1 && n <= RDS_HELD)
      cfg.held = n;
    else
      pWarn("Ignoring TARNEL_REDIS_HELD=%s: not a number from 1 to %ld.", text, RDS_HELD);
  }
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
  redisAsyncContext *ac = r->ac;
  r->ac = nullptr;
  if (ac) redisAsyncFree(ac);
  sr_timerclear(&r->w->timers, &r->timer);
  free(r->held);
  free(r);
}

void rds_ask(SrRedis *r, Link *l, const unsigned char opening[8], long now) {
  r->now = now;
  uint64_t v;
  memcpy(&v, opening, 8);
  if (!r->ac && now >= r->retry_at) connect_now(r);
  // After an outage no link waits for the answer to the PING that would
  // say Redis is back.
  if (!r->ac || r->probing) {
    met_add(MET_RDS_ERRORS);
    arm(r);
    answer_down(r, l, v, now);
    return;
  }
  RdsWait *q = question(r, RDS_ASK, v, now);
  if (!q || !send_set(r, q)) {
    free(q);
    answer_down(r, l, v, now);
    return;
  }
  q->l = l;
  l->rwait = q;
  queue(r, q);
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
  if (!r->ac) arm(r);
}

void rds_timer(SrRedis *r, long now) {
  r->now = now;
  if (!r->head) {
    // Down and not being tried: try again, links or not, so that the
    // return is seen and the openings kept meanwhile are written.
    if (r->told && !r->ac && now >= r->retry_at) connect_now(r);
    arm(r);
    return;
  }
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
  arm(r);
}
