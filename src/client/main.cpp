// SPDX-License-Identifier: BSD-2-Clause
// tarnel: the client end of the tunnel. Listens on a local port and carries
// each connection to a radidez server over an encrypted channel.
#include "common.h"
#include "noise.h"
#include "tarnel.h"
#include "allow.h"

#include <cstdio>
#include <cstdlib>

namespace {
constexpr const char *USAGE_PIECES[] = {
    "Use: tarnel [options] -k keyfile -t targethostname:port -p localport\n",
    "\n",
    "  -k keyfile          specifies a blowfish key file\n",
    "  -t targethost:port  specifies a tarneld host to connect to\n",
    "  -p port             specifies a local port to listen to\n",
    "\noptions:\n",
    "  -h       help: display this screen\n",
    "  -v       verbose\n",
    "  -d       debug output (very verbose)\n",
    "  -f       become a daemon (default under *NIX)\n",
    "  -F       don't become a daemon (default under windows)\n",
    "  -s       fork each new connection (default under *NIX)\n",
    "  -S       don't fork (default under windows)\n",
    "  -l addr  listen on this local address only (default: every IPv4 address)\n",
    "  -a list  serve only these addresses and networks (comma-separated, CIDR)\n",
    "  -A       require the authenticated channel: refuse a server without it\n",
    "This build's defaults: -F -S, one connection then exit; -s serves every connection.\n",
};
}  // namespace

void usage(void) {
  for (const char *piece : USAGE_PIECES) fputs(piece, stdout);
}

void lusage(void) { fputs(USAGE_PIECES[0], stdout); }

namespace {

int extra(char letter, const char *value) {
  if (letter == 'A') {
    authonly = 1;
    return 1;
  }
  if (letter != 'a') return 0;
  char *bad = nullptr;
  if (!C_allowparse(value, &allowlist, &bad)) {
    if (!bad) die("Couldn't allocate memory for -a.");
    pError("-a needs addresses or networks (address/bits), separated by commas, not '%s'.", bad);
    free(bad);
    lusage();
    fputs(" -h for help\n", stdout);
    exit(1);
  }
  return 1;
}

}  // namespace

int parsecline(int argc, char **argv) {
  static const C_cline cl{usage, extra, "a"};
  return C_scancline(argc, argv, &cl);
}

int main(int argc, char **argv) {
  C_prepare();
  C_readlimits();
  rsock = 0;
  lsock = 0;
  if (!parsecline(argc, argv)) {
    lusage();
    fputs(" -h for help\n", stdout);
    return 1;
  }
  C_noisepsk(key, authpsk);
  static const C_service svc{"tarnel", crlink, 128, 0, 0, C_admit};
  return Cserve(&svc);
}
