// SPDX-License-Identifier: BSD-2-Clause
// The metrics port (-M): GET /metrics over plain HTTP/1.1, served by the
// workers' event loops like the links. Every worker holds the listening
// socket in its epoll set (EPOLLEXCLUSIVE) and serves up to HTTP_SLOTS
// scrapes at once, each within HTTP_LIMIT_MS and a request of at most
// HTTP_MAX bytes; a newcomer over that pushes out the worker's oldest. The
// answer closes the connection. Anything but a well-formed GET /metrics
// gets a short error status.
#ifndef RADIDEZ_HTTP_H
#define RADIDEZ_HTTP_H

#include "timers.h"

#include <cstddef>
#include <cstdint>

struct Worker;

constexpr int HTTP_SLOTS = 4;          // scrapes at once, per worker
constexpr long HTTP_LIMIT_MS = 10000;  // a scrape's whole time
constexpr size_t HTTP_MAX = 4096;      // a request's bytes, up to the end of its headers

struct HttpConn {
  int fd;            // -1: the slot is free
  SrTimer timer;     // the connection's time limit
  long since;        // when it was accepted
  bool reg;          // in the epoll set
  bool answered;     // the answer is queued
  bool sent;         // ... and has left: waiting for the scraper's end
  char *out;         // the answer (malloc'd; null when out of memory) and how much has left
  size_t outlen, outoff;
  size_t inlen;
  char in[HTTP_MAX];
};

struct SrHttp {
  int lsock;         // the metrics port, shared by the workers
  bool listening;    // in the worker's epoll set
  SrTimer pause;     // after an accept failure: when the port comes back
  HttpConn c[HTTP_SLOTS];
};

// Opens the metrics port at `where` (a numeric IPv4 address or a bracketed
// IPv6 one, a colon and a port). -1 after logging why not.
int http_listen(const char *where);

// The worker's side of the port `lsock`; null after logging (no memory).
SrHttp *http_new(Worker *w, int lsock);

// Closes the worker's scrapes and takes the port out of its epoll set.
void http_free(Worker *w, SrHttp *h);

// True when the epoll cookie or timer owner `p` is the worker's HTTP side.
bool http_mine(const SrHttp *h, const void *p);

// An epoll event `ev` for `p` (http_mine).
void http_event(Worker *w, void *p, uint32_t ev, long now);

// A timer of `p` (http_mine) is due; the loop has cleared it.
void http_timer(Worker *w, void *p, long now);

#endif
