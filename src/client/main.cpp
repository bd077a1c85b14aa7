// SPDX-License-Identifier: BSD-2-Clause
// tarnel: the client end of the tunnel. Listens on a local port and carries
// each connection to a radidez server over an encrypted channel.
#include "common.h"
#include "noise.h"
#include "tarnel.h"
#include "allow.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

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
    "  -A       require the authenticated channel, and speak first (early data)\n",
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

// Each link looks the server's name up again; one that does not resolve at
// start is told at once, so that the first application need not find out.
// The lookup runs in a child of its own, so that a resolver that does not
// answer holds the start for the connect limit at most.
void checkserver(void) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  struct addrinfo *found = nullptr;
  if (getaddrinfo(rname, nullptr, &hints, &found) == 0) {  // an address: nothing to look up
    freeaddrinfo(found);
    return;
  }
  int p[2];
  if (pipe2(p, O_CLOEXEC) < 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    hints.ai_flags = 0;
    int err = getaddrinfo(rname, nullptr, &hints, &found);
    if (err == 0) freeaddrinfo(found);
    int why[2] = {err, errno};
    ssize_t n = write(p[1], why, sizeof why);
    _exit(n == sizeof why ? 0 : 1);
  }
  close(p[1]);
  if (pid < 0) {
    close(p[0]);
    return;
  }
  int why[2] = {0, 0};
  struct pollfd ready = {p[0], POLLIN, 0};
  int waited;
  do {
    waited = poll(&ready, 1, static_cast<int>(C_limit.connect_s) * 1000);
  } while (waited < 0 && errno == EINTR);
  bool answered = waited > 0 && read(p[0], why, sizeof why) == sizeof why;
  close(p[0]);
  if (!answered) kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (!answered)
    pWarn("The server's name %s did not resolve within %u seconds; each link will try again.",
          rname, C_limit.connect_s);
  else if (why[0] != 0)
    pWarn("The server's name %s does not resolve now (%s); each link will try again.", rname,
          why[0] == EAI_SYSTEM ? strerror(why[1]) : gai_strerror(why[0]));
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
  checkserver();
  static const C_service svc{"tarnel", crlink, 128, 0, 0, C_admit};
  return Cserve(&svc);
}
