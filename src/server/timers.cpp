// SPDX-License-Identifier: BSD-2-Clause
#include "timers.h"

#include <cstdlib>

namespace {

bool earlier(const SrTimers *h, int a, int b) { return h->heap[a]->deadline < h->heap[b]->deadline; }

void place(SrTimers *h, int i, SrTimer *t) {
  h->heap[i] = t;
  // Stored one above the slot so that idx 0 can mean "not set"; slot 0 gives idx 1.
  t->idx = i + 1;
}

void swap(SrTimers *h, int a, int b) {
  SrTimer *t = h->heap[a];
  place(h, a, h->heap[b]);
  place(h, b, t);
}

void up(SrTimers *h, int i) {
  // The parent of slot i is (i - 1) / 2, so slot 5 rises toward slot 2.
  while (i > 0 && earlier(h, i, (i - 1) / 2)) {
    swap(h, i, (i - 1) / 2);
    i = (i - 1) / 2;
  }
}

void down(SrTimers *h, int i) {
  for (;;) {
    // The children of slot i are 2i+1 and 2i+2, so slot 1 sinks toward slot 3 or 4.
    int l = 2 * i + 1, r = l + 1, m = i;
    if (l < h->n && earlier(h, l, m)) m = l;
    if (r < h->n && earlier(h, r, m)) m = r;
    if (m == i) return;
    swap(h, i, m);
    i = m;
  }
}

}  // namespace

bool sr_timerset(SrTimers *h, SrTimer *t, long when) {
  if (t->idx) {
    t->deadline = when;
    // The new deadline may be earlier or later, so both directions are tried; at most one of them
    // moves t.
    up(h, t->idx - 1);
    down(h, t->idx - 1);
    return true;
  }
  if (h->n == h->cap) {
    // Capacity doubles, starting at 256.
    int cap = h->cap ? h->cap * 2 : 256;
    auto *heap = static_cast<SrTimer **>(realloc(h->heap, sizeof(SrTimer *) * static_cast<size_t>(cap)));
    if (!heap) return false;
    h->heap = heap;
    h->cap = cap;
  }
  t->deadline = when;
  place(h, h->n++, t);
  up(h, h->n - 1);
  return true;
}

void sr_timerclear(SrTimers *h, SrTimer *t) {
  int i = t->idx - 1;
  if (i < 0) return;
  t->idx = 0;
  h->n--;
  // The last slot was removed, so no gap needs filling.
  if (i == h->n) return;
  SrTimer *moved = h->heap[h->n];
  place(h, i, moved);
  up(h, i);
  // The call uses moved's current slot, because up may already have moved it.
  down(h, moved->idx - 1);
}

SrTimer *sr_timerfirst(const SrTimers *h) { return h->n ? h->heap[0] : nullptr; }

void sr_timersfree(SrTimers *h) {
  free(h->heap);
  h->heap = nullptr;
  h->n = h->cap = 0;
}
