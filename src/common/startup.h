// SPDX-License-Identifier: BSD-2-Clause
// Start-up and the listener: system log and signals, daemon mode, the
// listening socket and the accept loop that hands each connection on.
#ifndef TARNEL_STARTUP_H
#define TARNEL_STARTUP_H

// Returns a TCP socket bound to `port` (low 16 bits), not yet listening,
// with SO_REUSEADDR: on the address that lname names (the first IPv4 one,
// else the first IPv6 one), or on every IPv4 address when lname is none.
// Without lname and with `lookup` 1, this host's own name must resolve
// first (the client's way); with 0 nothing is looked up. 0 after logging a
// failure.
int MainSock(int port, int lookup);
// Run by the SIGTERM/SIGINT handler, after it has reset the link in lsock
// and rsock and before the process ends: a program with links of its own
// resets them here. Must be async-signal-safe. None by default.
extern void (*C_onterm)(void);
// Socket activation: the service manager (systemd, or any that speaks its
// protocol) may open the listening socket itself and hand it over as
// descriptor 3, with LISTEN_FDS=<count> and LISTEN_PID=<this process> in
// the environment. It keeps its own copy, so connections that arrive while
// the program is down wait in the socket's queue for the next start.
//
// The number of sockets the manager passed to this very process (LISTEN_PID
// is its pid), 0 when there are none. Reads the environment only.
int C_passedsockets(void);
// Takes the manager's socket once, before any fork: unsets LISTEN_FDS,
// LISTEN_PID and LISTEN_FDNAMES (children never see them), checks that
// descriptor 3 is a listening TCP socket, marks it close-on-exec and closes
// any further ones it was given (with a warning: one socket is served).
// Returns 3, 0 when nothing was passed, -1 after logging a socket that is
// unusable.
int C_takesocket(void);
// Opens the system log under `prname`, binds SIGCHLD, SIGTERM and SIGINT.
void Cinit(const char *prname);
// With nodaemon 0: warns on the console when no system log takes records at
// /dev/log (the daemon's messages would be lost), then forks; the parent
// waits until the child listens (exit 0) or ends first (exit 1). Returns 1 to carry on (foreground or daemon
// child), 0 when the fork failed.
int Cdaemonize(void);
// Tells the parent waiting in Cdaemonize that the daemon listens.
void Cdaemonready(void);

// What the listen-and-serve loop needs of a program.
struct C_service {
  const char *name;          // system-log identity
  int (*link)(int sock);     // serves one accepted connection
  int backlog;               // listen backlog when forking (one at a time: 1)
  int maxconn;               // children served at once, 0 for no limit
  int nohostlookup;          // 1: without -l, listen without resolving this host's name
  // Whether to serve a connection just accepted (1), or not (0: it has
  // closed it, and said so). Null: every one is served.
  int (*admit)(int sock) = nullptr;
};
// Everything before the first accept: Cinit, C_takesocket, Cdaemonize, then
// either the manager's socket as it is (its backlog is the manager's) or
// MainSock and listen (with svc->backlog, or 1 under nofork); the readiness
// notices. Returns the listening socket (also in mainsock), or -1 after
// logging a failure.
int C_startlistener(const C_service *svc);
// Runs the program after its command line: C_startlistener, then the
// accept loop, which SIGTERM and SIGINT end only while it waits for a
// connection: one it accepted is always handed to its child (or served,
// under nofork) first. Returns the process's exit status.
int Cserve(const C_service *svc);

// First thing in main: ignores SIGPIPE, opens descriptors 0 to 2 on
// /dev/null where they are closed, makes standard output line-buffered.
void C_prepare(void);

#endif
