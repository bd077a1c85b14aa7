// The relay of one link between the local socket and the channel, and the
// closing of a served link.
#ifndef TARNEL_RELAY_H
#define TARNEL_RELAY_H

#include "channel.h"

// Moves data between the local socket and the channel until the link ends
// (end-of-link marker either way, or a failure). Returns 0.
int crforward(C_cryptosocket *cs, int lsock);
// Closes rsock, then lsock (each shut down and drained first), and sets
// both to 0.
void closechildsocks(void);

#endif
