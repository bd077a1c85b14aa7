// SPDX-License-Identifier: BSD-2-Clause
// radidez: the server end of the tunnel. Accepts tarnel clients on a port,
// opens the encrypted channel, checks the handshake and forwards each link
// to a fixed target host and port.
#include "common.h"
#include "radidez.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int DEFAULT_MAXCONN = 64;
constexpr int LISTEN_BACKLOG = 128;
int maxconn = DEFAULT_MAXCONN;

constexpr const char *USAGE_PIECES[] = {
    "Use: radidez [options] -k keyfile -t targethost:port -p port\n",
    "\n",
    "  -k keyfile          specifies a blowfish key file\n",
    "  -t targethost:port  specifies the host to forward connections to\n",
    "  -p port             specifies a local port to listen to\n",
    "\noptions:\n",
    "  -h       help: display this screen\n",
    "  -v       verbose\n",
    "  -d       debug output (very verbose)\n",
    "  -f       become a daemon\n",
    "  -F       don't become a daemon (default)\n",
    "  -s       fork each new connection (default)\n",
    "  -S       don't fork: serve one connection, then exit\n",
    "  -m max   serve at most max connections at once (default 64, 0 no limit)\n",
    "  -l addr  listen on this local address only (default: every IPv4 address)\n",
};

void usage(void) {
  for (const char *piece : USAGE_PIECES) fputs(piece, stdout);
}

int extra(char letter, const char *value) {
  if (letter != 'm') return 0;
  maxconn = static_cast<int>(strtol(value, nullptr, 10));
  if (maxconn < 0) maxconn = 0;
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  C_prepare();
  rsock = 0;
  lsock = 0;
  nofork = 0;  // a server that ends after one connection surprises its users
  static const C_cline cl{usage, extra, "m"};
  if (!C_scancline(argc, argv, &cl)) {
    fputs(USAGE_PIECES[0], stdout);
    fputs(" -h for help\n", stdout);
    return 1;
  }
  C_service svc{"radidez", srlink, LISTEN_BACKLOG, maxconn};
  return Cserve(&svc);
}
