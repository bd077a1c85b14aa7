// SPDX-License-Identifier: BSD-2-Clause
// tarnel -a: the addresses and networks allowed to use the listener.
#include "allow.h"
#include "common.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

// An empty list (count 0) makes C_admit serve every peer without looking at its address.
C_allowlist allowlist = {nullptr, 0};

namespace {

// At most this many refusal lines a second; the rest are counted in one
// line at the first connection of a later second.
constexpr int LINES_PER_SECOND = 4;
// Whole seconds from C_nowms() / 1000; -1 makes the first refusal always open a new second.
long second = -1;          // the second the count below belongs to
int told = 0;              // refusal lines in it
unsigned long held = 0;    // refusals without a line

// The first 12 bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
const unsigned char V4MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// One entry of the list, `len` characters at `p`.
bool parse_one(const char *p, size_t len, C_allownet *net) {
  char buf[INET6_ADDRSTRLEN + 8];
  // An empty entry (",," or a trailing comma) is refused, as is one too long for buf, which has
  // room for an address, brackets and "/128".
  if (!len || len >= sizeof buf) return false;
  memcpy(buf, p, len);
  buf[len] = 0;
  char *slash = strchr(buf, '/');
  long bits = -1;
  if (slash) {
    *slash = 0;
    const char *digits = slash + 1;
    // At most three digits, so strtol cannot overflow; without a slash, bits stays -1 and becomes
    // the full length below.
    if (!*digits || strlen(digits) > 3 || strspn(digits, "0123456789") != strlen(digits))
      return false;
    bits = strtol(digits, nullptr, 10);
  }
  char *addr = buf;
  size_t alen = strlen(addr);
  // Brackets are removed only as a pair, after the slash was cut: "[::1]/64" leaves "::1".
  if (alen >= 2 && addr[0] == '[' && addr[alen - 1] == ']') {
    addr[alen - 1] = 0;
    addr++;
  }
  memset(net, 0, sizeof *net);
  int max;
  if (inet_pton(AF_INET, addr, net->addr) == 1) {
    net->family = AF_INET;
    max = 32;
  } else if (inet_pton(AF_INET6, addr, net->addr) == 1) {
    net->family = AF_INET6;
    max = 128;
  } else {
    return false;
  }
  if (bits < 0) bits = max;
  if (bits > max) return false;
  net->bits = static_cast<int>(bits);
  // An IPv4 network written as IPv6 is matched as what it is.
  if (net->family == AF_INET6 && net->bits >= 96 && memcmp(net->addr, V4MAPPED, 12) == 0) {
    memmove(net->addr, net->addr + 12, 4);
    memset(net->addr + 4, 0, 12);
    net->family = AF_INET;
    net->bits -= 96;
  }
  return true;
}

// The first `bits` bits of a and b agree.
bool same_prefix(const unsigned char *a, const unsigned char *b, int bits) {
  // For bits 20: whole 2, rest 4, mask 0xf0 compares the high half of the third byte; for bits 32,
  // a[4] is never read.
  int whole = bits / 8, rest = bits % 8;
  if (memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
  if (!rest) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

int C_allowparse(const char *text, C_allowlist *list, char **bad) {
  *bad = nullptr;
  // One slot per comma plus one, so every entry has room however many are empty.
  size_t n = 1;
  for (const char *c = text; *c; c++) n += *c == ',';
  auto *nets = static_cast<C_allownet *>(calloc(n, sizeof(C_allownet)));
  if (!nets) return 0;
  int count = 0;
  for (const char *p = text;;) {
    const char *comma = strchr(p, ',');
    size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
    if (!parse_one(p, len, &nets[count])) {
      *bad = strndup(p, len);
      free(nets);
      return 0;
    }
    count++;
    if (!comma) break;
    p = comma + 1;
  }
  // The old list is freed only once every entry parsed, so a refused text leaves *list unchanged.
  free(list->nets);
  list->nets = nets;
  list->count = count;
  return 1;
}

void C_peertext(const struct sockaddr_storage *peer, char *text, socklen_t size) {
  text[0] = 0;
  if (peer->ss_family != AF_INET && peer->ss_family != AF_INET6) return;
  const void *a = &reinterpret_cast<const struct sockaddr_in *>(peer)->sin_addr;
  int family = AF_INET;
  if (peer->ss_family == AF_INET6) {
    const struct in6_addr *a6 = &reinterpret_cast<const struct sockaddr_in6 *>(peer)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(a6)) {
      a = a6->s6_addr + 12;
    } else {
      a = a6;
      family = AF_INET6;
    }
  }
  // On failure the text is left empty.
  if (!inet_ntop(family, a, text, size)) text[0] = 0;
}

bool C_allowed(const C_allowlist *list, const struct sockaddr_storage *peer) {
  const unsigned char *addr;
  int family = AF_INET;
  if (peer->ss_family == AF_INET6) {
    const struct in6_addr *a6 = &reinterpret_cast<const struct sockaddr_in6 *>(peer)->sin6_addr;
    addr = a6->s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(a6))
      addr += 12;
    else
      family = AF_INET6;
  } else if (peer->ss_family == AF_INET) {
    addr = reinterpret_cast<const unsigned char *>(
        &reinterpret_cast<const struct sockaddr_in *>(peer)->sin_addr);
  } else {
    return false;
  }
  for (int i = 0; i < list->count; i++) {
    const C_allownet &net = list->nets[i];
    // Families must agree; mapped peers and mapped networks were both turned into IPv4 already, so
    // they meet here.
    if (net.family == family && same_prefix(net.addr, addr, net.bits)) return true;
  }
  return false;
}

int C_admit(int sock) {
  if (!allowlist.count) return 1;
  long now = C_nowms() / 1000;
  // The first connection of a new second reports the refusals held in the previous one, then
  // starts the count again.
  if (now != second) {
    if (held)
      pWarn("... and %lu more connections from addresses not allowed by -a were refused.", held);
    second = now;
    told = 0;
    held = 0;
  }
  struct sockaddr_storage peer;
  socklen_t len = sizeof peer;
  memset(&peer, 0, sizeof peer);
  // A peer that getpeername cannot name is refused; peer was zeroed, so its text is empty and the
  // line says "an unknown address".
  if (getpeername(sock, reinterpret_cast<struct sockaddr *>(&peer), &len) == 0 &&
      C_allowed(&allowlist, &peer))
    return 1;
  if (told < LINES_PER_SECOND) {
    told++;
    char text[INET6_ADDRSTRLEN];
    C_peertext(&peer, text, sizeof text);
    pWarn("Connection from %s refused: not allowed by -a.", text[0] ? text : "an unknown address");
  } else {
    held++;
  }
  // The refused connection is reset and closed here; the caller must not use sock afterwards.
  C_resetclose(sock);
  return 0;
}
