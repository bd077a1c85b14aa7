// SPDX-License-Identifier: BSD-2-Clause
// One server link: channel opening and handshake with a client, then the
// connection to the target and the relay.
#include "common.h"
#include "radidez.h"
#include "admission.h"
#include "link.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Logs why a client is dropped, and drops it: closed at once, without the
// drain that a finished link gets, so that a peer that never authenticated
// holds nothing here beyond the handshake limit.
int drop(const char *peer, const char *why) {
  alarm(0);
  if (timedout)
    pError("srlink(): %s: handshake not completed within %u seconds; dropped.", peer,
           C_limit.handshake_s);
  else
    pError("srlink(): %s: %s; dropped.", peer, why);
  close(rsock);
  rsock = 0;
  return 0;
}

// Waits, within the handshake alarm, until the client sends its answer.
// False when it closes or resets instead, or the alarm ends the wait.
bool answer_coming(int sock) {
  struct pollfd p = {sock, POLLIN, 0};
  while (!timedout) {
    if (poll(&p, 1, -1) == 1) return !C_peerclosed(sock);
    if (errno != EINTR) return true;  // the read that follows tells what failed
  }
  return false;
}

}  // namespace

int srlink(int csock) {
  long born = C_nowms();
  rsock = csock;
  // The opening and the handshake must be over within the handshake limit:
  // the alarm interrupts whichever read is waiting, so a silent or slow peer
  // cannot hold a child for longer.
  C_alarm(C_limit.handshake_s);
  struct sockaddr_storage peer;
  socklen_t addrlen = sizeof peer;
  memset(&peer, 0, sizeof peer);
  char peertext[INET6_ADDRSTRLEN] = "unknown peer";
  if (getpeername(csock, reinterpret_cast<struct sockaddr *>(&peer), &addrlen) == 0) {
    // An IPv4 client that reached an IPv6 listener (::ffff:a.b.c.d) is shown
    // as the IPv4 address it is.
    const struct in6_addr *a6 = &reinterpret_cast<struct sockaddr_in6 *>(&peer)->sin6_addr;
    if (peer.ss_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(&peer)->sin_addr, peertext,
                sizeof peertext);
    else if (peer.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(a6))
      inet_ntop(AF_INET, a6->s6_addr + 12, peertext, sizeof peertext);
    else if (peer.ss_family == AF_INET6)
      inet_ntop(AF_INET6, a6, peertext, sizeof peertext);
  }
  pMessage("Connection from %s.", peertext);
  C_nodelay(rsock);
  C_keepalive(rsock);

  C_cryptosocket cs;
  if (!crsock(&cs, key, rsock)) return drop(peertext, "channel opening failed");
  if (crstrsend(&cs, CHANDSHAKE1) == 2) return drop(peertext, "couldn't send CHANDSHAKE1");
  // After its opening, a client under another key waits for a CHANDSHAKE1
  // it cannot read, and sends nothing until it gives up and closes.
  if (!answer_coming(rsock)) {
    alarm(0);
    adm_noanswer(nullptr, peertext, !timedout, C_nowms());
    close(rsock);
    rsock = 0;
    return 0;
  }
  char *str = crstrget(&cs);
  if (!str) return drop(peertext, "no CHANDSHAKE2 received (wrong key?)");
  bool match = strcmp(str, CHANDSHAKE2) == 0;
  free(str);
  if (!match) return drop(peertext, "wrong CHANDSHAKE2 (wrong key?)");
  alarm(0);
  pDebug("srlink(): Got CHANDSHAKE2 from %s.", peertext);

  lsock = makesockto(rname, rport);
  if (lsock <= 0) {
    lsock = 0;
    pError("srlink(): Couldn't connect to target %s:%d; ending the link.", rname, rport);
    // The client learns at once that its link failed: a reset, not the
    // marker, so that its application sees no complete (empty) stream.
    resetchildsocks();
    if (VERBOSE) link_record(peertext, C_nowms() - born, 0, 0, END_CONNECT);
    return 0;
  }
  C_nodelay(lsock);
  C_keepalive(lsock);
  C_relay done;
  if (crforward(&cs, lsock, C_RELAY_SERVER, &done) == C_RELAY_STALL)
    pWarn("srlink(): %s: data waited %u seconds for a side that took none of it; link ended.",
          peertext, C_limit.stall_s);
  closechildsocks();
  if (VERBOSE) link_record(peertext, C_nowms() - born, done.lwritten, done.lread,
                           link_relayending(&done));
  return 1;
}
