// SPDX-License-Identifier: BSD-2-Clause
// radidez's key, read again on SIGHUP; keys.h tells how.
#include "keys.h"

#include "common.h"
#include "metrics.h"
#include "noise.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <unistd.h>

namespace {

// The key in force; the reloader alone replaces it, and the old record is freed only after every
// worker's generation has reached the new one.
std::atomic<SrKey *> current{nullptr};
// Zero until a worker's first key_take, and ULONG_MAX after key_leave; await_workers compares
// these against the newest generation.
std::atomic<unsigned long> *taken = nullptr;  // per worker: the generation it holds
int nworkers = 0;
int hup_pipe[2] = {-1, -1};
const int *wakes = nullptr;
int nwakes = 0;

// SIGHUP: wakes the reloading thread. Async-signal-safe: one write(2).
void sig_hup(int) {
  // Saved and restored so that the interrupted code never sees errno changed by the handler's
  // write.
  int saved = errno;
  char one = 1;
  (void)!write(hup_pipe[1], &one, 1);
  errno = saved;
}

// Waits until every worker holds generation `gen` (or has ended).
void await_workers(unsigned long gen) {
  // Polls every 10 ms; a worker that has not yet called key_take (taken still 0) holds the loop
  // until it does.
  for (;;) {
    bool all = true;
    for (int i = 0; i < nworkers; i++)
      if (taken[i].load(std::memory_order_acquire) < gen) all = false;
    if (all) return;
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

void *reloader(void *) {
  for (;;) {
    char buf[64];
    // One read takes up to 64 queued bytes, so several SIGHUPs between readings lead to a single
    // reading of the file.
    ssize_t n = read(hup_pipe[0], buf, sizeof buf);  // several SIGHUPs: one reading
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error ends the thread; no further reload happens.
    if (n <= 0) return nullptr;
    SrKey *old = current.load(std::memory_order_acquire);
    // The new generation is one past the old: with record 1 in force, the new one is 2.
    SrKey *k = key_read(keyfilename, old->gen + 1);
    if (!k) {
      met_add(MET_RELOAD_FAILURES);
      continue;
    }
    met_add(MET_RELOADS);
    if (memcmp(k->raw, old->raw, KEY_LENGTH) == 0)
      pWarn("SIGHUP: the key file %s holds the same key as before.", keyfilename);
    else
      pMessage("SIGHUP: read the key file %s again; new links use the new key.", keyfilename);
    // Published before the wake-ups, with release ordering matching key_take's acquire, so a woken
    // worker finds the new record.
    current.store(k, std::memory_order_release);
    uint64_t one = 1;
    for (int i = 0; i < nwakes; i++) (void)!write(wakes[i], &one, sizeof one);
    // The old record is wiped and freed only after this wait, so no worker can still be reading
    // it.
    await_workers(k->gen);
    explicit_bzero(old, sizeof *old);
    free(old);
  }
}

}  // namespace

SrKey *key_read(const char *path, unsigned long gen) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    pError("SIGHUP: couldn't read the key file %s (%s); the old key stays in use.", path,
           strerror(errno));
    return nullptr;
  }
  unsigned char raw[KEY_LENGTH];
  size_t got = 0;
  int err = 0;
  // Reads exactly KEY_LENGTH bytes, continuing after short reads; bytes beyond that are never
  // read, and end of file stops early.
  while (got < KEY_LENGTH) {
    ssize_t n = read(fd, raw + got, KEY_LENGTH - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (err) {
    pError("SIGHUP: couldn't read the key file %s (%s); the old key stays in use.", path,
           strerror(err));
    return nullptr;
  }
  if (got < KEY_LENGTH) {
    pError("SIGHUP: the key file %s holds %zu bytes, fewer than 16; the old key stays in use.",
           path, got);
    explicit_bzero(raw, sizeof raw);
    return nullptr;
  }
  // calloc zeroes the rest of the record before the derived schedule and psk are filled in.
  auto *k = static_cast<SrKey *>(calloc(1, sizeof(SrKey)));
  if (!k) {
    pError("SIGHUP: no memory for the new key; the old key stays in use.");
    explicit_bzero(raw, sizeof raw);
    return nullptr;
  }
  memcpy(k->raw, raw, KEY_LENGTH);
  explicit_bzero(raw, sizeof raw);
  C_bfkey(&k->sched, k->raw);
  C_noisepsk(reinterpret_cast<const char *>(k->raw), k->psk);
  k->gen = gen;
  int loose = C_keyexposure(path);
  if (loose > 0)
    pWarn("Key file %s may be read or written by group or others (mode %04o); "
          "chmod 600 it.", path, loose);
  return k;
}

bool key_init(int workers) {
  auto *k = static_cast<SrKey *>(calloc(1, sizeof(SrKey)));
  taken = new (std::nothrow) std::atomic<unsigned long>[static_cast<size_t>(workers)];
  if (!k || !taken) {
    free(k);
    return false;
  }
  // Zero marks a worker that holds no generation yet.
  for (int i = 0; i < workers; i++) taken[i].store(0);
  nworkers = workers;
  memcpy(k->raw, key, KEY_LENGTH);
  C_bfkey(&k->sched, k->raw);
  C_noisepsk(reinterpret_cast<const char *>(k->raw), k->psk);
  k->gen = 1;
  current.store(k);
  return true;
}

bool key_start(const int *wake, int nwake) {
  wakes = wake;
  nwakes = nwake;
  if (pipe2(hup_pipe, O_CLOEXEC) < 0) {
    pError("Couldn't start the key's reloading: %s", strerror(errno));
    return false;
  }
  // Non-blocking, so the handler never blocks; if the pipe is full, a reading is already pending
  // and the lost byte changes nothing.
  fcntl(hup_pipe[1], F_SETFL, O_NONBLOCK);  // a full pipe: a reading is due anyway
  pthread_t th;
  int err = pthread_create(&th, nullptr, reloader, nullptr);
  if (err) {
    pError("Couldn't start the key's reloading: %s", strerror(err));
    return false;
  }
  // SIGHUP is bound only once the pipe and its reader exist; SA_RESTART lets interrupted system
  // calls resume.
  pthread_detach(th);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = sig_hup;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &sa, nullptr);
  return true;
}

const SrKey *key_take(int i) {
  SrKey *k = current.load(std::memory_order_acquire);
  // Recording the generation here is what lets the reloader free the previous record.
  taken[i].store(k->gen, std::memory_order_release);
  return k;
}

// ULONG_MAX is above any generation, so await_workers never waits on this worker.
void key_leave(int i) { taken[i].store(ULONG_MAX, std::memory_order_release); }
