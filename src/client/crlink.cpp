// One tunnel link: from an accepted local connection to the end of its relay.
#include "common.h"
#include "tarnel.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int crlink(int inlsock) {
  lsock = inlsock;
  struct sockaddr_in peer;
  socklen_t addrlen = sizeof peer;
  memset(&peer, 0, sizeof peer);
  if (getpeername(inlsock, reinterpret_cast<struct sockaddr *>(&peer), &addrlen) < 0) {
    pError("crlink(): getpeername() failed.");
    return 0;
  }
  const char *ntoaddr = inet_ntoa(peer.sin_addr);
  pDebug("crlink(): starting.  Got connection from %s.  Connecting to %s:%d", ntoaddr, rname,
         rport);
  if (strcmp(ntoaddr, "127.0.0.1") != 0)
    pError("crlink(): attempt to connect from address other than 127.0.0.1 (TODO: implement "
           "hosts.deny/allow");
  C_nodelay(lsock);
  C_keepalive(lsock);

  rsock = makesockto(rname, rport);
  if (rsock <= 0) {
    rsock = 0;  // makesockto closed its own socket
    pError("crlink(): Couldn't connect to remote host.");
    closechildsocks();
    return 0;
  }
  C_nodelay(rsock);
  C_keepalive(rsock);

  // The opening and the server's first message must arrive within
  // HANDSHAKE_SECONDS: the alarm cuts the waiting read short, which then
  // fails as any failed read there does. A server that accepts and stays
  // silent cannot hold the link for longer.
  C_alarm(HANDSHAKE_SECONDS);
  pDebug("crlink(): Starting handshaking.");
  C_cryptosocket cs;
  if (!crsock(&cs, key, rsock)) {
    alarm(0);
    pError("Couldn't allocate cryptosocket.");
    return 0;
  }
  char *str = crstrget(&cs);
  alarm(0);
  if (!str) {
    pError("crlink():Couldn't crstrget() CHANDSHAKE1.");
    closechildsocks();
    return 0;
  }
  if (strcmp(str, CHANDSHAKE1) != 0) {
    // The server's text is shown with control bytes escaped, so that it
    // cannot drive the user's terminal or forge log lines.
    char *shown = C_printable(str);
    pError("crlink(): Server returned '%s' which didn't match CHANDSHAKE1.", shown ? shown : "");
    free(shown);
    free(str);
    closechildsocks();
    return 0;
  }
  pDebug("crlink(): Got CHANDSHAKE1");
  free(str);
  if (crstrsend(&cs, CHANDSHAKE2) == 2) {
    pError("crlink(): Couldn't send CHANDSHAKE2");
    closechildsocks();
    return 0;
  }
  crforward(&cs, lsock);
  closechildsocks();
  return 1;
}
