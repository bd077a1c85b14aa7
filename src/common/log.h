// SPDX-License-Identifier: BSD-2-Clause
// Levelled log output: standard output until the process is a daemon, the
// system log afterwards; and the record that signal handlers may write.
#ifndef TARNEL_LOG_H
#define TARNEL_LOG_H

#include "settings.h"

#define PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))

// Each takes a printf format and its arguments. pDebug writes only with
// DEBUG set, pMessage only with VERBOSE set. Until daemonized, one line goes
// to standard output: a prefix ("Debug: ", none, "Warning: ", "Error: ",
// "Fatal Error: "), the text and "\n". As a daemon the text alone is one
// system-log record (priorities 7, 6, 4, 3, 3). All return 0.
int pDebug(const char *fmt, ...) PRINTF_LIKE(1, 2);
int pMessage(const char *fmt, ...) PRINTF_LIKE(1, 2);
int pWarn(const char *fmt, ...) PRINTF_LIKE(1, 2);
int pError(const char *fmt, ...) PRINTF_LIKE(1, 2);
int pFerror(const char *fmt, ...) PRINTF_LIKE(1, 2);
// Reports as pFerror does, then ends the process with exit(1).
[[noreturn]] void die(const char *fmt, ...) PRINTF_LIKE(1, 2);
[[noreturn]] void chdie(const char *fmt, ...) PRINTF_LIKE(1, 2);

// Formats `text` for a log line: bytes 0x20..0x7e as they are, every other
// byte as \xNN, up to the first 0 byte. Returns a malloc'd string or null.
char *C_printable(const char *text);

// While `fd` is not negative, the text of every pError and pFerror message
// (and so of die) is also written to it as one line, "E" + text + "\n",
// with line breaks inside the text turned into spaces. -1 stops it. The
// daemon child uses it to tell its waiting parent why it did not start.
void C_errorsink(int fd);

// Opens the record socket that signal handlers use to reach the system log
// (they may not call syslog). Called by Cinit after openlog.
void C_opensiglog(const char *ident);
// Async-signal-safe logging for handlers: writes `text` (no formatting) at
// the given syslog priority, with the console prefix of that level, where the
// ordinary functions would. The caller applies the DEBUG/VERBOSE gates.
void C_siglog(int priority, const char *text);

#endif
