// SPDX-License-Identifier: BSD-2-Clause
// Who gets in, and what is said about those who do not: the -m cap on
// links past the handshake (shared by every worker) and the lines that tell
// of refused and evicted connections, at most one a second per kind, with
// the count of those held back.
#ifndef RADIDEZ_ADMISSION_H
#define RADIDEZ_ADMISSION_H

// Sets the caps before the first worker starts: `maxconn` links past the
// handshake (0: no cap) and `pending` connections in the handshake in all
// (the figure the eviction line names).
void adm_init(int maxconn, int pending);

// True when every -m slot is taken: a new connection is refused (the
// caller closes it) and the refusal counted for the log.
bool adm_full(long now);

// Takes one -m slot for a link whose handshake passed. False when none is
// left; the refusal is then counted for the log.
bool adm_take(long now);

// Gives back a slot taken with adm_take.
void adm_give(void);

// Counts a pending handshake evicted to make room for a new connection.
void adm_evicted(long now);

// Drops a client that opened the channel and then closed (`closed`) or
// stayed silent past the handshake limit without sending CHANDSHAKE2: the
// sign of another key, or of a client that is not a tarnel. Says so in one
// line naming the peer, the first of a second at once; later ones in the
// same second are counted and told together. (The caller closes it.)
void adm_noanswer(const char *peer, bool closed, long now);

// Tells the refusals and evictions held back once their second is over.
void adm_flush(long now);

// True when lines are held back: the caller must call adm_flush within a
// second.
bool adm_held(void);

#endif
