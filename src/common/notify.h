// SPDX-License-Identifier: BSD-2-Clause
// Readiness and stop notices to the service manager that started the
// program (systemd's notify protocol). Nothing is sent, and nothing is
// opened, unless NOTIFY_SOCKET names a socket.
//
// The notice is one datagram of "VARIABLE=value" lines on an AF_UNIX
// SOCK_DGRAM socket to the path in NOTIFY_SOCKET (a leading '@' names the
// abstract namespace). It is written here rather than through
// libsystemd's sd_notify: that would be a new library to link and install
// for a few lines of code, and it would hide what the stop notice needs:
// a socket and an address prepared before any signal, then one sendto(2),
// which is async-signal-safe. The daemon child of -f, which is the process
// that listens, sends its own notice (with its MAINPID) the same way.
#ifndef TARNEL_NOTIFY_H
#define TARNEL_NOTIFY_H

// Called once the listening socket listens, in the process that accepts
// (the daemon child under -f). Opens the notice socket, sends "READY=1"
// (with "MAINPID=<pid>" in a daemon child, so that the manager follows the
// process that serves) and arms C_notifystopping for this process before
// READY leaves, so that a SIGTERM sent as soon as READY arrives is told.
// Returns 1 when a notice went out, 0 when there is no NOTIFY_SOCKET or
// it could not be reached (logged as a warning).
int C_notifyready(void);

// Async-signal-safe, for the SIGTERM, SIGINT and SIGQUIT handlers: sends "STOPPING=1"
// from the process that said READY, without waiting; does nothing in any
// other process (serving children inherit the handler) or before READY.
void C_notifystopping(void);

#endif
