// SPDX-License-Identifier: BSD-2-Clause
// Records: a length, then a Noise transport message of a type byte and content.
#include "records.h"

#include <cstring>

#include <openssl/crypto.h>

namespace {

bool content_ok(unsigned t, size_t n) {
  switch (t) {
    case C_REC_DATA: return n >= 1 && n <= C_REC_DATA_MAX;
    case C_REC_HALF:
    case C_REC_END: return n == 0;
  }
  return false;
}

void rekey_if_due(C_noisecs *cs, uint64_t rekey) {
  if (rekey > 0 && cs->n % rekey == 0) C_noiserekey(cs);
}

}  // namespace

size_t C_recseal(C_noisecs *cs, C_rectype t, const unsigned char *in, size_t n, unsigned char *out,
                 uint64_t rekey) {
  if (!content_ok(t, n)) return 0;
  size_t L = C_REC_MIN + n;
  out[0] = static_cast<unsigned char>(L >> 8);
  out[1] = static_cast<unsigned char>(L);
  unsigned char *body = out + C_REC_HEAD;
  body[0] = static_cast<unsigned char>(t);
  if (n > 0) memcpy(body + 1, in, n);
  if (!C_noiseseal(cs, nullptr, 0, body, 1 + n, body)) {
    OPENSSL_cleanse(out, C_REC_HEAD + 1 + n);
    return 0;
  }
  rekey_if_due(cs, rekey);
  return C_REC_HEAD + L;
}

C_recstatus C_recopen(C_noisecs *cs, unsigned char *buf, size_t len, C_rectype *t,
                      unsigned char **content, size_t *clen, size_t *used, uint64_t rekey) {
  if (len < C_REC_HEAD) return C_REC_PARTIAL;
  size_t L = static_cast<size_t>(buf[0]) << 8 | buf[1];
  if (L < C_REC_MIN) return C_REC_BAD;
  if (len < C_REC_HEAD + L) return C_REC_PARTIAL;
  unsigned char *body = buf + C_REC_HEAD;
  if (!C_noiseopen(cs, nullptr, 0, body, L, body)) return C_REC_BAD;  // body wiped
  size_t n = L - C_REC_MIN;
  if (!content_ok(body[0], n)) {
    OPENSSL_cleanse(body, L - C_REC_TAG);
    return C_REC_BAD;
  }
  rekey_if_due(cs, rekey);
  *t = static_cast<C_rectype>(body[0]);
  *content = body + 1;
  *clen = n;
  *used = C_REC_HEAD + L;
  return C_REC_OK;
}
