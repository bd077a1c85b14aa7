// SPDX-License-Identifier: BSD-2-Clause
// The server program's own functions.
#ifndef RADIDEZ_H
#define RADIDEZ_H

// Serves one accepted client connection: opens the channel, runs the
// handshake within the handshake limit, connects to the target and relays.
// 1 after a link that reached the relay; 0 when it stopped before.
// The one-link mode (-S) uses it.
int srlink(int csock);

// The limits of the event loops, sized at start from the descriptors the
// process may hold.
struct SrLimits {
  int workers;         // event loops, one thread each
  int maxconn;         // links past the handshake at once, 0 for no limit
  int pending;         // connections still in the handshake, per worker
  const struct ProxyTrust *trust;  // -P: the trusted balancers, or null
  int grace_s;         // -g: how long links may finish after SIGQUIT
  int drains;          // links in their drain, per worker
  int perclient;       // links past the handshake from one address, 0 for no limit
  int idle;            // seconds without a byte either way before a link ends, 0 never
  int metrics;         // -M: the metrics port's listening socket, -1 for none
};

// Serves every connection on the listening socket `lsock` with
// lim->workers event loops; returns only when the loops cannot go on
// (the process's exit status). SIGQUIT starts a graceful stop: every loop
// takes the listener out (the last one closes it, so that new connections
// are refused), STOPPING=1 goes to the service manager, and the links in
// flight go on for up to lim->grace_s seconds; those still open then are
// reset. The process ends with status 0 once the last link has ended.
int srserve(int lsock, const SrLimits *lim);

#endif
