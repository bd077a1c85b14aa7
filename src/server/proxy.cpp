// SPDX-License-Identifier: BSD-2-Clause
// The PROXY protocol header and the list of trusted balancers.
//
// Version 1 is one text line: "PROXY TCP4 src dst sport dport\r\n" (TCP6
// likewise; "PROXY UNKNOWN ...\r\n" names no address), at most 107 bytes.
// Version 2 is binary: a 12-byte signature, the version and command, the
// family and transport, the length of what follows, then the addresses and
// type-length-value items.
#include "proxy.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

namespace {

constexpr size_t V1_MAX = 107;
constexpr unsigned char V2_SIG[12] = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d,
                                      0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};
constexpr size_t V2_HEAD = 16;

// True when the first n bytes of `buf` are the first n of `want` (wlen long).
bool begins(const unsigned char *buf, size_t n, const unsigned char *want, size_t wlen) {
  return memcmp(buf, want, n < wlen ? n : wlen) == 0;
}

// A decimal port of 1 to 5 digits, at most 65535.
bool v1_port(const char *s, size_t len, unsigned *port) {
  if (len < 1 || len > 5) return false;
  unsigned v = 0;
  for (size_t i = 0; i < len; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  if (v > 65535) return false;
  *port = v;
  return true;
}

// The fields of a complete version 1 line after "PROXY " (without CRLF).
ProxyKind v1_fields(const char *line, size_t len, ProxyHead *h, size_t total) {
  // Splits at single spaces into at most 5 fields.
  const char *f[6];
  size_t fl[6];
  int nf = 0;
  size_t start = 0;
  for (size_t i = 0; i <= len; i++) {
    if (i < len && line[i] != ' ') continue;
    if (nf == 6) return PROXY_INVALID;
    f[nf] = line + start;
    fl[nf] = i - start;
    nf++;
    start = i + 1;
  }
  if (fl[0] == 7 && memcmp(f[0], "UNKNOWN", 7) == 0) {
    // What follows UNKNOWN is not looked at.
    h->len = total;
    memset(&h->src, 0, sizeof h->src);
    h->src.ss_family = AF_UNSPEC;
    return PROXY_SOURCE;
  }
  int family;
  if (fl[0] == 4 && memcmp(f[0], "TCP4", 4) == 0)
    family = AF_INET;
  else if (fl[0] == 4 && memcmp(f[0], "TCP6", 4) == 0)
    family = AF_INET6;
  else
    return PROXY_INVALID;
  if (nf != 5) return PROXY_INVALID;
  char text[2][INET6_ADDRSTRLEN];
  for (int i = 0; i < 2; i++) {
    if (fl[1 + i] == 0 || fl[1 + i] >= sizeof text[i]) return PROXY_INVALID;
    memcpy(text[i], f[1 + i], fl[1 + i]);
    text[i][fl[1 + i]] = 0;
  }
  unsigned sport, dport;
  if (!v1_port(f[3], fl[3], &sport) || !v1_port(f[4], fl[4], &dport)) return PROXY_INVALID;
  struct sockaddr_storage src, dst;
  memset(&src, 0, sizeof src);
  memset(&dst, 0, sizeof dst);
  if (family == AF_INET) {
    auto *s4 = reinterpret_cast<struct sockaddr_in *>(&src);
    auto *d4 = reinterpret_cast<struct sockaddr_in *>(&dst);
    if (inet_pton(AF_INET, text[0], &s4->sin_addr) != 1 ||
        inet_pton(AF_INET, text[1], &d4->sin_addr) != 1)
      return PROXY_INVALID;
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(sport));
  } else {
    auto *s6 = reinterpret_cast<struct sockaddr_in6 *>(&src);
    auto *d6 = reinterpret_cast<struct sockaddr_in6 *>(&dst);
    if (inet_pton(AF_INET6, text[0], &s6->sin6_addr) != 1 ||
        inet_pton(AF_INET6, text[1], &d6->sin6_addr) != 1)
      return PROXY_INVALID;
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(sport));
  }
  h->len = total;
  h->src = src;
  return PROXY_SOURCE;
}

ProxyKind v1(const unsigned char *buf, size_t n, ProxyHead *h) {
  static const unsigned char prefix[] = {'P', 'R', 'O', 'X', 'Y', ' '};
  if (!begins(buf, n, prefix, sizeof prefix)) return PROXY_INVALID;
  size_t lim = n < V1_MAX ? n : V1_MAX;
  for (size_t i = sizeof prefix; i < lim; i++) {
    if (buf[i] == '\r') {
      if (i + 2 > V1_MAX) return PROXY_INVALID;  // no room left for its \n
      if (i + 1 == n) return PROXY_MORE;
      if (buf[i + 1] != '\n') return PROXY_INVALID;
      return v1_fields(reinterpret_cast<const char *>(buf) + sizeof prefix, i - sizeof prefix, h,
                       i + 2);
    }
    if (buf[i] < 0x20 || buf[i] > 0x7e) return PROXY_INVALID;
  }
  return n >= V1_MAX ? PROXY_INVALID : PROXY_MORE;
}

ProxyKind v2(const unsigned char *buf, size_t n, ProxyHead *h) {
  if (!begins(buf, n, V2_SIG, sizeof V2_SIG)) return PROXY_INVALID;
  if (n > 12) {
    unsigned ver = buf[12] >> 4, cmd = buf[12] & 0x0f;
    if (ver != 2 || cmd > 1) return PROXY_INVALID;
  }
  unsigned fam = 0, proto = 0;
  if (n > 13) {
    fam = buf[13] >> 4;
    proto = buf[13] & 0x0f;
    if (fam > 3 || proto > 2) return PROXY_INVALID;
  }
  if (n < V2_HEAD) return PROXY_MORE;
  size_t body = static_cast<size_t>(buf[14]) << 8 | buf[15];
  size_t total = V2_HEAD + body;
  if (total > PROXY_MAX) return PROXY_INVALID;
  if (n < total) return PROXY_MORE;
  if ((buf[12] & 0x0f) == 0) {
    // LOCAL: the balancer speaks for itself; whatever follows is ignored.
    h->len = total;
    memset(&h->src, 0, sizeof h->src);
    h->src.ss_family = AF_UNSPEC;
    return PROXY_LOCAL;
  }
  // PROXY over a stream, or with the family and transport left unsaid.
  if (proto == 2 || (proto == 0) != (fam == 0)) return PROXY_INVALID;
  static const size_t need[4] = {0, 12, 36, 216};
  if (body < need[fam]) return PROXY_INVALID;
  const unsigned char *a = buf + V2_HEAD;
  // The type-length-value items after the addresses must fill the rest
  // exactly; their contents are not used.
  for (size_t off = need[fam]; off < body;) {
    if (body - off < 3) return PROXY_INVALID;
    size_t tl = static_cast<size_t>(a[off + 1]) << 8 | a[off + 2];
    if (body - off - 3 < tl) return PROXY_INVALID;
    off += 3 + tl;
  }
  struct sockaddr_storage src;
  memset(&src, 0, sizeof src);
  src.ss_family = AF_UNSPEC;
  if (fam == 1) {
    auto *s4 = reinterpret_cast<struct sockaddr_in *>(&src);
    s4->sin_family = AF_INET;
    memcpy(&s4->sin_addr, a, 4);
    memcpy(&s4->sin_port, a + 8, 2);
  } else if (fam == 2) {
    auto *s6 = reinterpret_cast<struct sockaddr_in6 *>(&src);
    s6->sin6_family = AF_INET6;
    memcpy(&s6->sin6_addr, a, 16);
    memcpy(&s6->sin6_port, a + 32, 2);
  }
  h->len = total;
  h->src = src;
  return PROXY_SOURCE;
}

// The IPv4 address of an IPv4 or IPv4-mapped IPv6 address, in network
// order; false for any other.
bool as_v4(const struct sockaddr_storage *ss, struct in_addr *out) {
  if (ss->ss_family == AF_INET) {
    *out = reinterpret_cast<const struct sockaddr_in *>(ss)->sin_addr;
    return true;
  }
  if (ss->ss_family != AF_INET6) return false;
  const struct in6_addr *a6 = &reinterpret_cast<const struct sockaddr_in6 *>(ss)->sin6_addr;
  if (!IN6_IS_ADDR_V4MAPPED(a6)) return false;
  memcpy(&out->s_addr, a6->s6_addr + 12, 4);
  return true;
}

}  // namespace

ProxyKind proxy_parse(const unsigned char *buf, size_t n, ProxyHead *h) {
  if (n == 0) return PROXY_MORE;
  return buf[0] == V2_SIG[0] ? v2(buf, n, h) : v1(buf, n, h);
}

int proxy_trustparse(const char *list, ProxyTrust *t, char **bad) {
  *bad = nullptr;
  int cap = 1;
  for (const char *p = list; *p; p++)
    if (*p == ',') cap++;
  auto *addrs = static_cast<struct sockaddr_storage *>(calloc(cap, sizeof(struct sockaddr_storage)));
  if (!addrs) return 0;
  int n = 0;
  for (const char *p = list;;) {
    const char *end = strchr(p, ',');
    size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    char text[INET6_ADDRSTRLEN];
    bool ok = len > 0 && len < sizeof text;
    if (ok) {
      memcpy(text, p, len);
      text[len] = 0;
      auto *s4 = reinterpret_cast<struct sockaddr_in *>(&addrs[n]);
      auto *s6 = reinterpret_cast<struct sockaddr_in6 *>(&addrs[n]);
      if (inet_pton(AF_INET, text, &s4->sin_addr) == 1)
        s4->sin_family = AF_INET;
      else if (inet_pton(AF_INET6, text, &s6->sin6_addr) == 1)
        s6->sin6_family = AF_INET6;
      else
        ok = false;
    }
    if (!ok) {
      *bad = strndup(p, len);
      free(addrs);
      return 0;
    }
    n++;
    if (!end) break;
    p = end + 1;
  }
  t->n = n;
  t->addrs = addrs;
  return 1;
}

bool proxy_trusted(const ProxyTrust *t, const struct sockaddr_storage *peer) {
  struct in_addr p4;
  bool v4 = as_v4(peer, &p4);
  for (int i = 0; i < t->n; i++) {
    const struct sockaddr_storage *a = &t->addrs[i];
    struct in_addr a4;
    if (as_v4(a, &a4)) {
      if (v4 && a4.s_addr == p4.s_addr) return true;
    } else if (a->ss_family == AF_INET6 && peer->ss_family == AF_INET6 &&
               memcmp(&reinterpret_cast<const struct sockaddr_in6 *>(a)->sin6_addr,
                      &reinterpret_cast<const struct sockaddr_in6 *>(peer)->sin6_addr, 16) == 0) {
      return true;
    }
  }
  return false;
}

void proxy_addrtext(const struct sockaddr_storage *ss, char *out, size_t size) {
  struct in_addr a4;
  if (as_v4(ss, &a4)) {
    if (inet_ntop(AF_INET, &a4, out, static_cast<socklen_t>(size))) return;
  } else if (ss->ss_family == AF_INET6) {
    if (inet_ntop(AF_INET6, &reinterpret_cast<const struct sockaddr_in6 *>(ss)->sin6_addr, out,
                  static_cast<socklen_t>(size)))
      return;
  }
  snprintf(out, size, "unknown peer");
}
