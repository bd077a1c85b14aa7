// SPDX-License-Identifier: BSD-2-Clause
// radidez's counters, and their text for Prometheus (-M).
//
// Each worker counts in a block of its own (met_mine, set when its loop
// starts): an increment is a relaxed load and store by the one thread that
// writes the block, no lock and no locked instruction on the relay path.
// Other threads (the resolver, the key reloader, main) count in a shared
// block with atomic additions. A scrape sums the blocks; a figure read
// while a worker writes it is at most one event behind.
#ifndef RADIDEZ_METRICS_H
#define RADIDEZ_METRICS_H

#include <atomic>
#include <cstddef>
#include <cstdint>

enum MetCounter {
  MET_ACCEPTED,     // connections accepted
  MET_HANDSHAKES,   // handshakes completed
  // handshakes failed, by cause
  MET_HS_TIMEOUT, MET_HS_CLOSED, MET_HS_WRONG, MET_HS_MALFORMED, MET_HS_PROXY, MET_HS_REPLAY,
  // connections and links refused
  MET_REF_MAX, MET_REF_PERCLIENT, MET_REF_HSCAP, MET_REF_FDS, MET_REF_REDIS,
  // links ended, in the order of MetEnd
  MET_END_FIRST,
  MET_END_LAST = MET_END_FIRST + 8,
  MET_BYTES_UP,     // client to target
  MET_BYTES_DOWN,   // target to client
  MET_WITHHELD,     // log lines the limiter withheld
  MET_RDS_ANSWERS, MET_RDS_ERRORS, MET_RDS_TIMEOUTS,
  MET_RS_FAILURES,  // target lookups that failed
  MET_MODE_SPECIFIED, MET_MODE_AUTHENTICATED,  // links past the handshake, by mode
  MET_EVENTS,       // epoll events and deadlines handled
  MET_RELOADS, MET_RELOAD_FAILURES,  // the key file read again on SIGHUP
  MET_EARLY_FORWARDED, MET_EARLY_DECLINED,  // client-first links' early data
  MET_COUNTERS
};

// How a link past the handshake ended (one of MET_END_FIRST...).
enum MetEnd : unsigned char {
  END_NONE,         // not ended, or never past the handshake
  END_ORDERLY,      // a marker or end of file, drained in order
  END_TARGET,       // the target reset or failed
  END_CLIENT,       // the client went away or failed
  END_IDLE,         // -i
  END_STALL,        // a peer took nothing for the stall limit
  END_GRACE,        // still open when the graceful stop's time ran out
  END_DRAINCUT,     // its drain was cut short for room
  END_CONNECT,      // the target could not be connected
  END_ERROR,        // out of memory, or another failure of the server's own
};
static_assert(static_cast<int>(MET_END_FIRST) + static_cast<int>(END_ERROR) - 1 == MET_END_LAST,
              "one counter per ending");

enum MetGauge {
  MET_PENDING,      // links in the handshake (per worker)
  MET_DRAINING,     // links in their drain (per worker)
  MET_RDS_DOWN,     // the worker's Redis connection is down (0 or 1)
  MET_GAUGES
};

enum MetHist {
  MET_H_HANDSHAKE,  // from the accept to the handshake's end
  MET_H_CONNECT,    // the target's connect
  MET_H_REDIS,      // Redis's answer
  MET_HISTS
};
constexpr int MET_BUCKETS = 13;  // upper bounds in met.cpp, plus +Inf

struct MetBlock {
  std::atomic<uint64_t> c[MET_COUNTERS];
  std::atomic<int64_t> g[MET_GAUGES];
  std::atomic<uint64_t> h[MET_HISTS][MET_BUCKETS + 1];  // per bucket, not cumulative
  std::atomic<uint64_t> hsum_us[MET_HISTS];
};

extern thread_local MetBlock *met_mine;  // the worker's block; null elsewhere
extern MetBlock met_shared;

namespace met_detail {
template <typename T>
inline void bump(std::atomic<T> &a, T n) {
  if (met_mine)
    a.store(a.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  else
    a.fetch_add(n, std::memory_order_relaxed);
}
inline MetBlock &here() { return met_mine ? *met_mine : met_shared; }
}  // namespace met_detail

// Adds n to a counter.
inline void met_add(MetCounter c, uint64_t n = 1) {
  met_detail::bump(met_detail::here().c[c], n);
}

// Sets a gauge of the calling worker's own.
inline void met_set(MetGauge g, int64_t v) {
  met_detail::here().g[g].store(v, std::memory_order_relaxed);
}

// Counts a link past the handshake by the channel it runs.
inline void met_mode(bool authenticated) {
  met_add(authenticated ? MET_MODE_AUTHENTICATED : MET_MODE_SPECIFIED);
}

// Counts a link past the handshake that ended as `why`. (A link's own end
// is set where it happens, as l->ending = END_...; link_kill counts it.)
inline void met_ended(MetEnd why) {
  if (why != END_NONE) met_add(static_cast<MetCounter>(static_cast<int>(MET_END_FIRST) + why - 1));
}

// Adds one observation of `us` microseconds to a histogram.
void met_observe(MetHist h, long us);

// Makes blocks for `workers` workers; false when out of memory. Before the
// first worker starts.
bool met_init(int workers);

// The block of worker `i` (0 <= i < workers); the worker sets met_mine to it.
MetBlock *met_worker(int i);

// When the target's name last resolved (the resolver calls it).
void met_resolved(void);

// Figures the scrape takes from elsewhere: the caller fills them.
struct MetProcess {
  long links_open;      // links past the handshake holding a slot
  long links_max;       // -m, 0 for none
  long replay_entries, replay_capacity;
  bool redis;           // -R
};

// The text of every metric in Prometheus's text format (version 0.0.4):
// malloc'd, its length in *len; null when out of memory.
char *met_render(const MetProcess *p, size_t *len);

// The name of an ending as the log record and the metrics write it.
const char *met_endname(MetEnd why);

#endif
