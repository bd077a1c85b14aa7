// SPDX-License-Identifier: BSD-2-Clause
// One link of radidez's event loop, as a small state machine:
//
//   [PROXY header] -> opening + handshake -> [Redis] -> target connect -> relay -> drain -> closed
//                                         \-> reset (target failed, client gone)
//
// A client whose opening is the tag "tnlfirst" (tarnel -A) sends its Noise
// message instead of the classic handshake (FIRSTHEAD, FIRSTMSG); once it
// verifies, its clock is near ours and its key new, it goes on as above,
// with its early data for the target first. When the replay memory cannot
// vouch for the key (it began, or was last overflowed, less than a minute
// ago) the early data is declined: the answer says so, and the link waits
// in the handshake for the client's first record (PROOF), which carries the
// early data again, before it goes on (without asking Redis).
//
// A connection from a trusted balancer (-P) starts by reading the PROXY
// header that names its client; nothing is sent to it before.
//
// An orderly end (a marker, the target's end of file) drains both sockets
// in order; every other end delivers what came before the fault and then
// resets both (relay.h).
//
// Every socket is non-blocking; every time limit is the link's one timer in
// its worker's heap. Each function below is one kind of event; the link
// moves on, or ends, inside it.
#ifndef RADIDEZ_LINK_H
#define RADIDEZ_LINK_H

#include "admission.h"
#include "authchan.h"
#include "common.h"
#include "loop.h"
#include "metrics.h"
#include "resolver.h"
#include "timers.h"

#include "redis.h"

#include <netinet/in.h>
#include <sys/socket.h>

constexpr size_t ANSWER_LEN = 22;  // CHANDSHAKE2 with its 0 byte
// ... followed by the answer to the offer and a 0 byte
constexpr size_t AUTH_ANSWER_LEN = ANSWER_LEN + C_AUTH_ANSWERLEN + 1;

enum Phase {
  PROXYHDR,    // reading a trusted balancer's PROXY header
  OPENING,     // reading the client's 8 opening bytes
  FIRSTHEAD,   // client first (the opening was "tnlfirst"): reading the suite and length
  FIRSTMSG,    // ... and its handshake message
  PROOF,       // ... its early data declined: reading its first record
  HEAD,        // reading the length of its handshake frame
  PAYLOAD,     // reading the handshake frame's payload
  REMEMBER,    // waiting for Redis: was the client's opening accepted before? (-R)
  CONNECTING,  // connecting to the target
  RELAYING,    // the relay runs
  DRAINING,    // shut down, waiting for the peers to acknowledge
  DEAD,        // closed; freed once the current batch of events is done
};

struct Link {
  Phase phase;
  int csock, tsock;      // client and target sockets, -1 when none
  uint32_t cev, tev;     // events registered in epoll for each (0: not registered)
  bool creg, treg;
  SrTimer timer;         // the one deadline of the current phase
  Link *prev, *next;     // the worker's list of links in the handshake, or of its
                         // drains, oldest first
  bool pending;
  bool draining;         // in the worker's list of drains
  AdmMember member;      // in its source's group while pending
  AdmSource src;         // the client's address
  long active_at;        // when the relay last moved (for -i)
  bool counted;          // holds one of the -m slots
  bool relayed;          // `relay` is set up and holds its buffers
  C_cryptosocket cs;
  C_relay relay;
  unsigned char out[160];  // the opening, then CHANDSHAKE1 with the offer
  unsigned outoff, outlen;
  unsigned char in[8];    // the client's opening bytes, then its frame length
  unsigned char opening[8];  // the client's opening as it came from the wire
  struct RdsWait *rwait;  // the question to Redis being answered, or null
  unsigned got;
  size_t plen, pgot;      // the handshake payload's length, and bytes read of it
  unsigned char answer[AUTH_ANSWER_LEN];  // the first bytes of the handshake payload
  unsigned char psk[32];  // the key's PSK, until the offer is made
  C_authoffer offer;      // the offered handshakes, until the answer
  C_authchan ac;          // the records, when the client took them
  bool auth;              // ... which it did
  unsigned char *first;   // a client-first handshake message (malloc'd), until the relay;
                          // once declined, its first record
  size_t flen, fgot;      // its length, and bytes read of it
  unsigned char *early;   // the early data, inside `first`, once verified; once declined,
                          // the opened first record for the relay (null: nothing to pass on)
  size_t nearly;
  bool declined;          // the early data was declined
  SrAnswer *addrs;        // the target's addresses being tried, held until connected
  int nextaddr, lasterr;
  Link *wprev, *wnext;    // the worker's list of links waiting for the target's addresses
  Link *aprev, *anext;    // the worker's list of every link
  bool waiting;
  C_drain d[2];           // client, target
  int pause_ms;
  unsigned char *hdr;     // the PROXY header's bytes read so far (malloc'd), or null
  unsigned hdrlen;
  char peer[INET6_ADDRSTRLEN];  // the client's address; from the PROXY header when there is one
  long born;              // when it was accepted
  long connect_at;        // when the target's connect began
  bool admitted;          // it passed the handshake and took a slot: its end is counted
  MetEnd ending;          // how it ended, once known
  unsigned long long up_seen, down_seen;  // the relay's bytes already counted
};

// Starts a link on the accepted, non-blocking client socket `s` from `ss`:
// sends the opening and CHANDSHAKE1 and waits for the answer within the
// handshake limit; from a trusted balancer, reads its PROXY header first,
// within the same limit. On failure the socket is closed.
void link_new(Worker *w, int s, const struct sockaddr_storage *ss, long now);

// An epoll event `ev` on the link's client (`target` false) or target
// socket.
void link_event(Worker *w, Link *l, bool target, uint32_t ev, long now);

// The target's addresses were announced while the link waited for them
// (the loop has taken it off the waiting list).
void link_resolved(Worker *w, Link *l, long now);

// The link's timer is due (the loop has already cleared it).
void link_timer(Worker *w, Link *l, long now);

// Closes everything the link holds at once and puts it on w's dead list;
// its memory goes after the current batch of events.
void link_kill(Worker *w, Link *l);
// The same, with the client's and the target's sockets reset: a link that
// failed before its relay, or whose client is gone.
void link_reset(Worker *w, Link *l);

// Ends the oldest of w's drains with a reset (its sockets' unsent and
// unacknowledged bytes dropped) to give back its descriptors. False when
// w has no drain.
bool link_cutdrain(Worker *w, long now);

// How a relay that is over ended. The client is the relay's remote side,
// the target its local one.
MetEnd link_relayending(const C_relay *r);

// Writes the record of a link's end (-v): one line of named fields in a
// fixed order, for log parsers: the client's address, the time since the
// accept (`ms`), the bytes each way and how it ended. Callers in the event
// loops ask the log limiter first.
void link_record(const char *peer, long ms, unsigned long long up, unsigned long long down,
                 MetEnd why);

#endif
