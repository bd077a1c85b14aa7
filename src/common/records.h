// SPDX-License-Identifier: BSD-2-Clause
// The record codec of the authenticated channel, without any socket: one
// record sealed into a buffer, and the record at the front of received
// bytes opened in place.
//
// A record is a 2-byte big-endian length L (17..65535) and L bytes of Noise
// transport ciphertext (empty associated data) whose plaintext is a type
// byte and the content: DATA carries 1..65518 bytes, HALF (the sender's
// input ended, no more DATA follows) and END (the orderly end of the link)
// carry none. Each direction has its own cipher state; both ends rekey it
// (Noise's Rekey) after every C_REC_REKEY records it sealed or opened, that
// is when its counter, after the record, is a multiple of the interval.
#ifndef TARNEL_RECORDS_H
#define TARNEL_RECORDS_H

#include <cstddef>
#include <cstdint>

#include "noise.h"

constexpr size_t C_REC_HEAD = 2;
constexpr size_t C_REC_TAG = 16;
constexpr size_t C_REC_MAX = 65535;                                  // L at most
constexpr size_t C_REC_MIN = 1 + C_REC_TAG;                          // L at least: the type and tag
constexpr size_t C_REC_DATA_MAX = C_REC_MAX - C_REC_MIN;             // 65518
constexpr size_t C_REC_OVERHEAD = C_REC_HEAD + C_REC_MIN;            // 19 bytes around the content
// Records between two rekeys of a cipher state (2^20). The codec takes it
// as a parameter so that a test can observe the schedule with a small one;
// the programs use this value.
constexpr uint64_t C_REC_REKEY = uint64_t{1} << 20;

enum C_rectype { C_REC_DATA = 0, C_REC_HALF = 1, C_REC_END = 2 };

// Seals one record of type t with content in[0..n) into out, which takes
// n + C_REC_OVERHEAD bytes and must not overlap in. DATA needs 1..65518
// content bytes, HALF and END none. Rekeys cs when its counter, after this
// record, is a multiple of `rekey`. Returns the record's length, 0 on
// failure (a type or length out of range, the cipher state without a key
// or exhausted).
size_t C_recseal(C_noisecs *cs, C_rectype t, const unsigned char *in, size_t n, unsigned char *out,
                 uint64_t rekey = C_REC_REKEY);

// What the bytes at the front of a received buffer hold.
enum C_recstatus {
  C_REC_PARTIAL = 0,  // not yet a whole record: read more
  C_REC_OK = 1,       // a whole record, verified and opened
  C_REC_BAD = 2,      // a length out of range, a tag that fails, a bad type or content: an attack
};
// Opens the record at the front of buf[0..len) in place. C_REC_OK: *t is its
// type, *content points into buf at its *clen content bytes, *used is the
// record's length on the wire (drop that many bytes from the front), and
// cs has advanced (and rekeyed when due, as in C_recseal). C_REC_PARTIAL:
// nothing is touched. C_REC_BAD: the link must be aborted; the record's
// bytes are wiped and none of them is to be delivered.
C_recstatus C_recopen(C_noisecs *cs, unsigned char *buf, size_t len, C_rectype *t,
                      unsigned char **content, size_t *clen, size_t *used,
                      uint64_t rekey = C_REC_REKEY);

// The proof record: the first record tarnel -A sends after radidez declined
// its early data, which shows that it holds the handshake's keys (one who
// replays a recorded message 1 does not). It is a DATA record whose content,
// the early data sent again, may be empty (0..65518 bytes): radidez takes it
// with C_recopenproof, which is C_recopen taking an empty DATA record too
// (HALF and END as ever). Nowhere else is an empty DATA record valid.
size_t C_recsealproof(C_noisecs *cs, const unsigned char *in, size_t n, unsigned char *out);
C_recstatus C_recopenproof(C_noisecs *cs, unsigned char *buf, size_t len, C_rectype *t,
                           unsigned char **content, size_t *clen, size_t *used);

#endif
