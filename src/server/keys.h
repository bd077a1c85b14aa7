// SPDX-License-Identifier: BSD-2-Clause
// radidez's key, read again on SIGHUP (with the event loops).
//
// The key in force is an immutable record behind one atomic pointer. The
// SIGHUP handler only writes a byte to a pipe; a thread of its own reads
// the key file again (-k, or the service manager's credential), makes a new
// record and publishes it, then wakes every worker. Each worker takes the
// record on its wake-up and keeps using it until the next one: a new link
// copies the key schedule from it, so links in flight keep theirs. The old
// record is freed once every worker has taken the new one; SIGHUPs that
// come meanwhile are taken together by the next reading, so at most two
// records exist.
#ifndef RADIDEZ_KEYS_H
#define RADIDEZ_KEYS_H

#include "cipher.h"
#include "settings.h"

// One key and what is derived from it, made off the event loops.
struct SrKey {
  unsigned char raw[KEY_LENGTH];
  BF_KEY sched;         // the Blowfish schedule that every link starts from
  unsigned char psk[32];  // the authenticated channel's pre-shared key (noise.h)
  unsigned long gen;    // 1 for the key read at start, then 2, 3... per new reading
};

// Makes the first record from the key read at start (the global `key`),
// for `workers` workers. False when out of memory.
bool key_init(int workers);

// Starts the thread that reads the key file again on SIGHUP, and binds
// SIGHUP to it; each new key is announced by writing 1 to each of the
// `nwake` eventfds in `wake` (the array must outlive the process's
// serving). False after logging a failure.
bool key_start(const int *wake, int nwake);

// The key in force, for worker `i`: valid until the worker's next call.
const SrKey *key_take(int i);

// Worker `i` has ended or never ran: no record is held for it.
void key_leave(int i);

// Reads the key file `path` again: the new record, or null after one
// error line (the file could not be read, or holds fewer than 16 bytes).
// For the reloading thread and the tests of it.
SrKey *key_read(const char *path, unsigned long gen);

#endif
