// SPDX-License-Identifier: BSD-2-Clause
// The replay memory that several radidez behind one balancer share (-R):
// each accepted client opening is SET in Redis with NX and an expiry, so
// that an opening any instance accepted is refused by all of them.
//
// Each worker has its own connection, driven by hiredis's non-blocking API
// from the worker's epoll set and deadline heap: a link asks and moves on
// when the answer comes; no worker waits for Redis. When Redis cannot be
// reached the answer is RDS_DOWN: for the questions open when one goes
// unanswered for RDS_TIMEOUT_MS (a Redis that has stopped), at once for
// every question from then on (or while the connection is refused or
// lost), until Redis answers again. Meanwhile a new connection is tried
// once a second, links or not, and counts only once Redis has answered
// the PING sent with it: a stopped Redis still accepts connections.
//
// Without -X the openings accepted while Redis could not be asked are kept
// (RDS_HELD per worker, the oldest pushed out first) and written to Redis,
// with what is left of their expiry, once it answers again.
#ifndef RADIDEZ_REDIS_H
#define RADIDEZ_REDIS_H

#include <cstdint>

struct Worker;
struct Link;
struct SrRedis;

constexpr long RDS_TIMEOUT_MS = 1000;   // an unanswered question: Redis is down
constexpr long RDS_RETRY_MS = 1000;     // between attempts to connect
constexpr long RDS_EXPIRY = 86400;      // default -E: seconds an opening is kept
constexpr long RDS_HELD = 131072;       // openings kept per event loop during an outage (2 MiB)
constexpr long RDS_BATCH = 256;         // write-backs in flight at once

enum RdsAnswer {
  RDS_NEW,   // no instance accepted this opening before; it is now recorded
  RDS_SEEN,  // an instance accepted it before: a replay
  RDS_DOWN,  // Redis could not be asked
};

// Sets the shared memory up from main, before the first worker starts:
// `address` is host:port (a name is resolved now, once) or the path of a
// Unix socket; openings are kept `expiry` seconds. With `strict`, links are
// refused while Redis cannot be reached; otherwise the server's own memory
// decides alone meanwhile. False after a reported failure.
bool rds_setup(const char *address, long expiry, bool strict);

// True once rds_setup has succeeded.
bool rds_enabled(void);

// True when links are refused while Redis cannot be reached.
bool rds_strict(void);

// A worker's connection (not yet connected); null when rds_setup did not
// succeed or memory ran out.
SrRedis *rds_new(Worker *w);

// Closes the connection; questions still open get RDS_DOWN.
void rds_free(SrRedis *r);

// Asks whether the client opening `opening` (8 bytes) is new, and records
// it. The answer goes to link_remembered: later, or from within this call
// when Redis cannot be asked now.
void rds_ask(SrRedis *r, Link *l, const unsigned char opening[8], long now);

// Forgets the question of link l, which ends before its answer; nothing
// happens when it has none.
void rds_forget(Link *l);

// An epoll event `ev` on the connection's socket.
void rds_event(SrRedis *r, uint32_t ev, long now);

// The connection's deadline is due (the loop has already cleared it).
void rds_timer(SrRedis *r, long now);

// The answer to rds_ask for link l; defined by the link.
void link_remembered(Worker *w, Link *l, RdsAnswer answer, long now);

#endif
