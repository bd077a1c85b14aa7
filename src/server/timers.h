// SPDX-License-Identifier: BSD-2-Clause
// Deadlines of one event loop: a binary min-heap of timers, each embedded
// in the object it times. A loop asks for the earliest deadline, waits at
// most until then, and takes the timers that are due one by one.
#ifndef RADIDEZ_TIMERS_H
#define RADIDEZ_TIMERS_H

// One deadline, embedded in its owner. Zero-filled it is not set.
struct SrTimer {
  long deadline;  // C_nowms() time at which it is due
  int idx;        // place in the heap plus one; 0 when not set
  void *owner;    // what the timer belongs to, handed back when it is due
};

// The heap of one loop; zero-filled it is empty.
struct SrTimers {
  SrTimer **heap;
  int n, cap;
};

// Sets (or moves) `t` to fire at `when`. False when the heap could not
// grow; `t` is then not set.
bool sr_timerset(SrTimers *h, SrTimer *t, long when);

// Unsets `t`; nothing happens when it is not set.
void sr_timerclear(SrTimers *h, SrTimer *t);

// The earliest timer, still set; null when none is.
SrTimer *sr_timerfirst(const SrTimers *h);

// Releases the heap's own memory (not the timers, which their owners hold).
void sr_timersfree(SrTimers *h);

#endif
