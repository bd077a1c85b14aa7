// SPDX-License-Identifier: BSD-2-Clause
// radidez's counters and their text for Prometheus; metrics.h tells how
// they are kept.
#include "metrics.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Each thread has its own copy of this pointer. Until a worker points it at met_worker(i), that
// thread's counts go to met_shared through atomic additions.
thread_local MetBlock *met_mine = nullptr;
// Being a static, it starts zeroed. sum() and histogram() add it to the worker blocks, but gsum()
// does not read it, so a gauge set from a thread without met_mine is never rendered.
MetBlock met_shared;

namespace {

// Upper bounds of the histograms' buckets, in microseconds.
constexpr long BOUNDS_US[MET_BUCKETS] = {1000,   2500,   5000,    10000,   25000,   50000,  100000,
                                         250000, 500000, 1000000, 2500000, 5000000, 10000000};

// An array of nblocks zeroed blocks, made once by met_init. Before that call every loop over it
// runs zero times, and a scrape shows only met_shared.
MetBlock *blocks = nullptr;
int nblocks = 0;
// Written by met_resolved with the default ordering and read once per scrape.
std::atomic<long> resolved_at{0};  // seconds since the epoch, 0: never

// Indexed by MetEnd, so the order must follow that enum. Rendering skips "none" by passing
// END_NAMES + 1, which leaves nine names for the nine counters from MET_END_FIRST to MET_END_LAST.
const char *const END_NAMES[] = {"none",  "orderly", "target_reset", "client_gone", "idle",
                                 "stall", "grace",   "drain_cut",    "connect_failed", "error"};

// A growing text; `bad` once memory ran out.
struct Text {
  // Null and zero-sized until the first put grows it. vsnprintf with a null buffer and size 0 only
  // reports the length it needs.
  char *p = nullptr;
  size_t len = 0, cap = 0;
  bool bad = false;
};

void put(Text *t, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats into the free space first. If the text and its terminating NUL do not fit, the capacity
// grows and the loop formats again with a fresh va_list. For example, with len 16380, cap 16384
// and n 10, 16390 is not below 16384, so cap becomes 32768 and the text is rewritten.
void put(Text *t, const char *fmt, ...) {
  if (t->bad) return;
  for (;;) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(t->p ? t->p + t->len : nullptr, t->cap - t->len, fmt, ap);
    va_end(ap);
    if (n < 0) {
      t->bad = true;
      return;
    }
    // The strict comparison keeps a byte for the NUL that vsnprintf writes, so the finished buffer
    // is always a terminated string. A write that does not fit is simply overwritten, because len
    // is not advanced.
    if (t->len + static_cast<size_t>(n) < t->cap) {
      t->len += static_cast<size_t>(n);
      return;
    }
    // Growth starts at 16384 bytes and doubles until the capacity exceeds the needed length.
    size_t cap = t->cap ? t->cap * 2 : 16384;
    while (cap <= t->len + static_cast<size_t>(n)) cap *= 2;
    auto *p = static_cast<char *>(realloc(t->p, cap));
    if (!p) {
      t->bad = true;
      return;
    }
    t->p = p;
    t->cap = cap;
  }
}

// A counter's value is met_shared plus every worker block. Each load is relaxed, so the total is
// not one consistent snapshot.
uint64_t sum(MetCounter c) {
  uint64_t n = met_shared.c[c].load(std::memory_order_relaxed);
  for (int i = 0; i < nblocks; i++) n += blocks[i].c[c].load(std::memory_order_relaxed);
  return n;
}

int64_t gsum(MetGauge g) {
  int64_t n = 0;
  for (int i = 0; i < nblocks; i++) n += blocks[i].g[g].load(std::memory_order_relaxed);
  return n;
}

void head(Text *t, const char *name, const char *type, const char *help) {
  put(t, "# HELP radidez_%s %s\n# TYPE radidez_%s %s\n", name, help, name, type);
}

// %.17g prints a double with enough digits to read it back exactly. Counters above 2^53 lose their
// low digits in the conversion.
void one(Text *t, const char *name, const char *type, const char *help, double v) {
  head(t, name, type, help);
  put(t, "radidez_%s %.17g\n", name, v);
}

// A counter with one label, one series per value.
void labelled(Text *t, const char *name, const char *help, const char *label,
              const char *const *values, MetCounter first, int n) {
  // The series are read from consecutive counters first, first+1, …, first+n-1. Those counters
  // must sit in that order in MetCounter, matching `values`; for example, causes covers
  // MET_HS_TIMEOUT through MET_HS_REPLAY.
  head(t, name, "counter", help);
  for (int i = 0; i < n; i++)
    put(t, "radidez_%s{%s=\"%s\"} %llu\n", name, label, values[i],
        static_cast<unsigned long long>(sum(static_cast<MetCounter>(first + i))));
}

void histogram(Text *t, const char *name, const char *help, MetHist h) {
  head(t, name, "histogram", help);
  // Buckets are kept per bucket. The running total makes them cumulative, as the le series
  // require, and after the +Inf slot the total is the count.
  uint64_t total = 0;
  uint64_t us = met_shared.hsum_us[h].load(std::memory_order_relaxed);
  for (int i = 0; i < nblocks; i++) us += blocks[i].hsum_us[h].load(std::memory_order_relaxed);
  for (int b = 0; b <= MET_BUCKETS; b++) {
    total += met_shared.h[h][b].load(std::memory_order_relaxed);
    for (int i = 0; i < nblocks; i++) total += blocks[i].h[h][b].load(std::memory_order_relaxed);
    if (b < MET_BUCKETS)
      put(t, "radidez_%s_bucket{le=\"%g\"} %llu\n", name, BOUNDS_US[b] / 1e6,
          static_cast<unsigned long long>(total));
    else
      put(t, "radidez_%s_bucket{le=\"+Inf\"} %llu\n", name,
          static_cast<unsigned long long>(total));
  }
  put(t, "radidez_%s_sum %.6f\nradidez_%s_count %llu\n", name, static_cast<double>(us) / 1e6,
      name, static_cast<unsigned long long>(total));
}

}  // namespace

bool met_init(int workers) {
  blocks = static_cast<MetBlock *>(calloc(static_cast<size_t>(workers), sizeof(MetBlock)));
  if (!blocks) return false;
  nblocks = workers;
  return true;
}

MetBlock *met_worker(int i) { return &blocks[i]; }

// Picks the first bucket whose bound is at least `us`. For example, 3000 passes 1000 and 2500 and
// stops at 5000 (b = 2). Anything above 10000000 lands in slot 13, the +Inf bucket, and a negative
// value counts as 0 in bucket 0.
void met_observe(MetHist h, long us) {
  if (us < 0) us = 0;
  int b = 0;
  while (b < MET_BUCKETS && us > BOUNDS_US[b]) b++;
  MetBlock &m = met_detail::here();
  met_detail::bump(m.h[h][b], static_cast<uint64_t>(1));
  met_detail::bump(m.hsum_us[h], static_cast<uint64_t>(us));
}

// Wall-clock seconds, which matches the timestamp metric's name.
void met_resolved(void) { resolved_at.store(static_cast<long>(time(nullptr))); }

// `why` is used as an index without a check, so it must be a MetEnd value.
const char *met_endname(MetEnd why) { return END_NAMES[why]; }

// Each put after a failed allocation does nothing, so a single check at the end covers every line.
char *met_render(const MetProcess *p, size_t *len) {
  Text t;
  one(&t, "connections_accepted_total", "counter", "Connections accepted.", sum(MET_ACCEPTED));
  one(&t, "handshakes_completed_total", "counter",
      "Handshakes completed (CHANDSHAKE2 right, opening new).", sum(MET_HANDSHAKES));
  static const char *const causes[] = {"timeout", "closed",       "wrong_answer",
                                       "malformed", "proxy_refused", "replay"};
  labelled(&t, "handshakes_failed_total", "Handshakes failed, by cause.", "cause", causes,
           MET_HS_TIMEOUT, 6);
  one(&t, "links_open", "gauge", "Links past the handshake, holding one of the -m slots.",
      static_cast<double>(p->links_open));
  one(&t, "links_max", "gauge", "The -m cap on open links (0: none).",
      static_cast<double>(p->links_max));
  one(&t, "links_handshaking", "gauge", "Connections in the handshake.",
      static_cast<double>(gsum(MET_PENDING)));
  one(&t, "links_draining", "gauge", "Ended links whose sockets drain.",
      static_cast<double>(gsum(MET_DRAINING)));
  static const char *const reasons[] = {"max_links", "per_client", "handshake_cap", "descriptors",
                                        "redis_down"};
  labelled(&t, "links_refused_total",
           "Connections refused or pushed out: at -m, at -c, by the cap on handshakes, at the "
           "descriptor limit, while Redis is down (-X).",
           "reason", reasons, MET_REF_MAX, 5);
  labelled(&t, "links_ended_total", "Links past the handshake that ended, by how.", "end",
           END_NAMES + 1, MET_END_FIRST, MET_END_LAST - MET_END_FIRST + 1);
  static const char *const dirs[] = {"client_to_target", "target_to_client"};
  labelled(&t, "link_bytes_total", "Bytes relayed, by direction.", "direction", dirs,
           MET_BYTES_UP, 2);
  histogram(&t, "handshake_duration_seconds",
            "From the accept to the end of a completed handshake.", MET_H_HANDSHAKE);
  histogram(&t, "target_connect_duration_seconds", "Connecting to the target.", MET_H_CONNECT);
  one(&t, "log_lines_withheld_total", "counter",
      "Lines a peer caused that the log limiter withheld.", sum(MET_WITHHELD));
  one(&t, "replay_memory_entries", "gauge", "Openings held in the replay memory.",
      static_cast<double>(p->replay_entries));
  one(&t, "replay_memory_capacity", "gauge", "Openings the replay memory holds once full.",
      static_cast<double>(p->replay_capacity));
  if (p->redis) {
    // Reads 0 as soon as any worker's block holds a nonzero MET_RDS_DOWN.
    one(&t, "redis_up", "gauge", "1 when every worker's Redis connection is up.",
        gsum(MET_RDS_DOWN) ? 0 : 1);
    one(&t, "redis_answers_total", "counter", "Answers from Redis.", sum(MET_RDS_ANSWERS));
    one(&t, "redis_errors_total", "counter", "Questions Redis could not answer.",
        sum(MET_RDS_ERRORS));
    one(&t, "redis_timeouts_total", "counter", "Questions left unanswered for 2 seconds.",
        sum(MET_RDS_TIMEOUTS));
    histogram(&t, "redis_answer_duration_seconds", "Redis's answers.", MET_H_REDIS);
  }
  one(&t, "resolver_last_success_timestamp_seconds", "gauge",
      "When the target's addresses were last found (0: never).",
      static_cast<double>(resolved_at.load()));
  one(&t, "resolver_failures_total", "counter", "Lookups of the target that failed.",
      sum(MET_RS_FAILURES));
  static const char *const modes[] = {"specified", "authenticated"};
  labelled(&t, "links_by_mode_total", "Links past the handshake, by channel.", "mode", modes,
           MET_MODE_SPECIFIED, 2);
  static const char *const results[] = {"ok", "failed"};
  // "ok" maps to MET_RELOADS and "failed" to the MET_RELOAD_FAILURES that follows it.
  labelled(&t, "key_reloads_total", "The key file read again on SIGHUP, by result.", "result",
           results, MET_RELOADS, 2);
  static const char *const early[] = {"forwarded", "declined"};
  labelled(&t, "early_data_total",
           "Client-first handshakes past the replay checks, by what became of their early data: "
           "forwarded at once, or declined until the client's first record.",
           "result", early, MET_EARLY_FORWARDED, 2);
  head(&t, "worker_connections_total", "counter", "Connections each event loop accepted.");
  // Only worker blocks are read here, so connections counted in met_shared appear in the total but
  // under no worker.
  for (int i = 0; i < nblocks; i++)
    put(&t, "radidez_worker_connections_total{worker=\"%d\"} %llu\n", i,
        static_cast<unsigned long long>(blocks[i].c[MET_ACCEPTED].load()));
  head(&t, "worker_events_total", "counter", "Events and deadlines each event loop handled.");
  for (int i = 0; i < nblocks; i++)
    put(&t, "radidez_worker_events_total{worker=\"%d\"} %llu\n", i,
        static_cast<unsigned long long>(blocks[i].c[MET_EVENTS].load()));
  // Frees the partial text rather than returning a truncated scrape.
  if (t.bad) {
    free(t.p);
    return nullptr;
  }
  *len = t.len;
  // The caller owns the malloc'd, NUL-terminated text and must free it.
  return t.p;
}
