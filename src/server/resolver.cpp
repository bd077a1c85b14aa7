// SPDX-License-Identifier: BSD-2-Clause
// The target's addresses off the event loops: see resolver.h.
#include "resolver.h"

#include "log.h"
#include "metrics.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace {

pthread_mutex_t current_lock = PTHREAD_MUTEX_INITIALIZER;
SrAnswer *current = nullptr;  // the latest answer, guarded by current_lock

struct Lookup {
  const char *name;
  int port;
  const int *wake;
  int nwake;
};
Lookup lookup;

// Looks the name up (this may wait as long as the system's resolver takes);
// null when out of memory.
SrAnswer *resolve(const char *name, int port) {
  auto *a = static_cast<SrAnswer *>(calloc(1, sizeof(SrAnswer)));
  if (!a) return nullptr;
  a->addrs = C_resolve(name, port, &a->n);
  a->refs.store(1);
  return a;
}

// Makes `a` the latest answer (the publisher's reference passes to it).
void publish(SrAnswer *a) {
  pthread_mutex_lock(&current_lock);
  SrAnswer *old = current;
  current = a;
  pthread_mutex_unlock(&current_lock);
  rs_put(old);
}

void announce(void) {
  uint64_t one = 1;
  for (int i = 0; i < lookup.nwake; i++) (void)!write(lookup.wake[i], &one, sizeof one);
}

void *resolver_main(void *) {
  bool resolved = false;  // an answer with addresses has been published
  bool failing = false;   // the lookups fail (told once, when they start to)
  for (;;) {
    SrAnswer *a = resolve(lookup.name, lookup.port);
    bool ok = a && a->n > 0;
    if (ok)
      met_resolved();
    else
      met_add(MET_RS_FAILURES);
    // A failed refresh keeps the last good answer: a resolver that is down
    // for a while does not take the tunnel down with it. Until the name
    // first resolves, the failure itself is the answer (links end with it).
    if (a && (ok || !resolved)) {
      resolved = resolved || ok;
      publish(a);
      announce();
    } else {
      rs_put(a);
    }
    if (!ok && !failing)
      pWarn("Couldn't resolve the target host %s; trying again every %d seconds.", lookup.name,
            RETRY_SECONDS);
    failing = !ok;
    struct timespec pause = {ok ? REFRESH_SECONDS : RETRY_SECONDS, 0};
    while (nanosleep(&pause, &pause) < 0 && errno == EINTR) {
    }
  }
  return nullptr;
}

// True when `name` is a numeric IPv4 or IPv6 address, which converts
// without asking any resolver.
bool numeric(const char *name) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, name, buf) == 1 || inet_pton(AF_INET6, name, buf) == 1;
}

}  // namespace

bool rs_start(const char *name, int port, const int *wake, int nwake) {
  lookup = Lookup{name, port, wake, nwake};
  if (numeric(name)) {
    SrAnswer *a = resolve(name, port);
    if (!a) {
      pError("Couldn't allocate the target's addresses.");
      return false;
    }
    met_resolved();
    publish(a);
    return true;
  }
  pthread_t th;
  int err = pthread_create(&th, nullptr, resolver_main, nullptr);
  if (err) {
    pError("Couldn't start the resolver: %s", strerror(err));
    return false;
  }
  pthread_detach(th);
  return true;
}

SrAnswer *rs_get(void) {
  pthread_mutex_lock(&current_lock);
  SrAnswer *a = current;
  if (a) a->refs.fetch_add(1, std::memory_order_relaxed);
  pthread_mutex_unlock(&current_lock);
  return a;
}

void rs_put(SrAnswer *a) {
  if (!a || a->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  free(a->addrs);
  free(a);
}
