// SPDX-License-Identifier: BSD-2-Clause
// radidez's workers: each a thread with its own epoll set that holds the
// shared listening socket (EPOLLEXCLUSIVE, so a new connection wakes one
// worker) and the sockets of the links it accepted, and its own heap of
// deadlines. Nothing a worker calls waits.
#ifndef RADIDEZ_LOOP_H
#define RADIDEZ_LOOP_H

#include "admission.h"
#include "common.h"
#include "timers.h"

#include <cstdint>

struct Link;
struct ProxyTrust;
struct SrRedis;
struct SrHttp;

struct Worker {
  int ep;
  int lsock;
  int wake;           // eventfd in the epoll set: shared state changed (a new answer)
  bool listening;     // the listener is in the epoll set
  long relisten_at;   // when a paused listener comes back
  int pause_ms;       // the next pause after an accept failure
  int fail_err;       // the accept failure being repeated, and how often
  unsigned long fail_count;
  int spare;          // held in reserve for refusing a connection at EMFILE
  int pending_cap;
  const ProxyTrust *trust;  // the balancers whose PROXY headers are read (-P), or null
  SrRedis *redis;     // the connection to the shared replay memory (-R), or null
  SrHttp *http;       // the metrics port (-M), or null
  int index;          // 0 for the first worker...
  const struct SrKey *keyrec;  // the key new links start from (keys.h)
  SrTimers timers;
  Link *phead, *ptail;  // links in the handshake, oldest first
  int npending;
  Link *waiting;      // links waiting for the target's first answer (chained by wnext)
  AdmGroups *groups;    // the same links grouped by source
  Link *dhead, *dtail;  // links in their drain, oldest first
  int ndrain, drain_cap;
  long idle_ms;         // -i: a relay with no byte either way for so long ends; 0 never
  Link *dead;         // closed links, freed after the batch (chained by next)
  Link *all;          // every link not yet freed (chained by anext)
  bool stopping;      // a graceful stop (SIGQUIT) began: the listener is out
  long stop_at;       // when the links still open then are reset
  long nlinks;        // links allocated
  long freed;         // links freed since the last trim
  long busy_at;       // when it last had links
  unsigned char scratch[64 * 1024];
};

// Makes w's epoll set wait for `events` on the client's (`target` false)
// or the target's socket `fd` of link l; 0 takes the socket out, EPOLLERR
// alone keeps it in for its errors and hang-up only. Keeps the link's
// record of what is registered.
void sr_interest(Worker *w, Link *l, bool target, int fd, uint32_t events);

// Notes a socket a link holds, so that SIGTERM can reset every link: the
// handler gives each socket up to the highest one noted SO_LINGER 0, and the
// exit then resets them.
void sr_notefd(int fd);

// Adds l at the end of w's list of links in the handshake, and of its
// source's group (l->src). False when out of memory; l is then in neither.
bool sr_pend(Worker *w, Link *l);

// Takes l out of that list and its group; nothing happens when it is not
// in them.
void sr_unpend(Worker *w, Link *l);

// Puts a new link on w's list of every link (until the loop frees it).
void sr_adopt(Worker *w, Link *l);

// Puts l on w's list of links waiting for the target's addresses; the loop
// hands each to link_resolved when an answer is announced.
void sr_await(Worker *w, Link *l);

// Takes l out of that list; nothing happens when it is not in it.
void sr_unawait(Worker *w, Link *l);

#endif
