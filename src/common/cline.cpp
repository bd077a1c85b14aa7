// The command line shared by both programs: option words, values, the
// validation of the required settings, and the reading of the key.
#include "cline.h"
#include "keyfile.h"
#include "log.h"
#include "settings.h"

#include <cstdlib>
#include <cstring>

int MainPortNo = 0;
int rport = 0;
char *rname = nullptr;
char keyfilename[KEYFILENAME_SIZE] = "";
char *key = nullptr;
int nofork = 1;
int nodaemon = 1;

namespace {

// Reads a decimal number as strtol does (white space, sign, digits up to the
// first other character; no digits gives 0). strtol saturates at LONG_MIN or
// LONG_MAX instead of overflowing, and the conversion to int then keeps the
// low 32 bits (two's complement, as C++20 defines it): no undefined
// behaviour on any input.
int readnumber(const char *text) { return static_cast<int>(strtol(text, nullptr, 10)); }

}  // namespace

int hostnport(const char *str, char **host, int *port) {
  const char *colon = strchr(str, ':');
  if (!colon) return 0;
  size_t n = static_cast<size_t>(colon - str);
  *host = static_cast<char *>(malloc(n + 1));
  if (!*host) return 0;
  memcpy(*host, str, n);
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

  for (int i = 1; i < argc; i++) {
    const char *word = argv[i];
    if (word[0] != '-') {
      pError("Unexpected argument: %s", word);
      return 0;
    }
    if (word[1] == 0) return 0;
    char sw = word[1];
    bool valued = sw == 'k' || sw == 't' || sw == 'p' ||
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
        hostnport(value, &rname, &rport);
        if (rname != old) free(old);
        break;
      }
      case 'p': MainPortNo = readnumber(value); break;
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
  if ((MainPortNo & 0xffff) == 0) {
    pError("A local port number must be specified.");
    return 0;
  }
  if ((rport & 0xffff) == 0) {
    pError("A remote port must be specified.");
    return 0;
  }
  if (!rname) {
    pError("A remote host name must be specified.");
    return 0;
  }
  pDebug("Reading key file.");
  key = readkey(keyfilename);
  if (!key) die("Error reading key.");
  int loose = C_keyexposure(keyfilename);
  if (loose > 0)
    pWarn("Key file %s may be read or written by group or others (mode %04o); "
          "chmod 600 it.", keyfilename, loose);
  return 1;
}
