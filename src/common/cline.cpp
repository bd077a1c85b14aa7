// SPDX-License-Identifier: BSD-2-Clause
// The command line shared by both programs: option words, values, the
// validation of the required settings, and the reading of the key.
#include "cline.h"
#include "keyfile.h"
#include "log.h"
#include "settings.h"
#include "startup.h"

#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

int MainPortNo = 0;
int rport = 0;
char *rname = nullptr;
char keyfilename[KEYFILENAME_SIZE] = "";
char *key = nullptr;
char *lname = nullptr;
int nofork = 1;
int authonly = 0;
unsigned char authpsk[32];
int nodaemon = 1;

namespace {

// Reads a decimal number as strtol does (white space, sign, digits up to the
// first other character; no digits gives 0). strtol saturates at LONG_MIN or
// LONG_MAX instead of overflowing, and the conversion to int then keeps the
// low 32 bits (two's complement, as C++20 defines it): no undefined
// behaviour on any input.
int readnumber(const char *text) { return static_cast<int>(strtol(text, nullptr, 10)); }

// True when `text` is a numeric IPv6 address (a zone such as %eth0 allowed).
bool isip6(const char *text) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  struct addrinfo *found = nullptr;
  if (getaddrinfo(text, nullptr, &hints, &found) != 0) return false;
  freeaddrinfo(found);
  return true;
}

// Takes the -l value into lname: an IPv4 or IPv6 address or a host name,
// an IPv6 address also in brackets. A name is looked up only when the
// listener is made. 1 taken; 0 after a reported failure.
int setlisten(const char *value) {
  const char *begin = value;
  size_t n = strlen(value);
  if (value[0] == '[') {
    const char *close = strchr(value, ']');
    if (!close) {
      pError("Missing ']' after the address in -l '%s'.", value);
      return 0;
    }
    begin = value + 1;
    n = close[1] ? 0 : static_cast<size_t>(close - begin);  // nothing may follow
  }
  char *name = static_cast<char *>(malloc(n + 1));
  if (!name) {
    pError("Bad address in -l '%s': out of memory.", value);
    return 0;
  }
  memcpy(name, begin, n);
  name[n] = 0;
  // A colon belongs only in an IPv6 address: "host:port" is refused here
  // rather than looked up as a name.
  if (!n || (strchr(name, ':') && !isip6(name))) {
    pError("Bad address in -l '%s': an IPv4 or IPv6 address or a host name, without a port.",
           value);
    free(name);
    return 0;
  }
  free(lname);
  lname = name;
  return 1;
}

}  // namespace

int hostnport(const char *str, char **host, int *port) {
  const char *begin = str, *end, *colon;
  if (str[0] == '[') {
    end = strchr(str, ']');
    if (!end) return -1;
    begin = str + 1;
    if (end[1] != ':') return 0;
    colon = end + 1;
  } else {
    colon = strchr(str, ':');
    if (!colon) return 0;
    end = colon;
  }
  size_t n = static_cast<size_t>(end - begin);
  *host = static_cast<char *>(malloc(n + 1));
  if (!*host) return 0;
  memcpy(*host, begin, n);
  (*host)[n] = 0;
  *port = readnumber(colon + 1);
  return 1;
}

int C_scancline(int argc, char **argv, const C_cline *cl) {
  pDebug("parsecline(): starting...");
  MainPortNo = 0;
  rport = 0;
  free(rname);
  rname = nullptr;
  free(lname);
  lname = nullptr;
  const char *tvalue = nullptr;  // the -t value in force, for the messages

  for (int i = 1; i < argc; i++) {
    const char *word = argv[i];
    if (word[0] != '-') {
      pError("Unexpected argument: %s", word);
      return 0;
    }
    if (word[1] == 0) return 0;
    char sw = word[1];
    bool valued = sw == 'k' || sw == 't' || sw == 'p' || sw == 'l' ||
                  (cl->valued && strchr(cl->valued, sw) != nullptr);
    const char *value = nullptr;
    if (valued) {
      if (word[2])
        value = word + 2;
      else if (i + 1 < argc)
        value = argv[++i];
      else {
        cl->usage();
        exit(1);
      }
    }
    switch (sw) {
      case 'k':
        if (strlen(value) >= KEYFILENAME_SIZE) {
          pError("Key file name too long.");
          return 0;
        }
        strcpy(keyfilename, value);
        break;
      case 't': {
        // A later -t replaces the host name of an earlier one.
        char *old = rname;
        int split = hostnport(value, &rname, &rport);
        if (split < 0) {
          pError("Missing ']' after the address in -t '%s'.", value);
          return 0;
        }
        if (rname != old) free(old);
        if (split == 1) tvalue = value;
        break;
      }
      case 'p': MainPortNo = readnumber(value); break;
      case 'l':
        if (!setlisten(value)) return 0;
        break;
      case 'h':
        cl->usage();
        exit(1);
      case 'v': VERBOSE = 1; break;
      case 'd': DEBUG = 1; break;
      case 'f': nodaemon = 0; break;
      case 'F': nodaemon = 1; break;
      case 's': nofork = 0; break;
      case 'S': nofork = 1; break;
      default:
        if (!cl->extra || !cl->extra(sw, value)) {
          pError("I don't understand %c", sw);
          return 0;
        }
    }
  }

  if (!keyfilename[0]) {
    pError("A key file must be specified.");
    return 0;
  }
  // Only the low 16 bits of a port are used: 65536 would be port 0, a
  // port the system picks at random.
  // A socket from the service manager takes the place of -p.
  if ((MainPortNo & 0xffff) == 0 && !(MainPortNo == 0 && C_passedsockets() > 0)) {
    pError("A local port number must be specified.");
    return 0;
  }
  // An unbracketed IPv6 address splits at its first colon: an empty host
  // name and, as a rule, no port.
  bool ip6 = tvalue && tvalue[0] != '[' && strchr(tvalue, ':') != strrchr(tvalue, ':');
  if ((rport & 0xffff) == 0) {
    pError("A remote port must be specified.");
    if (ip6 && rname && !rname[0]) pError("Write an IPv6 address in -t in brackets: [::1]:7000.");
    return 0;
  }
  if (!rname) {
    pError("A remote host name must be specified.");
    return 0;
  }
  if (!rname[0]) {
    pError("Empty host name in -t '%s'.%s", tvalue,
           ip6 ? " Write an IPv6 address in brackets: [::1]:7000." : "");
    return 0;
  }
  pDebug("Reading key file.");
  key = readkey(keyfilename);
  if (!key) {
    // The reason follows the fatal line, which stays as it always was.
    pFerror("Error reading key.");
    pError("Key file %s: %s.", keyfilename, C_keyfault());
    exit(1);
  }
  int loose = C_keyexposure(keyfilename);
  if (loose > 0)
    pWarn("Key file %s may be read or written by group or others (mode %04o); "
          "chmod 600 it.", keyfilename, loose);
  return 1;
}
