// SPDX-License-Identifier: BSD-2-Clause
// The server program's own functions.
#ifndef RADIDEZ_H
#define RADIDEZ_H

// Serves one accepted client connection: opens the channel, runs the
// handshake within HANDSHAKE_SECONDS, connects to the target and relays.
// 1 after a link that reached the relay; 0 when it stopped before.
int srlink(int csock);

#endif
