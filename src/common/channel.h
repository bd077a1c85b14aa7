// SPDX-License-Identifier: BSD-2-Clause
// The encrypted channel over one connected socket: its opening, the
// blocking frame and string operations, and the random bytes it starts from.
#ifndef TARNEL_CHANNEL_H
#define TARNEL_CHANNEL_H

#include "block.h"
#include "cipher.h"

// One encrypted channel over a connected socket: Blowfish CFB64, one
// independent stream per direction. Holds no heap memory, owns no socket.
struct C_cryptosocket {
  int sock;
  unsigned char eivec[8];
  unsigned char divec[8];
  int ennum;
  int dnum;
  BF_KEY sched;
};

// Fills `out` with 8 fresh random bytes: /dev/urandom, else the kernel's
// getrandom, else the time-seeded generator (C_timejunk).
void C_getjunk(unsigned char out[8]);
// The sources C_getjunk tries, exposed for tests. C_devjunk and
// C_kerneljunk return 1 when they filled all 8 bytes, else 0.
int C_devjunk(const char *path, unsigned char out[8]);
int C_kerneljunk(unsigned char out[8]);
// Seeds random() from the time in nanoseconds, the process id and a count
// of calls, then takes 8 bytes from it. Also moves random()'s state.
// C_getjunk warns once per process before it first falls back to it.
void C_timejunk(unsigned char out[8]);

// Builds the key schedule of `key` ahead of the first channel, so that the
// channels of forked children start without that cost. Optional.
void C_prepkey(const char *key);
// Wipes the key schedule kept by C_prepkey or the last channel opened in
// this thread (a process that opens no more channels keeps no copy).
void C_forgetkey(void);
// Opens the channel over `sockin` with the 16-byte key: sends 8 junk bytes
// encrypted from a zero vector, reads the peer's 8. 1 open; 0 failure
// (logged). Blocks until the peer's bytes arrive.
int crsock(C_cryptosocket *cs, const char *key, int sockin);
// Sends `block` as one frame (2-byte big-endian length + payload, all
// encrypted). The block stays the caller's. 0 sent; 2 failure (logged).
int crblocksend(C_cryptosocket *cs, const C_block *block);
// Receives one frame into the empty `block`. 0 data (caller owns it);
// 1 end-of-link marker (length 0); 2 failure (logged, block empty; a block
// that is not empty is refused and left as it was).
int crblockget(C_cryptosocket *cs, C_block *block);
// Sends `outstr` with its 0 byte as one frame. 0 sent; 2 failure.
int crstrsend(C_cryptosocket *cs, const char *outstr);
// A received frame's payload (not empty) as a string, malloc'd and owned by
// the caller, as crstrget returns it. Null without memory.
char *C_blockstr(const C_block *block);
// Receives one frame as a string, returned malloc'd and owned by the caller.
// A payload whose last byte is not 0 gets a terminator added. Null on
// failure or when the end-of-link marker arrives.
char *crstrget(C_cryptosocket *cs);
// The same, with crblockget's result in *got: 0 (null only without memory),
// 1 the marker, 2 a failed read.
char *C_strget(C_cryptosocket *cs, int *got);

#endif
