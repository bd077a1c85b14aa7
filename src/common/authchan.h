// SPDX-License-Identifier: BSD-2-Clause
// The authenticated channel: the offer and answer that switch a link from
// the CFB frames to Noise records (docs/protocol.md, section 2), and the
// records as one of the relay's channels (relay.h).
//
// radidez offers, inside its CHANDSHAKE1 frame after the text's 0 byte,
// message 1 of each suite it supports, all made with one ephemeral key;
// tarnel picks one, answers with message 2 after CHANDSHAKE2's 0 byte, and
// both switch to records. The prologue binds both openings (as on the wire),
// both texts and the offered suites into every tag.
#ifndef TARNEL_AUTHCHAN_H
#define TARNEL_AUTHCHAN_H

#include <cstddef>
#include <cstdint>

#include "channel.h"
#include "noise.h"
#include "relay.h"

constexpr char C_AUTH_TAG[] = "tnlauth1";  // 8 bytes, no 0 on the wire
constexpr size_t C_AUTH_TAGLEN = 8;
constexpr size_t C_AUTH_MSG = C_NOISE_HSOVERHEAD;                         // 48: e.pub + tag
constexpr size_t C_AUTH_OFFERMAX = C_AUTH_TAGLEN + 1 + 2 * (1 + C_AUTH_MSG);  // 107
constexpr size_t C_AUTH_ANSWERLEN = C_AUTH_TAGLEN + 1 + C_AUTH_MSG;          // 57
// The most plain bytes in one DATA record this end seals: a relay step
// seals at most one, so that a bulk link holds a worker only briefly.
constexpr size_t C_AUTH_UNIT = 16 * 1024;

// The records of one link over a connected socket. Owns no socket.
struct C_authchan {
  int sock;
  C_noisesuite suite;
  C_noisecs send, recv;
  int peer;  // what the peer has said: 0 data, 1 HALF, 2 END
};
extern const C_chanops C_authops;

// Wipes both cipher states (safe on a zeroed or wiped channel).
void C_authwipe(C_authchan *ac);

// The 8 bytes of each opening as they crossed the wire, from a channel just
// opened (crsock), before anything else went either way: this end's
// (`own`) and the peer's.
void C_openings(const C_cryptosocket *cs, unsigned char own[8], unsigned char peer[8]);

// radidez's side: the handshakes of the offered suites.
struct C_authoffer {
  int n;
  C_noisesuite suites[2];
  C_noisehs hs[2];
};
// Makes the offer (AESGCM, then ChaChaPoly) for the openings of the client
// (`copen`) and the server (`sopen`) as on the wire, into out (at most
// C_AUTH_OFFERMAX bytes). Returns its length, 0 on failure (o wiped).
size_t C_authoffer_make(C_authoffer *o, const unsigned char psk[32], const unsigned char copen[8],
                        const unsigned char sopen[8], unsigned char *out);
// Verifies the client's answer (the bytes between CHANDSHAKE2's 0 byte and
// the frame's last 0 byte) and sets up `ac` (its sock left as it is).
// 1 authenticated; 0 malformed, a suite not offered, or a message 2 that
// does not verify. o is wiped either way.
int C_authoffer_accept(C_authoffer *o, const unsigned char *answer, size_t len, C_authchan *ac);
void C_authoffer_wipe(C_authoffer *o);

// tarnel's side. What follows CHANDSHAKE1's 0 byte in rest[0..len):
// 0 no offer (the classic mode), 1 an offer.
int C_authoffered(const unsigned char *rest, size_t len);
// Answers the offer in rest[0..len) (everything after the text's 0 byte,
// the final 0 included): picks `want` when offered, else the first suite
// offered, reads its message 1 and writes the answer (C_AUTH_ANSWERLEN
// bytes) into out; sets up `ac` (its sock left as it is). 1 done; 0 a
// malformed offer or a message 1 that does not verify (nothing set up).
int C_authanswer(const unsigned char psk[32], const unsigned char copen[8],
                 const unsigned char sopen[8], const unsigned char *rest, size_t len,
                 C_noisesuite want, unsigned char *out, C_authchan *ac);
// The suite this machine runs fastest: AESGCM with AES instructions, else
// ChaChaPoly. TARNEL_SUITE=aesgcm or chachapoly (a test knob) forces one.
C_noisesuite C_authpick(void);
// TARNEL_SUITE=classic (for measurements): tarnel answers an offer as a
// classic client does, and the link takes the classic channel.
bool C_authdeclined(void);
const char *C_suitename(C_noisesuite s);

// ---- the client-first variant (tarnel -A) ----
//
// A client that requires the authenticated channel speaks first: once its
// connect completes it writes, in one write, the tag "tnlfirst" where an
// opening would be, the suite id, a 2-byte big-endian length L and message
// 1 of Noise_NNpsk0 with tarnel as the initiator; its payload is the
// client's clock (8 bytes, big-endian milliseconds since the epoch) and the
// early data, what the application had sent by then (0..16384 bytes).
// radidez answers with its opening (sent to every client at once), L and
// message 2; records follow, tarnel sending with k1. The prologue is
// "tnlauth1" | "tnlfirst" | suite id. Message 2's payload is empty (L = 48)
// when radidez forwards the early data, and the one byte C_FIRST_DECLINED
// (L = 49) when it cannot tell the message from a replay (its replay memory
// does not reach back far enough): it drops the early data, and tarnel sends
// it again as its first record, the proof record (records.h), before
// anything else; radidez connects to the target only once that record
// verifies.
constexpr char C_FIRST_TAG[] = "tnlfirst";  // 8 bytes, no 0 on the wire
constexpr size_t C_FIRST_HEAD = C_AUTH_TAGLEN + 1 + 2;  // tag, suite, L
constexpr size_t C_FIRST_CLOCK = 8;
constexpr size_t C_FIRST_EARLYMAX = 16384;
constexpr size_t C_FIRST_MSGMIN = C_AUTH_MSG + C_FIRST_CLOCK;          // 56
constexpr size_t C_FIRST_MSGMAX = C_FIRST_MSGMIN + C_FIRST_EARLYMAX;   // 16440
constexpr size_t C_FIRST_ANSWER = 2 + C_AUTH_MSG;                      // L and message 2
constexpr size_t C_FIRST_ANSWERMAX = C_FIRST_ANSWER + 1;               // ... declined
constexpr unsigned char C_FIRST_DECLINED = 0x01;                       // its payload then
// How far the client's clock may be from the server's: a message 1 whose
// clock is further off is refused, and the server's replay memory must
// cover twice this span.
constexpr long C_FIRST_SKEW_MS = 30 * 1000;

// tarnel: starts the handshake of `suite` and writes the client's first
// bytes (C_FIRST_HEAD + C_FIRST_MSGMIN + n) into out, with the clock `ms`
// and the early data early[0..n) (n <= C_FIRST_EARLYMAX). Returns their
// length, 0 on failure (hs wiped). hs, zeroed or wiped before, is kept
// for the answer.
size_t C_firstmake(C_noisehs *hs, const unsigned char psk[32], C_noisesuite suite, uint64_t ms,
                   const unsigned char *early, size_t n, unsigned char *out);
// tarnel: reads radidez's message 2 (len bytes, the L that came first) and
// sets up `ac` (its sock left as it is); *declined tells whether radidez
// declined the early data (payload C_FIRST_DECLINED, L = 49) or took it
// (empty payload, L = 48). 1 done; 0 another length or payload, or a
// message that does not verify. hs is wiped either way.
int C_firstfinish(C_noisehs *hs, const unsigned char *msg2, size_t len, C_authchan *ac,
                  bool *declined);
// radidez: the length of message 1 that the suite and L bytes after the tag
// (head[0..3)) announce; 0 when the suite is unknown or L is out of
// C_FIRST_MSGMIN..C_FIRST_MSGMAX.
size_t C_firstlength(const unsigned char head[3]);
// radidez: opens message 1 (msg[0..len), of the suite head[0] names) in
// place with a new handshake hs (zeroed or wiped before). On success *ms is
// the client's clock, *early (inside msg) and *n the early data, key[0..8)
// the first bytes of the client's ephemeral key (for the replay memory),
// and hs is kept for C_firstreply. 0: a message that does not verify (hs
// and msg wiped).
int C_firstopen(C_noisehs *hs, const unsigned char psk[32], const unsigned char head[3],
                unsigned char *msg, size_t len, uint64_t *ms, unsigned char **early, size_t *n,
                unsigned char key[8]);
// radidez: writes the answer (L and message 2: C_FIRST_ANSWER bytes, one
// more when `declined`) into out and sets up `ac` (its sock left as it is).
// Returns the answer's length, 0 on failure. hs is wiped either way.
size_t C_firstreply(C_noisehs *hs, bool declined, unsigned char *out, C_authchan *ac);
// This machine's clock in milliseconds since the epoch.
uint64_t C_wallms(void);

#endif
