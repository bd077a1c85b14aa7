// SPDX-License-Identifier: BSD-2-Clause
// The time limits of a link: see timelimits.h.
#include "timelimits.h"
#include "log.h"

#include <cerrno>
#include <cstdlib>

// Holds the struct's default limits until C_readlimits overwrites the ones whose variables parse.
C_limits C_limit;

namespace {

// One whole number from `*text` up to `stop` (or the end), within lo..hi;
// *text moves past it. False for anything else.
bool number(const char **text, char stop, long lo, long hi, long *out) {
  char *end = nullptr;
  // strtol sets errno only on overflow, so a leftover errno from an earlier call would otherwise
  // reject a good number.
  errno = 0;
  long v = strtol(*text, &end, 10);
  // Rejects no digits, overflow, out-of-range values, and any character after the number other
  // than `stop`. For "60,10,6" with stop ',', v is 60 and end points at the comma.
  if (end == *text || errno || v < lo || v > hi || (*end && *end != stop)) return false;
  *out = v;
  *text = *end ? end + 1 : end;
  return true;
}

void seconds(const char *name, unsigned int *limit) {
  const char *text = getenv(name);
  if (!text) return;
  long v;
  // A stop of 0 means the number must fill the whole value, so "30s" fails.
  if (number(&text, 0, 1, 3600, &v) && !*text)
    *limit = static_cast<unsigned int>(v);
  else
    pWarn("Ignoring %s=%s: not a number of seconds from 1 to 3600.", name, getenv(name));
}

}  // namespace

void C_readlimits(void) {
  seconds("TARNEL_HANDSHAKE_SECONDS", &C_limit.handshake_s);
  seconds("TARNEL_CONNECT_SECONDS", &C_limit.connect_s);
  seconds("TARNEL_LINGER_SECONDS", &C_limit.linger_s);
  seconds("TARNEL_STALL_SECONDS", &C_limit.stall_s);
  seconds("TARNEL_HALFCLOSED_SECONDS", &C_limit.halfclosed_s);
  const char *text = getenv("TARNEL_KEEPALIVE");
  if (!text) return;
  long idle, interval, count;
  // All three fields must parse before any is stored, so "60,10" changes none of them.
  if (number(&text, ',', 1, 3600, &idle) && number(&text, ',', 1, 3600, &interval) &&
      number(&text, 0, 1, 127, &count) && !*text) {
    C_limit.keepidle_s = static_cast<int>(idle);
    C_limit.keepintvl_s = static_cast<int>(interval);
    C_limit.keepcnt = static_cast<int>(count);
  } else {
    pWarn("Ignoring TARNEL_KEEPALIVE=%s: not idle,interval,count in seconds (1 to 3600, count 1 "
          "to 127).",
          getenv("TARNEL_KEEPALIVE"));
  }
}
