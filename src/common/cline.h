// SPDX-License-Identifier: BSD-2-Clause
// The command line shared by both programs: the option scanner, the
// host:port splitter, the validation of the settings.
#ifndef TARNEL_CLINE_H
#define TARNEL_CLINE_H

// Splits "host:port" at its first colon, or "[host]:port" at the colon right
// after the closing bracket, so that an IPv6 address keeps its own colons:
// *host gets a malloc'd copy of the host (without the brackets), *port the
// number after the colon. 1 done; 0 no such colon (nothing changed) or no
// memory (*host null, *port unchanged); -1 a leading '[' without its ']'
// (nothing changed).
int hostnport(const char *str, char **host, int *port);

// What distinguishes one program's command line.
struct C_cline {
  void (*usage)(void);   // prints the full usage text
  // Handles an option letter the shared scanner does not know; `value` is
  // its value when the letter is in `valued`. Returns 1 when taken, 0 when
  // the letter is unknown too. May be null.
  int (*extra)(char letter, const char *value);
  const char *valued;    // extra letters that take a value, or null
};

// Scans the command line into the settings, validates them and reads the
// key. 1 ready; 0 after a reported failure (or a lone "-"). Does not return
// for -h, a missing value or an unreadable key: the process ends with 1.
int C_scancline(int argc, char **argv, const C_cline *cl);

#endif
