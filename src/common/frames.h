// SPDX-License-Identifier: BSD-2-Clause
// The frame codec of the channel, without any socket: plain bytes cut into
// frames and encrypted into the sending stream, and received bytes
// decrypted as they arrive and taken apart into whole frames.
//
// A frame is a 2-byte big-endian length and that many payload bytes, the
// whole frame encrypted as the next bytes of the direction's CFB64 stream.
// A length of 0 is the end-of-link marker. The stream runs on across frames,
// so received bytes may be decrypted in pieces of any size as they arrive.
#ifndef TARNEL_FRAMES_H
#define TARNEL_FRAMES_H

#include <cstddef>

#include "channel.h"

// The largest payload this end puts in one frame, and the largest a frame
// may carry (the range of its length field).
constexpr size_t C_FRAME_SEND_MAX = 1024;
constexpr size_t C_FRAME_MAX = 65535;
constexpr size_t C_FRAME_HEAD = 2;

// Wire bytes that `n` plain bytes take once cut into frames of at most
// C_FRAME_SEND_MAX payload bytes.
size_t C_framewire(size_t n);
// The most plain bytes whose frames fit into `space` wire bytes.
size_t C_framefit(size_t space);
// Cuts in[0..n) into frames of at most C_FRAME_SEND_MAX payload bytes,
// writes them to `out` (C_framewire(n) bytes, not overlapping `in`) and
// encrypts them with cs's sending stream, which advances. Returns the
// number of bytes written. n == 0 writes nothing.
size_t C_frameencode(C_cryptosocket *cs, const unsigned char *in, size_t n, unsigned char *out);
// Writes the end-of-link marker (2 bytes) to `out`, encrypted. Returns 2.
size_t C_markerencode(C_cryptosocket *cs, unsigned char *out);

// Decrypts `n` received bytes in place with cs's receiving stream.
void C_framedecrypt(C_cryptosocket *cs, unsigned char *buf, size_t n);

// What the decrypted bytes at the front of a buffer hold.
enum C_framekind {
  C_FRAME_PARTIAL = 0,  // not yet a whole frame
  C_FRAME_DATA = 1,     // a whole frame with a payload
  C_FRAME_MARKER = 2,   // the end-of-link marker
};
// Looks at the decrypted bytes buf[0..len). For C_FRAME_DATA, *payload is
// the payload length (the frame takes C_FRAME_HEAD + *payload bytes); for
// C_FRAME_PARTIAL it is the length still unknown (0) or announced.
C_framekind C_framepeek(const unsigned char *buf, size_t len, size_t *payload);

#endif
