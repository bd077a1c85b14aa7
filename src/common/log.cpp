// SPDX-License-Identifier: BSD-2-Clause
// Levelled log output: standard output until the process is a daemon, the
// system log afterwards. Also the async-signal-safe path used by handlers.
#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

int DEBUG = 0;
int VERBOSE = 0;
int daemonized = 0;

namespace {

int errsink = -1;  // also receives error texts while set (C_errorsink)

struct Level {
  int priority;
  const char *prefix;
};
constexpr Level L_DEBUG{LOG_DEBUG, "Debug: "};
constexpr Level L_MESSAGE{LOG_INFO, ""};
constexpr Level L_WARN{LOG_WARNING, "Warning: "};
constexpr Level L_ERROR{LOG_ERR, "Error: "};
constexpr Level L_FATAL{LOG_ERR, "Fatal Error: "};

// Formats one message and writes it where the process logs. The text goes
// to syslog as data ("%s"), never as a format of its own.
void vlog(const Level &lv, const char *fmt, va_list ap) {
  char small[1024];
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  char *text = small;
  char *big = nullptr;
  if (n >= (int)sizeof small) {
    big = static_cast<char *>(malloc((size_t)n + 1));
    if (big) {
      vsnprintf(big, (size_t)n + 1, fmt, ap);
      text = big;
    }
  } else if (n < 0) {
    small[0] = 0;
  }
  if (daemonized)
    syslog(lv.priority, "%s", text);
  else
    printf("%s%s\n", lv.prefix, text);
  if (errsink >= 0 && lv.priority == LOG_ERR) {
    // One line per message: line breaks inside the text become spaces.
    size_t len = strlen(text);
    for (size_t i = 0; i < len; i++)
      if (text[i] == '\n' || text[i] == '\r') text[i] = ' ';
    struct iovec iov[3] = {{const_cast<char *>("E"), 1}, {text, len}, {const_cast<char *>("\n"), 1}};
    ssize_t r;
    do {
      r = writev(errsink, iov, 3);
    } while (r < 0 && errno == EINTR);
  }
  free(big);
}

// ---- handler-safe system-log records

int siglogfd = -1;
const char *siglogident = "";
long siglogoffset = 0;  // local time minus UTC, in seconds, taken at open

// Appends text to a fixed buffer; never overflows it.
struct Out {
  char buf[1024];
  size_t n = 0;
  void add(const char *s) {
    while (*s && n < sizeof buf) buf[n++] = *s++;
  }
  void num(long v, unsigned width = 0, char fill = '0') {
    char tmp[24];
    size_t k = 0;
    bool neg = v < 0;
    unsigned long u = neg ? 0UL - (unsigned long)v : (unsigned long)v;
    do {
      tmp[k++] = (char)('0' + u % 10);
      u /= 10;
    } while (u);  // at most 20 digits
    while (k < width && k < sizeof tmp - 1) tmp[k++] = fill;
    if (neg) tmp[k++] = '-';
    while (k && n < sizeof buf) buf[n++] = tmp[--k];
  }
};

// The "Mmm dd hh:mm:ss" stamp of a syslog record, computed with arithmetic
// alone (localtime is not safe inside a handler).
void stamp(Out &o) {
  static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  long t = (long)time(nullptr) + siglogoffset;
  long days = t / 86400, secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  long z = days + 719468;
  long era = (z >= 0 ? z : z - 146096) / 146097;
  long doe = z - era * 146097;
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long mp = (5 * doy + 2) / 153;
  long d = doy - (153 * mp + 2) / 5 + 1;
  long m = mp < 10 ? mp + 3 : mp - 9;
  o.add(months[m - 1]);
  o.add(" ");
  o.num(d, 2, ' ');
  o.add(" ");
  o.num(secs / 3600, 2);
  o.add(":");
  o.num(secs / 60 % 60, 2);
  o.add(":");
  o.num(secs % 60, 2);
}

}  // namespace

int pDebug(const char *fmt, ...) {
  if (!DEBUG) return 0;
  va_list ap;
  va_start(ap, fmt);
  vlog(L_DEBUG, fmt, ap);
  va_end(ap);
  return 0;
}

int pMessage(const char *fmt, ...) {
  if (!VERBOSE) return 0;
  va_list ap;
  va_start(ap, fmt);
  vlog(L_MESSAGE, fmt, ap);
  va_end(ap);
  return 0;
}

int pWarn(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(L_WARN, fmt, ap);
  va_end(ap);
  return 0;
}

int pError(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(L_ERROR, fmt, ap);
  va_end(ap);
  return 0;
}

int pFerror(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(L_FATAL, fmt, ap);
  va_end(ap);
  return 0;
}

void die(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(L_FATAL, fmt, ap);
  va_end(ap);
  exit(1);
}

void chdie(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(L_FATAL, fmt, ap);
  va_end(ap);
  exit(1);
}

void C_errorsink(int fd) { errsink = fd; }

void C_opensiglog(const char *ident) {
  siglogident = ident;
  time_t now = time(nullptr);
  struct tm tm;
  if (localtime_r(&now, &tm)) siglogoffset = tm.tm_gmtoff;
  if (siglogfd >= 0) return;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  struct sockaddr_un sun;
  memset(&sun, 0, sizeof sun);
  sun.sun_family = AF_UNIX;
  strncpy(sun.sun_path, "/dev/log", sizeof sun.sun_path - 1);
  // A system log that is not there yet may appear later; connect anyway
  // fails then, and the handler simply has no record socket.
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&sun), sizeof sun) < 0) {
    close(fd);
    return;
  }
  siglogfd = fd;
}

void C_siglog(int priority, const char *text) {
  int saved = errno;
  Out o;
  if (daemonized) {
    if (siglogfd >= 0) {
      o.add("<");
      o.num(LOG_LOCAL0 | priority);
      o.add(">");
      stamp(o);
      o.add(" ");
      o.add(siglogident);
      o.add("[");
      o.num((long)getpid());
      o.add("]: ");
      o.add(text);
      (void)!send(siglogfd, o.buf, o.n, MSG_NOSIGNAL);
    }
  } else {
    const Level *lv = priority == LOG_DEBUG ? &L_DEBUG
                      : priority == LOG_INFO ? &L_MESSAGE
                      : priority == LOG_WARNING ? &L_WARN
                                                : &L_ERROR;
    o.add(lv->prefix);
    o.add(text);
    if (o.n == sizeof o.buf) o.n--;
    o.buf[o.n++] = '\n';
    (void)!write(STDOUT_FILENO, o.buf, o.n);
  }
  errno = saved;
}

char *C_printable(const char *text) {
  size_t n = strlen(text);
  char *out = static_cast<char *>(malloc(n * 4 + 1));
  if (!out) return nullptr;
  static const char hex[] = "0123456789abcdef";
  size_t k = 0;
  for (size_t i = 0; i < n; i++) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c <= 0x7e) {
      out[k++] = static_cast<char>(c);
    } else {
      out[k++] = '\\';
      out[k++] = 'x';
      out[k++] = hex[c >> 4];
      out[k++] = hex[c & 15];
    }
  }
  out[k] = 0;
  return out;
}
