// SPDX-License-Identifier: BSD-2-Clause
// Who gets in, for how long, and what is said about those who do not:
//   - the -m cap on links past the handshake and the -c cap per client
//     address (shared by every worker);
//   - the replay memory: the client openings of accepted links, so that a
//     recorded link sent again is refused;
//   - each worker's handshake list grouped by source (an IPv4 address or
//     an IPv6 /64), so that one source evicts its own oldest handshakes and
//     a full list the oldest of the source that holds most, not everyone
//     else's;
//   - the log limiter that every line a remote peer can cause goes through.
#ifndef RADIDEZ_ADMISSION_H
#define RADIDEZ_ADMISSION_H

#include <climits>
#include <cstddef>
#include <sys/socket.h>

// A client's address: IPv4 addresses as IPv4-mapped IPv6 ones.
struct AdmSource {
  unsigned char a[16];
};

// The source of a connection from `ss` (all zero for another family).
void adm_source(const struct sockaddr_storage *ss, AdmSource *src);

// ---- caps ----

// Sets the caps before the first worker starts: `maxconn` links past the
// handshake (0: no cap), `pending` connections in the handshake in all
// (the figure the eviction line names) and `perclient` links past the
// handshake from one client address (0: no cap).
void adm_init(int maxconn, int pending, int perclient);

// True when every -m slot is taken: a new connection is refused (the
// caller closes it) and the refusal counted for the log.
bool adm_full(long now);

// Takes one -m slot, and one of the slots of `src` under -c (an IPv4
// address, or an IPv6 /64, as in the handshake groups), for a link
// whose handshake passed. False when none is left; the refusal is then
// counted for the log (`peer` is src written out, for that line).
bool adm_take(const AdmSource *src, const char *peer, long now);

// Gives back the slots taken with adm_take for `src`.
void adm_give(const AdmSource *src);

// Counts a pending handshake evicted to make room for a new connection.
void adm_evicted(long now);

// The links holding a slot now, and the -m cap (0: none).
int adm_open(void);
int adm_maxconn(void);

// Counts a drain cut short (reset) because the drains' budget ran out.
void adm_cutdrain(long now);

// ---- replay memory ----

// Openings remembered by default: at 1,000 new links a second, a window of
// about 70 minutes.
constexpr long ADM_REPLAY_WINDOW = 4L << 20;

// Sets the replay memory up for the last `window` accepted openings
// (rounded down to a multiple of 16, at least 256): reserves 16 bytes per
// opening (64 MiB for ADM_REPLAY_WINDOW), of which pages are used as
// openings come. `since` (C_nowms) is when it began to hold them: the
// process's start, before which it knows nothing (LONG_MIN: take it as
// holding everything from before). Before the first adm_remember; later
// calls change nothing. False when the memory could not be reserved.
bool adm_replayinit(long window, long since = LONG_MIN);

// Checks a client's 8 opening bytes (as they came from the wire) against
// the openings of the links accepted before, and remembers them. True: new
// and now remembered. False: a replay (or no replay memory), the link must
// be refused. Exact: never false for an opening not among the last
// window's, whatever its value. `now` (C_nowms) dates the opening for
// adm_rememberwithin.
bool adm_remember(const unsigned char opening[8], long now);

// The same for the key of a client-first handshake, whose early data
// radidez forwards at once only when the key is surely new within `span_ms`
// back from `now`: ADM_UNSURE when the memory did not hold every key of that
// span (it began less than the span ago, or, full, has pushed out a key it
// took within the span), so that it cannot tell a replay of that key from
// a new one. The key is remembered then as well. The memory notes when its
// ring's 64 segments per stripe were begun, so it knows the age of what it
// pushes out to a 64th of its window, erring toward ADM_UNSURE.
enum AdmFresh { ADM_NEW, ADM_SEEN, ADM_UNSURE };
AdmFresh adm_rememberwithin(const unsigned char key[8], long now, long span_ms);

// The bytes reserved for the replay memory: its bound.
size_t adm_replaybytes(void);

// The number of openings it remembers once full.
long adm_replaywindow(void);

// The number of openings it holds now.
long adm_replayheld(void);

// ---- log limiter ----

// The kinds of line a remote peer can cause.
enum AdmKind {
  ADM_CONNECT,    // a new connection (-v)
  ADM_HANDSHAKE,  // a failed or timed-out handshake
  ADM_REPLAY,     // an opening used before
  ADM_PERCLIENT,  // a link over the -c cap
  ADM_IDLE,       // a link ended by -i
  ADM_NOANSWER,   // a client that opened the channel and never answered
  ADM_STRICT,     // a link refused while Redis cannot be reached (-X)
  ADM_LINKEND,    // the record of a link's end (-v)
  ADM_TARGET,     // a link whose target could not be connected
  ADM_ABORT,      // a link that ended in an abort (a reset or failure of either side)
  ADM_PROXY,      // a trusted balancer's connection refused for its PROXY header
  ADM_STALL,      // a link ended by -T
  ADM_EARLY,      // a client-first link whose early data was declined
  ADM_KINDS
};

// Whether an event of `kind` from `src` (null: no address) is told: true,
// the caller writes its lines now; false, it is only counted and told in
// the summary line a second later. Told are: the first few events from
// each address (counted again after ten minutes), so that a ban tool can
// count failures per address, and of those at most a few a second per
// kind in all. New connections and the records of links' ends (-v) are only
// held to a few dozen a second.
bool adm_tell(AdmKind kind, const AdmSource *src, long now);

// Drops a client that opened the channel and then closed (`closed`) or
// stayed silent past the handshake limit without sending CHANDSHAKE2: the
// sign of another key, or of a client that is not a tarnel. Says so in one
// line naming the peer (`src` written out), through the log limiter: the
// ones it holds back are told together in one line. (The caller closes
// it.) `src` may be null: the limiter then counts by the second only.
void adm_noanswer(const AdmSource *src, const char *peer, bool closed, long now);

// Writes the summary lines (refusals, evictions, and events held back)
// whose second is over.
void adm_flush(long now);

// True when lines are held back: the caller must call adm_flush within a
// second.
bool adm_held(void);

// ---- a worker's handshake list, grouped by source ----

struct AdmGroup;
struct AdmGroups;

// The place of one pending handshake in its source's group; embedded in
// the link, `owner` pointing back at it.
struct AdmMember {
  AdmMember *prev, *next;  // the group's members, oldest first
  AdmGroup *g;             // null when in no group
  void *owner;
};

// A table of groups for a handshake list of at most `cap` entries, of
// which one source (an IPv4 address, or an IPv6 /64) may hold a quarter.
// Null when out of memory.
AdmGroups *adm_groupsnew(int cap);
void adm_groupsfree(AdmGroups *t);

// Puts m at the end of src's group. False when out of memory.
bool adm_join(AdmGroups *t, AdmMember *m, const AdmSource *src);

// Takes m out of its group; nothing happens when it is in none.
void adm_leave(AdmGroups *t, AdmMember *m);

// The owner of the oldest member of src's group when that group holds its
// whole share (a newcomer from src takes its place); null otherwise.
void *adm_crowded(AdmGroups *t, const AdmSource *src);

// The owner of the oldest member of the largest group there is (of groups
// equally large, the one that reached that size first); null when all are
// empty. Constant time: the table keeps its groups by size.
void *adm_biggest(AdmGroups *t);

#endif
