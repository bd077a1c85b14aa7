// SPDX-License-Identifier: BSD-2-Clause
// The authenticated channel: offer, answer, and the records as a relay
// channel.
#include "authchan.h"
#include "records.h"
#include "settings.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <openssl/crypto.h>

namespace {

// Both lengths count the text's 0 byte, so the prologue binds the texts exactly as they travel in
// the CFB frames.
constexpr size_t TEXT1 = 17;  // "You still there?" and its 0 byte
constexpr size_t TEXT2 = 22;  // "Yup, I am still here." and its 0 byte
// The longest prologue, with two suite ids: 8 + 8 + 8 + 17 + 22 + 1 + 2 = 66 bytes.
constexpr size_t PROLOGUE_MAX = C_AUTH_TAGLEN + 8 + 8 + TEXT1 + TEXT2 + 1 + 2;

// The prologue of every offered suite's handshake.
size_t prologue(unsigned char *p, const unsigned char copen[8], const unsigned char sopen[8],
                int n, const unsigned char *ids) {
  // Builds tag | client opening | server opening | both texts | n | ids. Both ends must build it
  // byte for byte alike, or every handshake tag fails.
  unsigned char *q = p;
  memcpy(q, C_AUTH_TAG, C_AUTH_TAGLEN), q += C_AUTH_TAGLEN;
  memcpy(q, copen, 8), q += 8;
  memcpy(q, sopen, 8), q += 8;
  memcpy(q, CHANDSHAKE1, TEXT1), q += TEXT1;
  memcpy(q, CHANDSHAKE2, TEXT2), q += TEXT2;
  *q++ = static_cast<unsigned char>(n);
  // The ids go in offered order, so the answering side must keep that order when it rebuilds the
  // prologue.
  memcpy(q, ids, static_cast<size_t>(n)), q += n;
  return static_cast<size_t>(q - p);
}

// Only these two ids are accepted from the wire; any other byte makes an offer or a first message
// malformed.
bool known(unsigned char id) { return id == C_NOISE_AESGCM || id == C_NOISE_CHACHAPOLY; }

}  // namespace

void C_authwipe(C_authchan *ac) {
  C_noisecswipe(&ac->send);
  C_noisecswipe(&ac->recv);
}

void C_openings(const C_cryptosocket *cs, unsigned char own[8], unsigned char peer[8]) {
  // An opening is 8 bytes encrypted from a zero vector, and the channel keeps
  // them in the clear as its vectors: encrypting them again gives the wire's.
  unsigned char iv[8] = {0};
  // num is the CFB position within the 8-byte block; it starts at 0 and is reset before the second
  // call, so each opening is encrypted alone from a zero vector.
  int num = 0;
  C_cfb64_encrypt(cs->eivec, own, 8, &cs->sched, iv, &num);
  memset(iv, 0, sizeof iv);
  num = 0;
  C_cfb64_encrypt(cs->divec, peer, 8, &cs->sched, iv, &num);
}

// ---- radidez: the offer ----

void C_authoffer_wipe(C_authoffer *o) {
  for (C_noisehs &hs : o->hs) C_noisehswipe(&hs);
  o->n = 0;
}

size_t C_authoffer_make(C_authoffer *o, const unsigned char psk[32], const unsigned char copen[8],
                        const unsigned char sopen[8], unsigned char *out) {
  // Zeroing first lets C_authoffer_wipe run safely on any failure path below, even before a
  // handshake was set up.
  memset(o, 0, sizeof *o);
  o->n = 2;
  o->suites[0] = C_NOISE_AESGCM;
  o->suites[1] = C_NOISE_CHACHAPOLY;
  unsigned char ids[2] = {C_NOISE_AESGCM, C_NOISE_CHACHAPOLY};
  unsigned char pro[PROLOGUE_MAX];
  size_t plen = prologue(pro, copen, sopen, o->n, ids);
  // One ephemeral key for every offered suite.
  unsigned char eph[C_NOISE_DHLEN];
  // The key is made once; suite 0's handshake takes it, and suite 1 shares it through hs[0], so
  // every offered message 1 carries the same public key.
  if (!C_noisekeygen(eph)) {
    C_authoffer_wipe(o);
    return 0;
  }
  // The output is tag | n | (id | message 1) per suite: 8 + 1 + 2 × 49 = 107 bytes for two suites.
  // No trailing 0 is written here.
  unsigned char *q = out;
  memcpy(q, C_AUTH_TAG, C_AUTH_TAGLEN), q += C_AUTH_TAGLEN;
  *q++ = static_cast<unsigned char>(o->n);
  bool ok = true;
  for (int i = 0; i < o->n && ok; i++) {
    *q++ = ids[i];
    // Message 1 carries no payload, so each write must produce exactly C_AUTH_MSG bytes.
    ok = (i == 0 ? C_noisehsinit(&o->hs[i], o->suites[i], true, psk, pro, plen, eph)
                 : C_noisehsshare(&o->hs[i], o->suites[i], true, psk, pro, plen, &o->hs[0])) &&
         C_noisehswrite(&o->hs[i], nullptr, 0, q, C_AUTH_MSG) == C_AUTH_MSG;
    q += C_AUTH_MSG;
  }
  // The private key is cleansed on both success and failure; the handshakes keep what they need.
  OPENSSL_cleanse(eph, sizeof eph);
  if (!ok) {
    C_authoffer_wipe(o);
    return 0;
  }
  return static_cast<size_t>(q - out);
}

int C_authoffer_accept(C_authoffer *o, const unsigned char *answer, size_t len, C_authchan *ac) {
  int ok = 0;
  // The answer is tag | id | message 2, exactly 57 bytes. Any other length or tag falls through to
  // the wipe with ok still 0.
  if (len == C_AUTH_ANSWERLEN && memcmp(answer, C_AUTH_TAG, C_AUTH_TAGLEN) == 0) {
    unsigned char id = answer[C_AUTH_TAGLEN];
    for (int i = 0; i < o->n; i++) {
      if (o->suites[i] != id) continue;
      // A one-byte buffer is enough, because any payload at all is refused by the plen == 0 test
      // below.
      unsigned char payload[1];
      size_t plen = 1;
      C_noisecs send{}, recv{};
      if (C_noisehsread(&o->hs[i], answer + C_AUTH_TAGLEN + 1, C_AUTH_MSG, payload, sizeof payload,
                        &plen) &&
          plen == 0 && C_noisehssplit(&o->hs[i], &send, &recv)) {
        ac->suite = o->suites[i];
        ac->send = send;
        ac->recv = recv;
        ac->peer = 0;
        ok = 1;
      }
      // Only the first suite matching the id gets one attempt. A message 2 that fails does not
      // lead to another try.
      break;
    }
  }
  // The offer is wiped whatever happened, so each offer can be accepted once.
  C_authoffer_wipe(o);
  return ok;
}

// ---- tarnel: the answer ----

int C_authoffered(const unsigned char *rest, size_t len) {
  return len >= C_AUTH_TAGLEN && memcmp(rest, C_AUTH_TAG, C_AUTH_TAGLEN) == 0;
}

int C_authanswer(const unsigned char psk[32], const unsigned char copen[8],
                 const unsigned char sopen[8], const unsigned char *rest, size_t len,
                 C_noisesuite want, unsigned char *out, C_authchan *ac) {
  // "tnlauth1" | c | c x (id | message 1) | 0, nothing else.
  if (!C_authoffered(rest, len) || len < C_AUTH_TAGLEN + 1) return 0;
  // For n = 2 the only valid length is 8 + 1 + 2 × 49 + 1 = 108 bytes, the last being the frame's
  // 0.
  int n = rest[C_AUTH_TAGLEN];
  if (n < 1 || n > 2) return 0;
  size_t entry = 1 + C_AUTH_MSG;
  if (len != C_AUTH_TAGLEN + 1 + static_cast<size_t>(n) * entry + 1 || rest[len - 1] != 0) return 0;
  const unsigned char *entries = rest + C_AUTH_TAGLEN + 1;
  unsigned char ids[2];
  int pick = -1;
  for (int i = 0; i < n; i++) {
    ids[i] = entries[static_cast<size_t>(i) * entry];
    // Unknown ids and a repeated id (for example, the same id offered twice) reject the whole
    // offer.
    if (!known(ids[i]) || (i && ids[i] == ids[0])) return 0;
    if (ids[i] == want) pick = i;
  }
  // When `want` is not offered, the first offered suite is answered.
  if (pick < 0) pick = 0;
  unsigned char pro[PROLOGUE_MAX];
  // The prologue is rebuilt from all offered ids, not just the picked one. This lets the initiator
  // detect an offer list that was altered on the way.
  size_t plen = prologue(pro, copen, sopen, n, ids);
  C_noisehs hs{};
  auto suite = static_cast<C_noisesuite>(ids[pick]);
  unsigned char payload[1];
  size_t got = 1;
  unsigned char *q = out;
  memcpy(q, C_AUTH_TAG, C_AUTH_TAGLEN), q += C_AUTH_TAGLEN;
  *q++ = ids[pick];
  C_noisecs send{}, recv{};
  int ok = C_noisehsinit(&hs, suite, false, psk, pro, plen, nullptr) &&
           C_noisehsread(&hs, entries + static_cast<size_t>(pick) * entry + 1, C_AUTH_MSG, payload,
                         sizeof payload, &got) &&
           got == 0 && C_noisehswrite(&hs, nullptr, 0, q, C_AUTH_MSG) == C_AUTH_MSG &&
           C_noisehssplit(&hs, &send, &recv);
  // The handshake is wiped on success too; only the split transport states leave this function.
  C_noisehswipe(&hs);
  if (!ok) {
    C_noisecswipe(&send);
    C_noisecswipe(&recv);
    return 0;
  }
  ac->suite = suite;
  ac->send = send;
  ac->recv = recv;
  ac->peer = 0;
  return 1;
}

C_noisesuite C_authpick(void) {
  const char *force = getenv("TARNEL_SUITE");
  if (force && strcmp(force, "aesgcm") == 0) return C_NOISE_AESGCM;
  if (force && strcmp(force, "chachapoly") == 0) return C_NOISE_CHACHAPOLY;
#if defined(__x86_64__) || defined(__i386__)
  // Initialises the CPU feature data that __builtin_cpu_supports reads.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("aes")) return C_NOISE_AESGCM;
  return C_NOISE_CHACHAPOLY;
#elif defined(__aarch64__) && defined(__ARM_FEATURE_CRYPTO)
  return C_NOISE_AESGCM;
#else
  return C_NOISE_CHACHAPOLY;
#endif
}

bool C_authdeclined(void) {
  const char *force = getenv("TARNEL_SUITE");
  return force && strcmp(force, "classic") == 0;
}

const char *C_suitename(C_noisesuite s) {
  return s == C_NOISE_AESGCM ? "Noise_NNpsk0_25519_AESGCM_SHA256"
                             : "Noise_NNpsk0_25519_ChaChaPoly_SHA256";
}

// ---- the client-first variant ----

namespace {

// Tag | first tag | suite id: 17 bytes.
constexpr size_t FIRST_PROLOGUE = C_AUTH_TAGLEN + C_AUTH_TAGLEN + 1;

void first_prologue(unsigned char *p, unsigned char suite) {
  memcpy(p, C_AUTH_TAG, C_AUTH_TAGLEN);
  memcpy(p + C_AUTH_TAGLEN, C_FIRST_TAG, C_AUTH_TAGLEN);
  p[2 * C_AUTH_TAGLEN] = suite;
}

// Takes the transport states of a finished handshake into ac.
int first_split(C_noisehs *hs, C_authchan *ac) {
  C_noisecs send{}, recv{};
  C_noisesuite suite = hs->suite;
  if (!C_noisehssplit(hs, &send, &recv)) return 0;
  ac->suite = suite;
  ac->send = send;
  ac->recv = recv;
  ac->peer = 0;
  return 1;
}

}  // namespace

uint64_t C_wallms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Example: tv_sec 2 and tv_nsec 345678901 give 2000 + 345 = 2345 ms.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

size_t C_firstmake(C_noisehs *hs, const unsigned char psk[32], C_noisesuite suite, uint64_t ms,
                   const unsigned char *early, size_t n, unsigned char *out) {
  // Refuses early data over C_FIRST_EARLYMAX and any suite other than the two known ones, before
  // touching hs.
  if (n > C_FIRST_EARLYMAX || !known(static_cast<unsigned char>(suite))) return 0;
  unsigned char pro[FIRST_PROLOGUE];
  first_prologue(pro, static_cast<unsigned char>(suite));
  unsigned char payload[C_FIRST_CLOCK + C_FIRST_EARLYMAX];
  // Stores the clock big-endian: i = 0 takes bits 56..63, and i = 7 takes the low byte.
  for (size_t i = 0; i < C_FIRST_CLOCK; i++)
    payload[i] = static_cast<unsigned char>(ms >> (8 * (C_FIRST_CLOCK - 1 - i)));
  if (n) memcpy(payload + C_FIRST_CLOCK, early, n);
  // L counts message 1 only. With 100 early bytes, L = 56 + 100 = 156, written as 0x00 0x9C, and
  // the function returns 11 + 156 = 167.
  size_t len = C_FIRST_MSGMIN + n;
  memcpy(out, C_FIRST_TAG, C_AUTH_TAGLEN);
  out[C_AUTH_TAGLEN] = static_cast<unsigned char>(suite);
  out[C_AUTH_TAGLEN + 1] = static_cast<unsigned char>(len >> 8);
  out[C_AUTH_TAGLEN + 2] = static_cast<unsigned char>(len);
  bool ok = C_noisehsinit(hs, suite, true, psk, pro, sizeof pro, nullptr) &&
            C_noisehswrite(hs, payload, C_FIRST_CLOCK + n, out + C_FIRST_HEAD, len) == len;
  // Only the bytes filled are cleansed; the rest of the buffer was never written.
  OPENSSL_cleanse(payload, C_FIRST_CLOCK + n);
  if (!ok) {
    C_noisehswipe(hs);
    return 0;
  }
  return C_FIRST_HEAD + len;
}

int C_firstfinish(C_noisehs *hs, const unsigned char *msg2, size_t len, C_authchan *ac,
                  bool *declined) {
  unsigned char payload[2];
  size_t got = sizeof payload;
  // Only 48 (taken) or 49 (declined) is accepted. The payload length must then be len − 48, and a
  // one-byte payload must be C_FIRST_DECLINED.
  int ok = (len == C_AUTH_MSG || len == C_AUTH_MSG + 1) &&
           C_noisehsread(hs, msg2, len, payload, sizeof payload, &got) &&
           got == len - C_AUTH_MSG && (got == 0 || payload[0] == C_FIRST_DECLINED) &&
           first_split(hs, ac);
  C_noisehswipe(hs);
  *declined = ok && got == 1;
  return ok;
}

size_t C_firstlength(const unsigned char head[3]) {
  // Example: bytes 0x00 0x38 give L = 56, the smallest accepted.
  size_t len = static_cast<size_t>(head[1]) << 8 | head[2];
  if (!known(head[0]) || len < C_FIRST_MSGMIN || len > C_FIRST_MSGMAX) return 0;
  return len;
}

int C_firstopen(C_noisehs *hs, const unsigned char psk[32], const unsigned char head[3],
                unsigned char *msg, size_t len, uint64_t *ms, unsigned char **early, size_t *n,
                unsigned char key[8]) {
  if (C_firstlength(head) != len) return 0;
  unsigned char pro[FIRST_PROLOGUE];
  first_prologue(pro, head[0]);
  // Decrypts into msg just past the public key, so the early data needs no extra buffer. The
  // capacity len − 48 is exactly the payload's size.
  unsigned char *payload = msg + C_NOISE_DHLEN;  // opened in place
  size_t plen = 0;
  bool ok = C_noisehsinit(hs, static_cast<C_noisesuite>(head[0]), false, psk, pro, sizeof pro,
                          nullptr) &&
            C_noisehsread(hs, msg, len, payload, len - C_AUTH_MSG, &plen) &&
            plen >= C_FIRST_CLOCK;
  if (!ok) {
    C_noisehswipe(hs);
    OPENSSL_cleanse(msg, len);
    return 0;
  }
  uint64_t t = 0;
  // Reads the clock back big-endian, the inverse of C_firstmake's loop.
  for (size_t i = 0; i < C_FIRST_CLOCK; i++) t = t << 8 | payload[i];
  *ms = t;
  *early = payload + C_FIRST_CLOCK;
  *n = plen - C_FIRST_CLOCK;
  // The first 8 bytes of message 1 lie before the payload offset and so are left as received.
  memcpy(key, msg, 8);
  return 1;
}

size_t C_firstreply(C_noisehs *hs, bool declined, unsigned char *out, C_authchan *ac) {
  const unsigned char payload[1] = {C_FIRST_DECLINED};
  // L is 48 or 49 and fits in its low byte, so the high byte written next is always 0.
  size_t len = C_AUTH_MSG + (declined ? 1 : 0);
  out[0] = 0;
  out[1] = static_cast<unsigned char>(len);
  // The declined byte goes into message 2's encrypted payload; otherwise the payload is empty.
  bool ok = C_noisehswrite(hs, payload, declined ? 1 : 0, out + 2, len) == len &&
            first_split(hs, ac);
  C_noisehswipe(hs);
  return ok ? 2 + len : 0;
}

// ---- the records as a relay channel ----

namespace {

constexpr size_t OVER = C_REC_OVERHEAD;

// The wire size of n plain bytes split into units of C_AUTH_UNIT, each carrying OVER bytes of
// record overhead.
size_t authwire(size_t n) { return C_unitswire(n, C_AUTH_UNIT, OVER); }

size_t authfit(size_t space) { return C_unitsfit(space, C_AUTH_UNIT, OVER); }

size_t authseal(void *ch, const unsigned char *in, size_t n, unsigned char *out) {
  auto *ac = static_cast<C_authchan *>(ch);
  size_t total = 0;
  while (n > 0) {
    // Example: 40000 bytes seal as records of 16384, 16384 and 7232 bytes.
    size_t len = n < C_AUTH_UNIT ? n : C_AUTH_UNIT;
    size_t w = C_recseal(&ac->send, C_REC_DATA, in, len, out + total);
    // One failed seal fails the whole call. Records already written to out are then not reported.
    if (!w) return 0;
    total += w;
    in += len;
    n -= len;
  }
  return total;
}

// Both kinds seal a record with empty content; only its type differs.
size_t authsealend(void *ch, C_unitkind kind, unsigned char *out) {
  auto *ac = static_cast<C_authchan *>(ch);
  return C_recseal(&ac->send, kind == C_UNIT_HALF ? C_REC_HALF : C_REC_END, nullptr, 0, out);
}

// Opens the whole records of buf[from..to) in place; an opened record keeps
// its length, its type at offset 2 and its content from offset 3. After
// HALF only END may come, after END nothing.
long authopen(void *ch, unsigned char *buf, size_t from, size_t to) {
  auto *ac = static_cast<C_authchan *>(ch);
  size_t pos = from;
  while (pos < to) {
    C_rectype t;
    unsigned char *content;
    size_t clen, used;
    C_recstatus st = C_recopen(&ac->recv, buf + pos, to - pos, &t, &content, &clen, &used);
    // A record cut off at `to` stays sealed, and pos stops at its start so the caller can retry
    // with more bytes.
    if (st == C_REC_PARTIAL) break;
    // Once END has been seen (peer 2), any further record is an error. After HALF, any type other
    // than END is an error.
    if (st != C_REC_OK || ac->peer == 2 || (ac->peer == 1 && t != C_REC_END)) {
      ac->peer = 2;
      // Encoding the failure as −1 − pos keeps position 0 distinct from success. A failure at pos
      // 0 returns −1, and the caller recovers pos as −1 − r.
      return -1 - static_cast<long>(pos);  // the records before it stay opened
    }
    if (t == C_REC_HALF) ac->peer = 1;
    if (t == C_REC_END) ac->peer = 2;
    pos += used;
  }
  return static_cast<long>(pos);
}

C_unitkind authpeek(const unsigned char *buf, size_t len, size_t *off, size_t *payload,
                    size_t *size) {
  *off = C_REC_HEAD + 1;
  *payload = *size = 0;
  if (len < C_REC_HEAD) return C_UNIT_PARTIAL;
  size_t L = static_cast<size_t>(buf[0]) << 8 | buf[1];
  if (len < C_REC_HEAD + L) return C_UNIT_PARTIAL;
  *size = C_REC_HEAD + L;
  switch (buf[C_REC_HEAD]) {
    case C_REC_DATA: *payload = L - C_REC_MIN; return C_UNIT_DATA;
    case C_REC_HALF: return C_UNIT_HALF;
    // Any type other than DATA or HALF is reported as END. Only records authopen has already
    // accepted reach here.
    default: return C_UNIT_END;
  }
}

}  // namespace

// The third value is the wire size of two full DATA records, and the fourth is that of two empty
// records such as HALF and END.
const C_chanops C_authops = {C_AUTH_UNIT, C_AUTH_UNIT, 2 * (C_AUTH_UNIT + OVER), 2 * OVER,
                             authwire,    authfit,     authseal,                 authsealend,
                             authopen,    authpeek,    true};
