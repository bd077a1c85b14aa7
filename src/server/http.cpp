// SPDX-License-Identifier: BSD-2-Clause
// The metrics port on the event loops; http.h tells what it serves.
//
// A request is read until the blank line that ends its headers; only the
// request line matters. The answer is written as the socket takes it; then
// the socket is shut down for writing and kept until the scraper closes, so
// that no unread byte turns the close into a reset that could cut the
// answer short.
#include "http.h"

#include "admission.h"
#include "common.h"
#include "loop.h"
#include "metrics.h"
#include "redis.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr long PAUSE_MS = 1000;  // after an accept failure

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

void interest(Worker *w, HttpConn *c, uint32_t events) {
  struct epoll_event ev;
  memset(&ev, 0, sizeof ev);
  ev.events = events;
  ev.data.ptr = c;
  if (epoll_ctl(w->ep, c->reg ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->fd, &ev) == 0) c->reg = true;
}

void finish(Worker *w, HttpConn *c) {
  sr_timerclear(&w->timers, &c->timer);
  if (c->fd >= 0) close(c->fd);  // closing takes it out of the epoll set
  c->fd = -1;
  c->reg = false;
  free(c->out);
  c->out = nullptr;
  c->outlen = c->outoff = c->inlen = 0;
  c->answered = c->sent = false;
}

// Queues an answer: a status line, the headers and `body`, which the
// answer takes over (malloc'd; null for a short one of its own).
void answer(HttpConn *c, const char *status, const char *extra, char *body, size_t blen) {
  char shortbody[128];
  if (!body) {
    int n = snprintf(shortbody, sizeof shortbody, "%s\n", status);
    blen = n > 0 ? static_cast<size_t>(n) : 0;
  }
  char headbuf[320];
  int hn = snprintf(headbuf, sizeof headbuf,
                    "HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n%s"
                    "Connection: close\r\n\r\n",
                    status, body ? "text/plain; version=0.0.4; charset=utf-8" : "text/plain",
                    blen, extra);
  size_t hlen = hn > 0 ? static_cast<size_t>(hn) : 0;
  c->out = static_cast<char *>(malloc(hlen + blen));
  if (c->out) {
    memcpy(c->out, headbuf, hlen);
    memcpy(c->out + hlen, body ? body : shortbody, blen);
    c->outlen = hlen + blen;
  }
  free(body);
  c->answered = true;
}

// The end of the headers in what was read, or null.
const char *headers_end(const HttpConn *c) {
  for (size_t i = 0; i + 1 < c->inlen; i++) {
    if (c->in[i] != '\n') continue;
    if (c->in[i + 1] == '\n') return c->in + i + 2;
    if (i + 2 < c->inlen && c->in[i + 1] == '\r' && c->in[i + 2] == '\n') return c->in + i + 3;
  }
  return nullptr;
}

// Answers a whole request.
void respond(HttpConn *c) {
  const char *line = c->in;
  const char *eol = static_cast<const char *>(memchr(line, '\n', c->inlen));
  size_t len = static_cast<size_t>(eol - line);
  if (len && line[len - 1] == '\r') len--;
  const char *sp1 = static_cast<const char *>(memchr(line, ' ', len));
  const char *sp2 = sp1 ? static_cast<const char *>(memchr(sp1 + 1, ' ', len - (sp1 + 1 - line)))
                        : nullptr;
  const char *version = sp2 ? sp2 + 1 : nullptr;
  size_t vlen = version ? len - static_cast<size_t>(version - line) : 0;
  if (!sp2 || sp1 == line || sp2 == sp1 + 1 || vlen != 8 || memcmp(version, "HTTP/1.", 7) != 0 ||
      (version[7] != '0' && version[7] != '1')) {
    answer(c, "400 Bad Request", "", nullptr, 0);
    return;
  }
  size_t mlen = static_cast<size_t>(sp1 - line);
  if (mlen != 3 || memcmp(line, "GET", 3) != 0) {
    answer(c, "405 Method Not Allowed", "Allow: GET\r\n", nullptr, 0);
    return;
  }
  size_t plen = static_cast<size_t>(sp2 - sp1 - 1);
  const char *path = sp1 + 1;
  bool metrics = (plen == 8 && memcmp(path, "/metrics", 8) == 0) ||
                 (plen > 8 && memcmp(path, "/metrics?", 9) == 0);
  if (!metrics) {
    answer(c, "404 Not Found", "", nullptr, 0);
    return;
  }
  MetProcess p;
  p.links_open = adm_open();
  p.links_max = adm_maxconn();
  p.replay_entries = adm_replayheld();
  p.replay_capacity = adm_replaywindow();
  p.redis = rds_enabled();
  size_t blen = 0;
  char *body = met_render(&p, &blen);
  if (!body) {
    answer(c, "503 Service Unavailable", "", nullptr, 0);
    return;
  }
  answer(c, "200 OK", "", body, blen);
}

// Writes what the socket takes; once all is out, shuts it down for writing
// and waits for the scraper's end.
void flush(Worker *w, HttpConn *c) {
  if (!c->out) {  // no memory for the answer
    finish(w, c);
    return;
  }
  while (c->outoff < c->outlen) {
    ssize_t n = send(c->fd, c->out + c->outoff, c->outlen - c->outoff, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && would_block(errno)) {
      interest(w, c, EPOLLOUT);
      return;
    }
    if (n <= 0) {
      finish(w, c);
      return;
    }
    c->outoff += static_cast<size_t>(n);
  }
  shutdown(c->fd, SHUT_WR);
  free(c->out);
  c->out = nullptr;
  c->sent = true;
  interest(w, c, EPOLLIN);
}

// Reads the request, or after the answer, whatever comes until the end.
void readable(Worker *w, HttpConn *c) {
  for (;;) {
    char sink[512];
    char *dst = c->answered ? sink : c->in + c->inlen;
    size_t room = c->answered ? sizeof sink : HTTP_MAX - c->inlen;
    ssize_t n = recv(c->fd, dst, room, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && would_block(errno)) return;
    if (n <= 0) {
      finish(w, c);
      return;
    }
    if (c->answered) continue;
    c->inlen += static_cast<size_t>(n);
    if (headers_end(c)) {
      respond(c);
    } else if (c->inlen == HTTP_MAX) {
      answer(c, "431 Request Header Fields Too Large", "", nullptr, 0);
    } else {
      continue;
    }
    flush(w, c);
    return;
  }
}

void listener(Worker *w, SrHttp *h, bool on) {
  if (h->listening == on) return;
  struct epoll_event ev;
  memset(&ev, 0, sizeof ev);
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = &h->lsock;
  epoll_ctl(w->ep, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, h->lsock, &ev);
  h->listening = on;
}

void accept_all(Worker *w, SrHttp *h, long now) {
  for (int i = 0; i < HTTP_SLOTS; i++) {
    int s = accept4(h->lsock, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0) {
      if (errno == EINTR) continue;
      if (would_block(errno) || errno == ECONNABORTED) return;
      // Out of descriptors or memory: the port rests for a moment rather
      // than waking the loop again and again.
      listener(w, h, false);
      if (!sr_timerset(&w->timers, &h->pause, now + PAUSE_MS)) listener(w, h, true);
      return;
    }
    HttpConn *c = nullptr;
    for (HttpConn &x : h->c)
      if (x.fd < 0 && !c) c = &x;
    if (!c) {  // every slot busy: the oldest scrape goes
      c = &h->c[0];
      for (HttpConn &x : h->c)
        if (x.since < c->since) c = &x;
      finish(w, c);
    }
    c->fd = s;
    c->since = now;
    interest(w, c, EPOLLIN);
    if (!c->reg || !sr_timerset(&w->timers, &c->timer, now + HTTP_LIMIT_MS)) {
      finish(w, c);
      continue;
    }
    readable(w, c);
  }
}

}  // namespace

int http_listen(const char *where) {
  struct sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  socklen_t len = 0;
  const char *colon = strrchr(where, ':');
  char host[INET6_ADDRSTRLEN + 2];
  size_t hlen = colon ? static_cast<size_t>(colon - where) : 0;
  char *end = nullptr;
  long port = colon ? strtol(colon + 1, &end, 10) : 0;
  bool ok = colon && hlen < sizeof host && end != colon + 1 && !*end && port > 0 && port < 65536;
  if (ok) {
    memcpy(host, where, hlen);
    host[hlen] = 0;
    auto *v4 = reinterpret_cast<struct sockaddr_in *>(&ss);
    auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
    if (hlen > 2 && host[0] == '[' && host[hlen - 1] == ']') {
      host[hlen - 1] = 0;
      ok = inet_pton(AF_INET6, host + 1, &v6->sin6_addr) == 1;
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof *v6;
    } else {
      ok = inet_pton(AF_INET, host, &v4->sin_addr) == 1;
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof *v4;
    }
  }
  if (!ok) {
    pError("-M needs a numeric address and a port, such as 127.0.0.1:9120 or [::1]:9120, not "
           "'%s'.", where);
    return -1;
  }
  int s = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  if (s >= 0) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (s < 0 || bind(s, reinterpret_cast<struct sockaddr *>(&ss), len) < 0 || listen(s, 64) < 0) {
    pError("Couldn't listen for metrics on %s: %s", where, strerror(errno));
    if (s >= 0) close(s);
    return -1;
  }
  return s;
}

SrHttp *http_new(Worker *w, int lsock) {
  auto *h = static_cast<SrHttp *>(calloc(1, sizeof(SrHttp)));
  if (!h) {
    pError("Couldn't allocate an event loop.");
    return nullptr;
  }
  h->lsock = lsock;
  h->pause.owner = h;
  for (HttpConn &c : h->c) {
    c.fd = -1;
    c.timer.owner = &c;
  }
  listener(w, h, true);
  return h;
}

void http_free(Worker *w, SrHttp *h) {
  if (!h) return;
  for (HttpConn &c : h->c) finish(w, &c);
  sr_timerclear(&w->timers, &h->pause);
  listener(w, h, false);
  free(h);
}

bool http_mine(const SrHttp *h, const void *p) {
  if (!h) return false;
  if (p == h || p == &h->lsock) return true;
  auto *c = static_cast<const HttpConn *>(p);
  return c >= h->c && c < h->c + HTTP_SLOTS;
}

void http_event(Worker *w, void *p, uint32_t ev, long now) {
  SrHttp *h = w->http;
  if (p == &h->lsock) {
    accept_all(w, h, now);
    return;
  }
  auto *c = static_cast<HttpConn *>(p);
  if (c->fd < 0) return;
  if (c->answered && !c->sent && (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
    flush(w, c);
    return;
  }
  if (ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) readable(w, c);
}

void http_timer(Worker *w, void *p, long) {
  SrHttp *h = w->http;
  if (p == h) {
    listener(w, h, true);
    return;
  }
  finish(w, static_cast<HttpConn *>(p));
}
