// SPDX-License-Identifier: BSD-2-Clause
// The PROXY protocol header (versions 1 and 2) that a load balancer puts in
// front of each connection it forwards, naming the client it came from; and
// the list of balancers (-P) whose headers radidez believes. Pure functions
// over bytes and addresses: the link reads, these decide.
#ifndef RADIDEZ_PROXY_H
#define RADIDEZ_PROXY_H

#include <cstddef>
#include <sys/socket.h>

// The longest header taken: a version 1 header is at most 107 bytes; a
// version 2 one carries 12 to 216 bytes of addresses and what TLVs the
// balancer adds. A longer one is refused as invalid.
constexpr size_t PROXY_MAX = 512;

enum ProxyKind {
  PROXY_MORE,     // the bytes so far begin a header: read more
  PROXY_INVALID,  // not a header, or a malformed one
  PROXY_LOCAL,    // the balancer's own connection (a health check)
  PROXY_SOURCE,   // a forwarded client; its address is in `src`
};

struct ProxyHead {
  size_t len;                    // bytes the header takes (LOCAL and SOURCE)
  struct sockaddr_storage src;   // the client; AF_UNSPEC when the header names
                                 // none (v1 UNKNOWN, v2 UNSPEC or UNIX)
};

// Reads a header from the first `n` bytes of `buf`. MORE when `buf` is a
// proper beginning of one (never once n reaches PROXY_MAX); INVALID as soon
// as the bytes cannot begin one; otherwise the command, with h->len set to
// the header's length (bytes after it are the client's) and h->src to the
// client's address and port for SOURCE. `h` is written only then.
ProxyKind proxy_parse(const unsigned char *buf, size_t n, ProxyHead *h);

// The trusted balancers: numeric IPv4 and IPv6 addresses.
struct ProxyTrust {
  int n;
  struct sockaddr_storage *addrs;  // malloc'd, n of them (ports unused)
};

// Parses a comma-separated list of numeric addresses into `t` (zero-filled
// before). 1 done; 0 for an empty list, an empty item or one that is not an
// address, with the offending item (malloc'd) in *bad, or null for no
// memory; `t` is then left empty.
int proxy_trustparse(const char *list, ProxyTrust *t, char **bad);

// True when `peer` is one of the trusted addresses. An IPv4 peer that
// reached an IPv6 listener (::ffff:a.b.c.d) matches its IPv4 address.
bool proxy_trusted(const ProxyTrust *t, const struct sockaddr_storage *peer);

// The address of `ss` as text (IPv4-mapped IPv6 as IPv4) into `out` of
// `size` bytes (INET6_ADDRSTRLEN fits); "unknown peer" for another family.
void proxy_addrtext(const struct sockaddr_storage *ss, char *out, size_t size);

#endif
