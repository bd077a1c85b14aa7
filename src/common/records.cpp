// SPDX-License-Identifier: BSD-2-Clause
// Records: a length, then a Noise transport message of a type byte and content.
#include "records.h"

#include <cstring>

#include <openssl/crypto.h>

namespace {

// `proof`: the first record after a declined message 2, whose DATA may be
// empty.
bool content_ok(unsigned t, size_t n, bool proof = false) {
  // Only the three known types pass; any other type byte falls through to false. DATA of 65519
  // bytes fails, and DATA of 0 bytes passes only when proof is set.
  switch (t) {
    case C_REC_DATA: return n >= (proof ? 0u : 1u) && n <= C_REC_DATA_MAX;
    case C_REC_HALF:
    case C_REC_END: return n == 0;
  }
  return false;
}

// Runs once the counter has moved past this record: with rekey 4, the 4th, 8th and 12th records
// rekey. A rekey of 0 skips the modulo and never rekeys.
void rekey_if_due(C_noisecs *cs, uint64_t rekey) {
  if (rekey > 0 && cs->n % rekey == 0) C_noiserekey(cs);
}

size_t seal_record(C_noisecs *cs, C_rectype t, const unsigned char *in, size_t n, unsigned char *out,
                   uint64_t rekey, bool proof) {
  if (!content_ok(t, n, proof)) return 0;
  // L counts the type byte and tag: 10 content bytes give L = 27, so the record is 29 bytes.
  size_t L = C_REC_MIN + n;
  // content_ok keeps L at most 65535, so the big-endian two bytes always hold it.
  out[0] = static_cast<unsigned char>(L >> 8);
  out[1] = static_cast<unsigned char>(L);
  unsigned char *body = out + C_REC_HEAD;
  body[0] = static_cast<unsigned char>(t);
  if (n > 0) memcpy(body + 1, in, n);
  if (!C_noiseseal(cs, nullptr, 0, body, 1 + n, body)) {
    // The plaintext copy already in out is wiped before 0 is returned.
    OPENSSL_cleanse(out, C_REC_HEAD + 1 + n);
    return 0;
  }
  rekey_if_due(cs, rekey);
  return C_REC_HEAD + L;
}

C_recstatus open_record(C_noisecs *cs, unsigned char *buf, size_t len, C_rectype *t,
                        unsigned char **content, size_t *clen, size_t *used, uint64_t rekey,
                        bool proof) {
  // A PARTIAL return touches neither cs nor the outputs, so the caller can call again after
  // reading more.
  if (len < C_REC_HEAD) return C_REC_PARTIAL;
  size_t L = static_cast<size_t>(buf[0]) << 8 | buf[1];
  // Fewer than 17 bytes cannot hold a type and tag, so they are rejected before any decryption.
  if (L < C_REC_MIN) return C_REC_BAD;
  if (len < C_REC_HEAD + L) return C_REC_PARTIAL;
  unsigned char *body = buf + C_REC_HEAD;
  if (!C_noiseopen(cs, nullptr, 0, body, L, body)) return C_REC_BAD;  // body wiped
  size_t n = L - C_REC_MIN;
  if (!content_ok(body[0], n, proof)) {
    // Wipes the decrypted type and content, which sit in the L - 16 bytes before the tag.
    OPENSSL_cleanse(body, L - C_REC_TAG);
    return C_REC_BAD;
  }
  // The counter rekeys only after the record is accepted, on the same schedule as seal_record.
  rekey_if_due(cs, rekey);
  *t = static_cast<C_rectype>(body[0]);
  *content = body + 1;
  *clen = n;
  *used = C_REC_HEAD + L;
  return C_REC_OK;
}

}  // namespace

size_t C_recseal(C_noisecs *cs, C_rectype t, const unsigned char *in, size_t n, unsigned char *out,
                 uint64_t rekey) {
  return seal_record(cs, t, in, n, out, rekey, false);
}

C_recstatus C_recopen(C_noisecs *cs, unsigned char *buf, size_t len, C_rectype *t,
                      unsigned char **content, size_t *clen, size_t *used, uint64_t rekey) {
  return open_record(cs, buf, len, t, content, clen, used, rekey, false);
}

size_t C_recsealproof(C_noisecs *cs, const unsigned char *in, size_t n, unsigned char *out) {
  // Proof records always use the programs' interval, never a test's.
  return seal_record(cs, C_REC_DATA, in, n, out, C_REC_REKEY, true);
}

C_recstatus C_recopenproof(C_noisecs *cs, unsigned char *buf, size_t len, C_rectype *t,
                           unsigned char **content, size_t *clen, size_t *used) {
  return open_record(cs, buf, len, t, content, clen, used, C_REC_REKEY, true);
}
