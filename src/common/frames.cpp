// SPDX-License-Identifier: BSD-2-Clause
// The frame codec: cutting, framing and encrypting plain bytes; decrypting
// and taking apart received ones.
#include "frames.h"
#include "relay.h"

#include <cstring>

size_t C_framewire(size_t n) { return C_unitswire(n, C_FRAME_SEND_MAX, C_FRAME_HEAD); }

size_t C_framefit(size_t space) { return C_unitsfit(space, C_FRAME_SEND_MAX, C_FRAME_HEAD); }

size_t C_frameencode(C_cryptosocket *cs, const unsigned char *in, size_t n, unsigned char *out) {
  unsigned char *p = out;
  while (n > 0) {
    size_t len = n < C_FRAME_SEND_MAX ? n : C_FRAME_SEND_MAX;
    p[0] = static_cast<unsigned char>(len >> 8);
    p[1] = static_cast<unsigned char>(len & 0xff);
    memcpy(p + C_FRAME_HEAD, in, len);
    p += C_FRAME_HEAD + len;
    in += len;
    n -= len;
  }
  // One pass over all the frames: the stream does not care where they meet.
  size_t total = static_cast<size_t>(p - out);
  if (total) C_cfb64_encrypt(out, out, total, &cs->sched, cs->eivec, &cs->ennum);
  return total;
}

size_t C_markerencode(C_cryptosocket *cs, unsigned char *out) {
  out[0] = 0;
  out[1] = 0;
  C_cfb64_encrypt(out, out, C_FRAME_HEAD, &cs->sched, cs->eivec, &cs->ennum);
  return C_FRAME_HEAD;
}

void C_framedecrypt(C_cryptosocket *cs, unsigned char *buf, size_t n) {
  if (n) C_cfb64_decrypt(buf, buf, n, &cs->sched, cs->divec, &cs->dnum);
}

C_framekind C_framepeek(const unsigned char *buf, size_t len, size_t *payload) {
  if (len < C_FRAME_HEAD) {
    *payload = 0;
    return C_FRAME_PARTIAL;
  }
  size_t l = static_cast<size_t>(buf[0]) << 8 | buf[1];
  *payload = l;
  if (l == 0) return C_FRAME_MARKER;
  return len >= C_FRAME_HEAD + l ? C_FRAME_DATA : C_FRAME_PARTIAL;
}

// ---- the frames as one of the relay's channels (relay.h) ----

namespace {

size_t frameseal(void *ch, const unsigned char *in, size_t n, unsigned char *out) {
  return C_frameencode(static_cast<C_cryptosocket *>(ch), in, n, out);
}

size_t framesealend(void *ch, C_unitkind, unsigned char *out) {
  return C_markerencode(static_cast<C_cryptosocket *>(ch), out);
}

long frameopen(void *ch, unsigned char *buf, size_t from, size_t to) {
  // The stream does not care where frames begin: everything is readable at once.
  C_framedecrypt(static_cast<C_cryptosocket *>(ch), buf + from, to - from);
  return static_cast<long>(to);
}

C_unitkind framepeek(const unsigned char *buf, size_t len, size_t *off, size_t *payload,
                     size_t *size) {
  *off = C_FRAME_HEAD;
  switch (C_framepeek(buf, len, payload)) {
    case C_FRAME_DATA: *size = C_FRAME_HEAD + *payload; return C_UNIT_DATA;
    case C_FRAME_MARKER: *size = C_FRAME_HEAD; return C_UNIT_END;
    case C_FRAME_PARTIAL: break;
  }
  *size = 0;
  return C_UNIT_PARTIAL;
}

}  // namespace

const C_chanops C_frameops = {
    C_FRAME_SEND_MAX, C_RELAY_TURN, C_RELAY_TURN, C_FRAME_HEAD, C_framewire, C_framefit,
    frameseal,        framesealend, frameopen,    framepeek,    false};
