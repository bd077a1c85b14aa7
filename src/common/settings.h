// SPDX-License-Identifier: BSD-2-Clause
// The programs' settings (set once from the command line), the descriptor
// globals of the link being served, and the handshake texts.
#ifndef TARNEL_SETTINGS_H
#define TARNEL_SETTINGS_H

#include <csignal>
#include <cstddef>

extern int DEBUG;       // pDebug writes only while set (-d)
extern int VERBOSE;     // pMessage writes only while set (-v)
extern int nofork;      // 1: serve one connection in the listener; 0: fork each
extern int nodaemon;    // 1: stay in the foreground; 0: become a daemon
extern int daemonized;  // set in the daemon child: log to the system log

constexpr std::size_t KEYFILENAME_SIZE = 1024;
constexpr std::size_t KEY_LENGTH = 16;

extern int MainPortNo;                      // -p: local port to listen on
extern int rport;                           // -t: port after the colon
extern char *rname;                         // -t: host before the colon (heap)
extern char keyfilename[KEYFILENAME_SIZE];  // -k
extern char *key;                           // 16 key bytes + a 0 byte (heap)
extern char *lname;  // -l: local address or name to listen on (heap); none: every IPv4 address
extern int authonly;   // -A: refuse a peer that does not take the authenticated channel
// The authenticated channel's pre-shared key, derived from the key at start.
extern unsigned char authpsk[32];

// Descriptor globals; 0 means no descriptor.
extern int mainsock;    // the listening socket
extern int mainsockno;  // the descriptor that sig_term closes before exiting
extern int lsock;       // the plain side of the link being served
extern int rsock;       // the encrypted side of the link being served

// The handshake texts.
constexpr const char *CHANDSHAKE1 = "You still there?";
constexpr const char *CHANDSHAKE2 = "Yup, I am still here.";

// Number of serving children alive (fork mode).
extern volatile sig_atomic_t C_children;

#endif
