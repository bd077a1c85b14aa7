// SPDX-License-Identifier: BSD-2-Clause
// tarnel -a: the addresses and networks allowed to use the listener. Others
// are refused at once, before any connection to the server, with a line
// naming them (a few a second at most, the rest counted).
#ifndef TARNEL_ALLOW_H
#define TARNEL_ALLOW_H

#include <sys/socket.h>

// One network: the first `bits` bits of `addr` (4 bytes for IPv4, 16 for
// IPv6). An IPv4 address written as IPv6 (::ffff:a.b.c.d) counts as IPv4.
struct C_allownet {
  int family;  // AF_INET or AF_INET6
  unsigned char addr[16];
  int bits;
};

struct C_allowlist {
  C_allownet *nets;  // malloc'd; null for none
  int count;
};

// Parses a comma-separated list of addresses and networks (address/bits;
// an address alone is the one host; an IPv6 address may be in brackets).
// Bits past the prefix are ignored. 1: the list replaces *list; 0: *bad
// gets a malloc'd copy of the first entry that is not one (null when memory
// ran out), *list is left as it was.
int C_allowparse(const char *text, C_allowlist *list, char **bad);
// Whether the address is in the list. An IPv4 peer of an IPv6 listener
// (::ffff:a.b.c.d) is matched as IPv4.
bool C_allowed(const C_allowlist *list, const struct sockaddr_storage *peer);
// The peer's address as text (an IPv4 peer of an IPv6 listener as IPv4);
// "" for another family.
void C_peertext(const struct sockaddr_storage *peer, char *text, socklen_t size);

// The list of -a; count 0 while -a is not given (every peer is served).
extern C_allowlist allowlist;
// The accept loop's check of a new connection (C_service::admit): 1 to
// serve it; 0 when its peer is not in the list: the connection is reset
// and closed here, and logged through the per-second bound.
int C_admit(int sock);

#endif
