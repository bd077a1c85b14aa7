// SPDX-License-Identifier: BSD-2-Clause
// The client program's own functions.
#ifndef TARNEL_CLIENT_H
#define TARNEL_CLIENT_H

// Prints the full usage text / its first line to standard output.
void usage(void);
void lusage(void);
// The client's command line; see C_scancline for the contract.
int parsecline(int argc, char **argv);
// Serves one accepted local connection: connects to the server, opens the
// channel, runs the handshake and the relay, closes both sockets. 1 after a
// link that reached the relay; 0 when it stopped before.
int crlink(int inlsock);

#endif
