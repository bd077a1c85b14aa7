// SPDX-License-Identifier: BSD-2-Clause
// radidez: the server end of the tunnel. Accepts tarnel clients on a port,
// opens the encrypted channel, checks the handshake and forwards each link
// to a fixed target host and port.
#include "common.h"
#include "noise.h"
#include "http.h"
#include "proxy.h"
#include "radidez.h"
#include "redis.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int DEFAULT_MAXCONN = 1024;
constexpr int MAX_MAXCONN = 1000000;
constexpr int MAX_WORKERS = 256;
constexpr int DEFAULT_PENDING = 4096;
constexpr int LISTEN_BACKLOG = 4096;
constexpr long RESERVED_FDS = 32;  // the listener, logs, epoll sets, spares
constexpr int MAX_IDLE = 1000000;  // seconds, about 11 days
int maxconn = -1;                  // -1: sized from the descriptors
int workers = 0;                   // 0: one per processor
ProxyTrust trust;                  // -P
const char *redis = nullptr;       // -R
long expiry = 0;                   // -E; 0: not given
bool strict = false;               // -X
int grace = 30;                    // -g: seconds links may finish after SIGQUIT
int perclient = 0;                 // -c, 0: no limit
int idle = 0;                      // -i, 0: no limit
const char *metrics = nullptr;     // -M
int stall = -1;                    // -T, 0: no limit; -1: not given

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
    "  -s       serve many connections at once (default)\n",
    "  -S       serve one connection, then exit\n",
    "  -m max   serve at most max connections at once (default 1024, 0 no limit)\n",
    "  -w n     serve with n event loops (default one per processor)\n",
    "  -g secs  on SIGQUIT, stop accepting and give the links secs seconds to\n",
    "           finish before resetting them (default 30)\n",
    "  -c n     serve at most n connections per client address (default 0, no limit)\n",
    "  -i secs  end a link that carries no byte for secs seconds (default 0, never)\n",
    "  -T secs  end a link whose data waits secs seconds for a side that takes\n",
    "           none of it (default 300, 0 never)\n",
    "  -l addr  listen on this local address only (default: every IPv4 address)\n",
    "  -P addrs trust these load balancers (comma-separated addresses): each\n",
    "           connection from one begins with a PROXY header naming the client\n",
    "  -R addr  share the memory of accepted openings with other servers in the\n",
    "           Redis at addr (host:port, or the path of a Unix socket)\n",
    "  -E secs  keep each opening in Redis for secs seconds (default 86400)\n",
    "  -X       refuse new links while Redis cannot be reached (default: the\n",
    "           server's own memory decides alone meanwhile)\n",
    "  -M addr:port  serve Prometheus metrics at http://addr:port/metrics\n",
    "           (such as -M 127.0.0.1:9120; default: none)\n",
    "  -A       require the authenticated channel: refuse a client without it\n",
};

void usage(void) {
  for (const char *piece : USAGE_PIECES) fputs(piece, stdout);
}

// A whole decimal number from lo to hi, or exit with status 1.
int number(char letter, const char *value, long lo, long hi) {
  char *end = nullptr;
  errno = 0;
  long n = strtol(value, &end, 10);
  if (errno || end == value || *end || n < lo || n > hi) {
    pError("-%c needs a number from %ld to %ld, not '%s'.", letter, lo, hi, value);
    fputs(USAGE_PIECES[0], stdout);
    fputs(" -h for help\n", stdout);
    exit(1);
  }
  return static_cast<int>(n);
}

int extra(char letter, const char *value) {
  if (letter == 'A') {
    authonly = 1;
    return 1;
  }
  if (letter == 'm') {
    maxconn = number('m', value, 0, MAX_MAXCONN);
    return 1;
  }
  if (letter == 'w') {
    workers = number('w', value, 1, MAX_WORKERS);
    return 1;
  }
  if (letter == 'g') {
    grace = number('g', value, 0, 86400);
    return 1;
  }
  if (letter == 'P') {
    free(trust.addrs);
    trust = ProxyTrust{};
    char *bad = nullptr;
    if (!proxy_trustparse(value, &trust, &bad)) {
      if (!bad) die("Couldn't allocate memory for -P.");
      pError("-P needs numeric IPv4 or IPv6 addresses separated by commas, not '%s'.", bad);
      free(bad);
      fputs(USAGE_PIECES[0], stdout);
      fputs(" -h for help\n", stdout);
      exit(1);
    }
    return 1;
  }
  if (letter == 'R') {
    redis = value;
    return 1;
  }
  if (letter == 'E') {
    expiry = number('E', value, 1, 10L * 365 * 86400);
    return 1;
  }
  if (letter == 'X') {
    strict = true;
    return 1;
  }
  if (letter == 'c') {
    perclient = number('c', value, 0, MAX_MAXCONN);
    return 1;
  }
  if (letter == 'i') {
    idle = number('i', value, 0, MAX_IDLE);
    return 1;
  }
  if (letter == 'M') {
    metrics = value;
    return 1;
  }
  if (letter == 'T') {
    stall = number('T', value, 0, MAX_IDLE);
    return 1;
  }
  return 0;
}

// Raises the descriptor limit to its hard limit; returns the limit in force.
long raise_nofile(void) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) < 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlim_t want = rl.rlim_max;
    rl.rlim_cur = want == RLIM_INFINITY ? 1048576 : want;
    if (setrlimit(RLIMIT_NOFILE, &rl) < 0) getrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur == RLIM_INFINITY ? 1048576 : static_cast<long>(rl.rlim_cur);
}

}  // namespace

int main(int argc, char **argv) {
  C_prepare();
  C_readlimits();
  rsock = 0;
  lsock = 0;
  nofork = 0;  // a server that ends after one connection surprises its users
  static const C_cline cl{usage, extra, "mwgPREciMT"};
  if (!C_scancline(argc, argv, &cl)) {
    fputs(USAGE_PIECES[0], stdout);
    fputs(" -h for help\n", stdout);
    return 1;
  }
  C_noisepsk(key, authpsk);
  // A closed terminal does not end the server; with the event loops,
  // SIGHUP reads the key file again (srserve binds it).
  signal(SIGHUP, SIG_IGN);
  if (stall >= 0) C_limit.stall_s = static_cast<unsigned int>(stall);
  long nofile = raise_nofile();
  C_service svc{"radidez", srlink, LISTEN_BACKLOG, 0, 1};
  if ((expiry || strict) && !redis) {
    pError("-E and -X need -R.");
    return 1;
  }
  if (nofork) {
    if (trust.n || redis) {
      pError("-P and -R need the event loops; they do not work with -S.");
      return 1;
    }
    if (metrics) {
      pError("-M needs the event loops; it does not work with -S.");
      return 1;
    }
    if (authonly) {
      pError("-A needs the event loops; it does not work with -S.");
      return 1;
    }
    return Cserve(&svc);
  }

  // Caps from the descriptors: a link in the handshake holds one, a link
  // past it two, and so does an ended link while it drains. The drains get
  // as many descriptors as the links, so that every link can leave a drain
  // behind while as many again are served; past that budget the oldest
  // drain is cut short.
  SrLimits lim;
  if (!workers) {
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    workers = cpus < 1 ? 1 : cpus > MAX_WORKERS ? MAX_WORKERS : static_cast<int>(cpus);
  }
  // The metrics port and every worker's scrapes have their own.
  long spare = nofile - RESERVED_FDS - 2 * workers - (metrics ? 1 + HTTP_SLOTS * workers : 0);
  long pending = spare / 4 < DEFAULT_PENDING ? spare / 4 : DEFAULT_PENDING;
  if (pending < workers) pending = workers;
  lim.workers = workers;
  lim.pending = static_cast<int>(pending / workers);
  if (maxconn < 0) {
    long fit = (spare - pending) / 4;
    maxconn = fit < 1 ? 1 : fit < DEFAULT_MAXCONN ? static_cast<int>(fit) : DEFAULT_MAXCONN;
  }
  lim.maxconn = maxconn;
  lim.grace_s = grace;
  lim.trust = trust.n ? &trust : nullptr;
  if (redis && !rds_setup(redis, expiry ? expiry : RDS_EXPIRY, strict)) return 1;
  long drains = (spare - pending - 2L * maxconn) / 2;
  if (!maxconn) drains = (spare - pending) / 4;
  if (drains < workers) drains = workers;
  lim.drains = static_cast<int>(drains / workers);
  lim.perclient = perclient;
  lim.idle = idle;
  lim.metrics = metrics ? http_listen(metrics) : -1;
  if (metrics && lim.metrics < 0) return 1;
  int lsock = C_startlistener(&svc);
  if (lsock < 0) return 1;
  return srserve(lsock, &lim);
}
