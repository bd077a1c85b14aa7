// SPDX-License-Identifier: BSD-2-Clause
#include "admission.h"

#include "log.h"
#include "timelimits.h"

#include <atomic>
#include <pthread.h>

namespace {

// Once-a-second logging: the first event of a quiet second is told at
// once, later ones are counted and told in one line.
struct Limiter {
  pthread_mutex_t m;
  long last;
  unsigned long held;
};

Limiter cap_log = {PTHREAD_MUTEX_INITIALIZER, -1000000, 0};
Limiter pending_log = {PTHREAD_MUTEX_INITIALIZER, -1000000, 0};
Limiter noanswer_log = {PTHREAD_MUTEX_INITIALIZER, -1000000, 0};
std::atomic<int> established{0};  // links that passed the handshake, all workers
int cap_total = 0;                // -m
int pending_total = 0;            // handshake cap of all workers together

void say_cap(unsigned long n) {
  if (n == 1)
    pWarn("Already serving %d connections; dropping a new one.", cap_total);
  else
    pWarn("Already serving %d connections; dropped %lu new ones.", cap_total, n);
}

void say_pending(unsigned long n) {
  if (n == 1)
    pWarn("%d connections in the handshake; dropped the oldest.", pending_total);
  else
    pWarn("%d connections in the handshake; dropped the oldest %lu.", pending_total, n);
}

void say_noanswer(unsigned long n) {
  pError("srlink(): %lu more clients opened the channel but sent no CHANDSHAKE2; dropped. Likely "
         "causes: the key files at the two ends differ, or they are not tarnel clients.", n);
}

// Counts one event. The number to tell now (the events held back with
// this one) when its second is a quiet one; 0 when it is held back.
unsigned long count(Limiter *l, long now) {
  pthread_mutex_lock(&l->m);
  unsigned long n = 0;
  if (now - l->last >= 1000) {
    n = l->held + 1;
    l->held = 0;
    l->last = now;
  } else {
    l->held++;
  }
  pthread_mutex_unlock(&l->m);
  return n;
}

void note(Limiter *l, long now, void (*say)(unsigned long)) {
  if (unsigned long n = count(l, now)) say(n);
}

void flush(Limiter *l, long now, void (*say)(unsigned long)) {
  pthread_mutex_lock(&l->m);
  unsigned long n = 0;
  if (l->held && now - l->last >= 1000) {
    n = l->held;
    l->held = 0;
    l->last = now;
  }
  pthread_mutex_unlock(&l->m);
  if (n) say(n);
}

bool held(Limiter *l) {
  pthread_mutex_lock(&l->m);
  bool h = l->held != 0;
  pthread_mutex_unlock(&l->m);
  return h;
}

}  // namespace

void adm_init(int maxconn, int pending) {
  cap_total = maxconn;
  pending_total = pending;
}

bool adm_full(long now) {
  if (cap_total <= 0 || established.load() < cap_total) return false;
  note(&cap_log, now, say_cap);
  return true;
}

bool adm_take(long now) {
  if (established.fetch_add(1) >= cap_total && cap_total > 0) {
    established--;
    note(&cap_log, now, say_cap);
    return false;
  }
  return true;
}

void adm_give(void) { established--; }

void adm_evicted(long now) { note(&pending_log, now, say_pending); }

void adm_noanswer(const char *peer, bool closed, long now) {
  unsigned long n = count(&noanswer_log, now);
  if (n == 0) return;
  // Those held back before this one are told first, then this one by name.
  if (n > 1) say_noanswer(n - 1);
  if (closed)
    pError("srlink(): %s: closed after the channel opening without sending CHANDSHAKE2; dropped. "
           "Likely causes: the key files at the two ends differ, or the client is not a tarnel.",
           peer);
  else
    pError("srlink(): %s: no CHANDSHAKE2 within %u seconds of the channel opening; dropped. "
           "Likely causes: the key files at the two ends differ, or the client is not a tarnel.",
           peer, C_limit.handshake_s);
}

void adm_flush(long now) {
  flush(&cap_log, now, say_cap);
  flush(&pending_log, now, say_pending);
  flush(&noanswer_log, now, say_noanswer);
}

bool adm_held(void) { return held(&cap_log) || held(&pending_log) || held(&noanswer_log); }
