// SPDX-License-Identifier: BSD-2-Clause
#include "admission.h"

#include "common.h"
#include "metrics.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/mman.h>

namespace {

// splitmix64's finaliser: spreads any change of the input over all bits.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A secret of the process mixed into every hash of peer-chosen bytes, so
// that no peer can aim at one bucket.
uint64_t secret(void) {
  static uint64_t s = [] {
    unsigned char b[8];
    if (!C_kerneljunk(b)) C_getjunk(b);
    uint64_t v;
    memcpy(&v, b, 8);
    return v;
  }();
  return s;
}

uint64_t hash_source(const AdmSource *src, uint64_t salt) {
  uint64_t lo, hi;
  memcpy(&hi, src->a, 8);
  memcpy(&lo, src->a + 8, 8);
  return mix(mix(hi ^ secret()) ^ lo ^ salt);
}

bool is_v4(const AdmSource *src) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return memcmp(src->a, prefix, 12) == 0;
}

// What counts as one source for the shares and caps: an IPv4 address, or
// an IPv6 /64 (what one host or one site is usually given).
AdmSource group_key(const AdmSource *src) {
  AdmSource k = *src;
  if (!is_v4(src)) memset(k.a + 8, 0, 8);
  return k;
}

// "41233" as "41,233".
void thousands(unsigned long n, char *out, size_t size) {
  char digits[32];
  int len = snprintf(digits, sizeof digits, "%lu", n);
  size_t o = 0;
  for (int i = 0; i < len && o + 1 < size; i++) {
    if (i && (len - i) % 3 == 0 && o + 2 < size) out[o++] = ',';
    out[o++] = digits[i];
  }
  out[o] = 0;
}

// ---- the -m and -c caps, and the once-a-second refusal lines ----

// Once-a-second logging: the first event of a quiet second is told at
// once, later ones are counted and told in one line.
struct Limiter {
  pthread_mutex_t m;
  long last;
  unsigned long held;
};

Limiter cap_log = {PTHREAD_MUTEX_INITIALIZER, -1000000, 0};
Limiter pending_log = {PTHREAD_MUTEX_INITIALIZER, -1000000, 0};
Limiter drain_log = {PTHREAD_MUTEX_INITIALIZER, -1000000, 0};
std::atomic<int> established{0};  // links that passed the handshake, all workers
int cap_total = 0;                // -m
int pending_total = 0;            // handshake cap of all workers together
int perclient_cap = 0;            // -c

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

void say_drain(unsigned long n) {
  if (n == 1)
    pWarn("No room for another ended link's drain; reset the oldest.");
  else
    pWarn("No room for other ended links' drains; reset the oldest %lu.", n);
}

void note(Limiter *l, long now, void (*say)(unsigned long)) {
  pthread_mutex_lock(&l->m);
  if (now - l->last >= 1000) {
    unsigned long n = l->held + 1;
    l->held = 0;
    l->last = now;
    pthread_mutex_unlock(&l->m);
    say(n);
    return;
  }
  l->held++;
  pthread_mutex_unlock(&l->m);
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

// Links past the handshake per client address, for -c: a chained table
// whose entries live while their address has links, so it holds at most
// as many entries as there are links.
struct ClientCount {
  ClientCount *next;
  AdmSource src;
  int n;
};
constexpr size_t CLIENT_BUCKETS = 4096;
ClientCount *clients[CLIENT_BUCKETS];
pthread_mutex_t clients_m = PTHREAD_MUTEX_INITIALIZER;

ClientCount **client_slot(const AdmSource *key) {
  ClientCount **p = &clients[hash_source(key, 1) % CLIENT_BUCKETS];
  while (*p && memcmp((*p)->src.a, key->a, 16) != 0) p = &(*p)->next;
  return p;
}

// Takes one of the -c slots of src's address (IPv6: its /64); false when
// it has none left.
bool client_take(const AdmSource *src) {
  AdmSource key = group_key(src);
  pthread_mutex_lock(&clients_m);
  ClientCount **p = client_slot(&key);
  bool ok = true;
  if (!*p) {
    auto *c = static_cast<ClientCount *>(calloc(1, sizeof(ClientCount)));
    if (c) {
      c->src = key;
      *p = c;
    } else {
      ok = false;
    }
  }
  if (ok && (*p)->n >= perclient_cap) ok = false;
  if (ok) (*p)->n++;
  pthread_mutex_unlock(&clients_m);
  return ok;
}

void client_give(const AdmSource *src) {
  AdmSource key = group_key(src);
  pthread_mutex_lock(&clients_m);
  ClientCount **p = client_slot(&key);
  if (*p && --(*p)->n <= 0) {
    ClientCount *c = *p;
    *p = c->next;
    free(c);
  }
  pthread_mutex_unlock(&clients_m);
}

// ---- the log limiter of peer-caused lines ----

constexpr int TOLD_PER_SECOND = 4;      // events of one kind told in full per second
constexpr int CONNECTS_PER_SECOND = 20; // ...but new connections (-v), asked for, more
constexpr int TOLD_PER_SOURCE = 3;      // events of one kind told per address...
constexpr long SOURCE_WINDOW = 600000;  // ...within ten minutes
constexpr size_t SOURCE_SLOTS = 4096;   // addresses remembered (128 KiB)

// Per kind, the current second: when it began, how many were told and
// how many held back.
struct KindCount {
  long start;
  int told;
  unsigned long held;
};

// What was told of one kind from one address lately. A direct-mapped
// table: a newcomer takes the slot of the address it collides with, so
// the memory is fixed and an address forgotten early is only told again.
struct SourceCount {
  AdmSource src;
  long since;
  int kind;
  int told;
};

pthread_mutex_t tell_m = PTHREAD_MUTEX_INITIALIZER;
KindCount kinds[ADM_KINDS] = {};
SourceCount sources[SOURCE_SLOTS];
std::atomic<unsigned long> held_total{0};

const char *const SUMMARY[ADM_KINDS] = {
    "connections were accepted",
    "connections failed the handshake",
    "connections replayed an opening used before",
    "links were refused over the limit per client address",
    "links were ended after their idle time",
    nullptr,  // ADM_NOANSWER: a line of its own
    "links were refused while Redis cannot be reached (-X)",
    "links ended",
    "links could not connect to the target",
    "links ended in an abort",
    "connections from a trusted balancer were refused for their PROXY header",
    "links were ended after their data waited for a side that took none (-T)",
    "client-first links had their early data declined",
};

// The summary of kind k once its second is over; tell_m held. The text to
// write goes to `line` (empty when none).
void kind_summary(int k, long now, char *line, size_t size) {
  KindCount &c = kinds[k];
  line[0] = 0;
  if (now - c.start < 1000) return;
  if (c.held && k == ADM_NOANSWER) {
    snprintf(line, size,
             "srlink(): %lu more clients opened the channel but sent no CHANDSHAKE2; dropped. "
             "Likely causes: the key files at the two ends differ, or they are not tarnel clients.",
             c.held);
    held_total -= c.held;
  } else if (c.held) {
    char n[32];
    thousands(c.held, n, sizeof n);
    snprintf(line, size, "... and %s more %s in the last second.", n, SUMMARY[k]);
    held_total -= c.held;
  }
  c.start = now;
  c.told = 0;
  c.held = 0;
}

// Writes a summary line of kind k: the clients that never answered are an
// error, as each of them is; the other summaries a warning.
void say_summary(int k, const char *line) {
  if (!line[0]) return;
  if (k == ADM_NOANSWER)
    pError("%s", line);
  else
    pWarn("%s", line);
}

// ---- the replay memory ----

// The openings are spread over stripes by a hash of their value (random
// for every honest client), each with its own lock: a FIFO ring of the
// openings in the order they came, and an open-addressing table (linear
// probing) of ring positions to find them. Every stripe has its place for
// both at their largest in one mapping made at start; pages are touched
// only as the openings come, and a table that grows is rebuilt in place
// from its ring. So memory follows use, up to its bound, and never mixes
// with the links' allocations (which malloc_trim gives back).
constexpr int STRIPES = 16;

struct Stripe {
  pthread_mutex_t m;
  uint64_t *ring;   // room for stripe_cap openings, the oldest at `oldest` once full
  uint32_t n;       // openings held
  uint32_t oldest;
  uint32_t *slots;  // ring position + 1, 0 empty; room for max_slots
  uint32_t nslots;  // in use: a power of two, at least twice n
  long begun[64];   // when the ring's writes last entered each segment
  long pushed;      // no later than when the newest opening pushed out came (or the
                    // start, before which the memory holds nothing)
};
constexpr uint32_t SEGMENTS = 64;

Stripe stripes[STRIPES];
uint32_t stripe_cap = 0;  // openings per stripe
uint32_t max_slots = 0;
size_t replay_bytes = 0;  // the mapping

uint32_t home(const Stripe &s, uint64_t v) {
  return static_cast<uint32_t>(mix(v ^ secret()) >> 8) & (s.nslots - 1);
}

// The table slot holding v, or the empty one where it would go.
uint32_t find(const Stripe &s, uint64_t v) {
  uint32_t i = home(s, v);
  while (s.slots[i] && s.ring[s.slots[i] - 1] != v) i = (i + 1) & (s.nslots - 1);
  return i;
}

// Removes the entry at slot i, moving later entries of its run back so
// that every entry stays reachable from its home slot.
void unslot(Stripe &s, uint32_t i) {
  uint32_t mask = s.nslots - 1;
  for (uint32_t j = (i + 1) & mask; s.slots[j]; j = (j + 1) & mask) {
    uint32_t k = home(s, s.ring[s.slots[j] - 1]);
    // j's entry may move to i when its home is not in (i, j].
    bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    s.slots[i] = s.slots[j];
    i = j;
  }
  s.slots[i] = 0;
}

// Makes the table large enough for one more opening, rebuilding it from
// the ring when it doubles.
void make_room(Stripe &s) {
  if (2 * (s.n + 1) <= s.nslots || s.nslots == max_slots) return;
  s.nslots *= 2;
  memset(s.slots, 0, sizeof(uint32_t) * s.nslots);
  for (uint32_t p = 0; p < s.n; p++) s.slots[find(s, s.ring[p])] = p + 1;
}

}  // namespace

void adm_source(const struct sockaddr_storage *ss, AdmSource *src) {
  memset(src, 0, sizeof *src);
  if (ss->ss_family == AF_INET) {
    src->a[10] = src->a[11] = 0xff;
    memcpy(src->a + 12, &reinterpret_cast<const struct sockaddr_in *>(ss)->sin_addr, 4);
  } else if (ss->ss_family == AF_INET6) {
    memcpy(src->a, &reinterpret_cast<const struct sockaddr_in6 *>(ss)->sin6_addr, 16);
  }
}

void adm_init(int maxconn, int pending, int perclient) {
  cap_total = maxconn;
  pending_total = pending;
  perclient_cap = perclient;
}

bool adm_full(long now) {
  if (cap_total <= 0 || established.load() < cap_total) return false;
  met_add(MET_REF_MAX);
  note(&cap_log, now, say_cap);
  return true;
}

bool adm_take(const AdmSource *src, const char *peer, long now) {
  if (established.fetch_add(1) >= cap_total && cap_total > 0) {
    established--;
    met_add(MET_REF_MAX);
    note(&cap_log, now, say_cap);
    return false;
  }
  if (perclient_cap > 0 && !client_take(src)) {
    established--;
    met_add(MET_REF_PERCLIENT);
    if (adm_tell(ADM_PERCLIENT, src, now))
      pWarn("Already serving %d connections from %s; dropping a new one.", perclient_cap, peer);
    return false;
  }
  return true;
}

void adm_give(const AdmSource *src) {
  if (perclient_cap > 0) client_give(src);
  established--;
}

void adm_evicted(long now) {
  met_add(MET_REF_HSCAP);
  note(&pending_log, now, say_pending);
}

int adm_open(void) { return established.load(); }

int adm_maxconn(void) { return cap_total; }

void adm_cutdrain(long now) { note(&drain_log, now, say_drain); }

// ---- replay memory ----

bool adm_replayinit(long window, long since) {
  if (replay_bytes) return true;
  long per = window / STRIPES;
  if (per < 16) per = 16;
  if (per > (1L << 28)) per = 1L << 28;
  stripe_cap = static_cast<uint32_t>(per);
  max_slots = 32;
  while (max_slots < 2 * stripe_cap) max_slots *= 2;
  size_t ring = sizeof(uint64_t) * stripe_cap, slots = sizeof(uint32_t) * max_slots;
  size_t bytes = STRIPES * (ring + slots);
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (p == MAP_FAILED) return false;
  auto *base = static_cast<unsigned char *>(p);
  for (int i = 0; i < STRIPES; i++) {
    Stripe &s = stripes[i];
    pthread_mutex_init(&s.m, nullptr);
    s.ring = reinterpret_cast<uint64_t *>(base + i * (ring + slots));
    s.slots = reinterpret_cast<uint32_t *>(base + i * (ring + slots) + ring);
    s.nslots = 32;
    // What came before the memory was made is not in it: as if pushed out.
    s.pushed = since;
  }
  replay_bytes = bytes;
  return true;
}

namespace {

uint32_t segments(void) { return stripe_cap < SEGMENTS ? stripe_cap : SEGMENTS; }
uint32_t segment(uint32_t p) {
  return static_cast<uint32_t>(uint64_t{p} * segments() / stripe_cap);
}

// Puts v (not held) at its ring place, at `now`, the oldest opening making
// room when the ring is full.
void put(Stripe &s, uint64_t v, long now) {
  uint32_t p = s.n == stripe_cap ? s.oldest : s.n;
  uint32_t seg = segment(p);
  if (s.n == stripe_cap) {
    // The opening pushed out came before the ring's writes entered the next
    // segment the last time round (for the last segment, the first one's
    // mark of this round is later still).
    long before = s.begun[(seg + 1) % segments()];
    if (before > s.pushed) s.pushed = before;
    unslot(s, find(s, s.ring[p]));
    s.ring[p] = v;
    s.slots[find(s, v)] = p + 1;
    s.oldest = (p + 1) % stripe_cap;
  } else {
    make_room(s);
    s.ring[p] = v;
    s.slots[find(s, v)] = p + 1;
    s.n++;
  }
  if (p == 0 || segment(p - 1) != seg) s.begun[seg] = now;
}

}  // namespace

bool adm_remember(const unsigned char opening[8], long now) {
  if (!replay_bytes) return false;
  uint64_t v;
  memcpy(&v, opening, 8);
  Stripe &s = stripes[mix(v ^ secret()) % STRIPES];
  pthread_mutex_lock(&s.m);
  bool fresh = !s.slots[find(s, v)];
  if (fresh) put(s, v, now);
  pthread_mutex_unlock(&s.m);
  return fresh;
}

AdmFresh adm_rememberwithin(const unsigned char key[8], long now, long span_ms) {
  if (!replay_bytes) return ADM_UNSURE;
  uint64_t v;
  memcpy(&v, key, 8);
  Stripe &s = stripes[mix(v ^ secret()) % STRIPES];
  pthread_mutex_lock(&s.m);
  AdmFresh r = ADM_NEW;
  if (s.slots[find(s, v)]) {
    r = ADM_SEEN;
  } else {
    if (s.pushed > now - span_ms) r = ADM_UNSURE;
    put(s, v, now);
  }
  pthread_mutex_unlock(&s.m);
  return r;
}

size_t adm_replaybytes(void) { return replay_bytes; }

long adm_replaywindow(void) { return static_cast<long>(stripe_cap) * STRIPES; }

long adm_replayheld(void) {
  long n = 0;
  for (Stripe &s : stripes) {
    if (!s.ring) continue;
    pthread_mutex_lock(&s.m);
    n += s.n;
    pthread_mutex_unlock(&s.m);
  }
  return n;
}

// ---- log limiter ----

bool adm_tell(AdmKind kind, const AdmSource *src, long now) {
  char line[256];
  pthread_mutex_lock(&tell_m);
  kind_summary(kind, now, line, sizeof line);
  KindCount &c = kinds[kind];
  // New connections and links' ends are told by the second only: -v asks
  // for each, and a client opens many.
  bool asked = kind == ADM_CONNECT || kind == ADM_LINKEND;
  bool tell = c.told < (asked ? CONNECTS_PER_SECOND : TOLD_PER_SECOND);
  if (tell && src && !asked) {
    SourceCount &s = sources[hash_source(src, static_cast<uint64_t>(kind)) % SOURCE_SLOTS];
    if (s.kind != kind || memcmp(s.src.a, src->a, 16) != 0 || now - s.since >= SOURCE_WINDOW) {
      s.src = *src;
      s.kind = kind;
      s.since = now;
      s.told = 0;
    }
    tell = s.told < TOLD_PER_SOURCE;
    if (tell) s.told++;
  }
  if (tell) {
    c.told++;
  } else {
    c.held++;
    held_total++;
    met_add(MET_WITHHELD);
  }
  pthread_mutex_unlock(&tell_m);
  say_summary(kind, line);
  return tell;
}

void adm_noanswer(const AdmSource *src, const char *peer, bool closed, long now) {
  if (!adm_tell(ADM_NOANSWER, src, now)) return;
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
  flush(&drain_log, now, say_drain);
  if (!held_total.load()) return;
  for (int k = 0; k < ADM_KINDS; k++) {
    char line[256];
    pthread_mutex_lock(&tell_m);
    line[0] = 0;
    if (kinds[k].held) kind_summary(k, now, line, sizeof line);
    pthread_mutex_unlock(&tell_m);
    say_summary(k, line);
  }
}

bool adm_held(void) {
  return held_total.load() || held(&cap_log) || held(&pending_log) || held(&drain_log);
}

// ---- a worker's handshake list, grouped by source ----

struct AdmGroup {
  AdmGroup *next;         // in its bucket
  AdmGroup *cprev, *cnext;  // among the groups of its size: a ring
  AdmSource key;          // the address, IPv6 cut to its /64
  AdmMember *head, *tail;
  int n;
};

// The groups are also kept by size: for each size a ring of the groups of
// that size, in the order they reached it, and the largest size there is.
// A size moves by one at a time, so the largest group is known at once.
struct AdmGroups {
  AdmGroup **buckets;
  size_t nbuckets;
  int share;          // members one group may hold
  AdmGroup **bysize;  // bysize[n]: the ring of groups of n members (its first), or null
  int nsizes;         // entries of bysize
  int top;            // the largest n with a group, 0 when none
};

namespace {

AdmGroup **group_slot(AdmGroups *t, const AdmSource *key) {
  AdmGroup **p = &t->buckets[hash_source(key, 2) % t->nbuckets];
  while (*p && memcmp((*p)->key.a, key->a, 16) != 0) p = &(*p)->next;
  return p;
}

// Puts g last in the ring of its size. False when out of memory.
bool size_link(AdmGroups *t, AdmGroup *g) {
  if (g->n >= t->nsizes) {
    int more = t->nsizes * 2;
    while (more <= g->n) more *= 2;
    auto *b = static_cast<AdmGroup **>(realloc(t->bysize, sizeof(AdmGroup *) * more));
    if (!b) return false;
    for (int i = t->nsizes; i < more; i++) b[i] = nullptr;
    t->bysize = b;
    t->nsizes = more;
  }
  AdmGroup *&first = t->bysize[g->n];
  if (!first) {
    first = g->cprev = g->cnext = g;
  } else {
    g->cnext = first;
    g->cprev = first->cprev;
    first->cprev->cnext = g;
    first->cprev = g;
  }
  if (g->n > t->top) t->top = g->n;
  return true;
}

void size_unlink(AdmGroups *t, AdmGroup *g) {
  AdmGroup *&first = t->bysize[g->n];
  if (g->cnext == g) {
    first = nullptr;
  } else {
    g->cprev->cnext = g->cnext;
    g->cnext->cprev = g->cprev;
    if (first == g) first = g->cnext;
  }
  g->cprev = g->cnext = nullptr;
}

}  // namespace

AdmGroups *adm_groupsnew(int cap) {
  auto *t = static_cast<AdmGroups *>(calloc(1, sizeof(AdmGroups)));
  if (!t) return nullptr;
  t->nbuckets = cap < 64 ? 64 : static_cast<size_t>(cap);
  t->buckets = static_cast<AdmGroup **>(calloc(t->nbuckets, sizeof(AdmGroup *)));
  t->nsizes = cap < 8 ? 9 : cap + 1;
  t->bysize = static_cast<AdmGroup **>(calloc(static_cast<size_t>(t->nsizes), sizeof(AdmGroup *)));
  if (!t->buckets || !t->bysize) {
    free(t->buckets);
    free(t->bysize);
    free(t);
    return nullptr;
  }
  t->share = cap / 4 < 1 ? 1 : cap / 4;
  return t;
}

void adm_groupsfree(AdmGroups *t) {
  if (!t) return;
  for (size_t i = 0; i < t->nbuckets; i++)
    while (AdmGroup *g = t->buckets[i]) {
      t->buckets[i] = g->next;
      free(g);
    }
  free(t->buckets);
  free(t->bysize);
  free(t);
}

bool adm_join(AdmGroups *t, AdmMember *m, const AdmSource *src) {
  AdmSource key = group_key(src);
  AdmGroup **p = group_slot(t, &key);
  AdmGroup *g = *p;
  if (g) {
    size_unlink(t, g);
    g->n++;
    if (!size_link(t, g)) {
      g->n--;
      size_link(t, g);  // back where it was: that ring exists
      return false;
    }
  } else {
    g = static_cast<AdmGroup *>(calloc(1, sizeof(AdmGroup)));
    if (!g) return false;
    g->key = key;
    g->n = 1;
    if (!size_link(t, g)) {
      free(g);
      return false;
    }
    *p = g;
  }
  m->g = g;
  m->next = nullptr;
  m->prev = g->tail;
  if (g->tail) g->tail->next = m; else g->head = m;
  g->tail = m;
  return true;
}

void adm_leave(AdmGroups *t, AdmMember *m) {
  AdmGroup *g = m->g;
  if (!g) return;
  if (m->prev) m->prev->next = m->next; else g->head = m->next;
  if (m->next) m->next->prev = m->prev; else g->tail = m->prev;
  m->prev = m->next = nullptr;
  m->g = nullptr;
  size_unlink(t, g);
  if (--g->n > 0) size_link(t, g);  // a smaller size: its ring has room
  while (t->top > 0 && !t->bysize[t->top]) t->top--;
  if (g->n > 0) return;
  AdmGroup **p = group_slot(t, &g->key);
  *p = g->next;
  free(g);
}

void *adm_crowded(AdmGroups *t, const AdmSource *src) {
  AdmSource key = group_key(src);
  AdmGroup *g = *group_slot(t, &key);
  return g && g->n >= t->share ? g->head->owner : nullptr;
}

void *adm_biggest(AdmGroups *t) {
  return t->top ? t->bysize[t->top]->head->owner : nullptr;
}
