// SPDX-License-Identifier: BSD-2-Clause
// Noise NNpsk0 over OpenSSL EVP.
//
// A cipher state keeps one EVP_CIPHER_CTX keyed once: each message only
// sets the 12-byte nonce (4 zero bytes, then the counter, big-endian for
// AES-GCM and little-endian for ChaCha20-Poly1305) and the direction, so
// the key schedule is not rebuilt per message. The handshake's own cipher
// state is a C_noisecs as well, keyed anew by each MixKey.
#include "noise.h"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace {

// The counter value 2^64 - 1. Only C_noiserekey encrypts with it; C_noiseseal and C_noiseopen
// refuse a state whose counter has reached it, and they leave the counter unchanged.
constexpr uint64_t NONCE_RESERVED = UINT64_MAX;

// Maps a suite to its EVP AEAD. Any other value gives null, which C_noisecskey turns into a
// failure with no key.
const EVP_CIPHER *aead(C_noisesuite suite) {
  switch (suite) {
    case C_NOISE_AESGCM: return EVP_aes_256_gcm();
    case C_NOISE_CHACHAPOLY: return EVP_chacha20_poly1305();
  }
  return nullptr;
}

// Builds the 12-byte IV as 4 zero bytes and then the counter. For example, n = 1 gives iv[11] = 1
// under AES-GCM (big-endian) and iv[4] = 1 under ChaCha20-Poly1305 (little-endian). Every other
// byte is 0.
void nonce(C_noisesuite suite, uint64_t n, unsigned char iv[12]) {
  memset(iv, 0, 4);
  for (int i = 0; i < 8; i++) {
    unsigned char b = static_cast<unsigned char>(n >> (8 * i));
    if (suite == C_NOISE_AESGCM)
      iv[11 - i] = b;
    else
      iv[4 + i] = b;
  }
}

// One AEAD operation with the counter value `n` (which the callers check),
// leaving the state's counter alone. enc: out = ciphertext | tag (len + 16
// bytes); decryption: in = ciphertext | tag, len counting both, out =
// len - 16 bytes, wiped when the tag fails.
int crypt(C_noisecs *cs, uint64_t n, int enc, const unsigned char *ad, size_t adlen,
          const unsigned char *in, size_t len, unsigned char *out) {
  // A state without a key (ctx null) fails before any EVP call.
  if (!cs->ctx) return 0;
  size_t body = enc ? len : len - C_NOISE_TAG;
  // For a decryption, body is the length without the tag. This check rejects inputs shorter than
  // one tag.
  if (!enc && len < C_NOISE_TAG) return 0;
  // Ciphertext plus tag must fit in one Noise message (65535 bytes). The bound also keeps the int
  // casts below in range.
  if (body > C_NOISE_MSGMAX - C_NOISE_TAG || adlen > INT32_MAX) return 0;
  unsigned char iv[12];
  nonce(cs->suite, n, iv);
  int outl = 0;
  // Only the IV and the direction change here. The cipher and key schedule set up by C_noisecskey
  // stay in the context.
  int ok = EVP_CipherInit_ex(cs->ctx, nullptr, nullptr, nullptr, iv, enc) == 1;
  unsigned char tag[C_NOISE_TAG];
  if (ok && !enc) {
    // The tag is copied out first: with in == out the plaintext does not
    // overwrite it, but it must be set before the final step anyway.
    memcpy(tag, in + body, C_NOISE_TAG);
    // The expected tag must be given to EVP before EVP_CipherFinal_ex checks it.
    ok = EVP_CIPHER_CTX_ctrl(cs->ctx, EVP_CTRL_AEAD_SET_TAG, C_NOISE_TAG, tag) == 1;
  }
  // The associated data goes in with a null output buffer, so it is authenticated but produces no
  // output.
  if (ok && adlen > 0) ok = EVP_CipherUpdate(cs->ctx, nullptr, &outl, ad, static_cast<int>(adlen)) == 1;
  // Passing the same pointer for in and out is allowed, which lets callers seal or open in place.
  if (ok && body > 0) ok = EVP_CipherUpdate(cs->ctx, out, &outl, in, static_cast<int>(body)) == 1;
  // For a decryption, this final step is where a wrong tag or wrong associated data shows up as
  // failure.
  if (ok) ok = EVP_CipherFinal_ex(cs->ctx, out + body, &outl) == 1;
  // On encryption the 16-byte tag is written right after the ciphertext, at out + body.
  if (ok && enc) ok = EVP_CIPHER_CTX_ctrl(cs->ctx, EVP_CTRL_AEAD_GET_TAG, C_NOISE_TAG, out + body) == 1;
  // Any failed decryption wipes the plaintext it may already have written, so no unverified byte
  // remains.
  if (!ok && !enc) OPENSSL_cleanse(out, body);
  return ok ? 1 : 0;
}

// HMAC-SHA256 keyed with a 32-byte key. It succeeds only if all 32 output bytes were produced.
bool hmac(const unsigned char key[C_NOISE_HASHLEN], const unsigned char *data, size_t len,
          unsigned char out[C_NOISE_HASHLEN]) {
  unsigned int outl = 0;
  return HMAC(EVP_sha256(), key, C_NOISE_HASHLEN, data, len, out, &outl) != nullptr &&
         outl == C_NOISE_HASHLEN;
}

// Noise's HKDF(ck, ikm, outs) with HMAC-SHA256: `outs` (2 or 3) outputs of
// 32 bytes into o1, o2 (and o3).
bool hkdf(const unsigned char ck[C_NOISE_HASHLEN], const unsigned char *ikm, size_t ikmlen,
          unsigned char *o1, unsigned char *o2, unsigned char *o3) {
  // temp = HMAC(ck, ikm), o1 = HMAC(temp, 0x01), o2 = HMAC(temp, o1 | 0x02), o3 = HMAC(temp, o2 |
  // 0x03). Because temp is computed first, o1 may be the same buffer as ck, as mixkey passes it.
  unsigned char temp[C_NOISE_HASHLEN], in[C_NOISE_HASHLEN + 1];
  bool ok = hmac(ck, ikm, ikmlen, temp);
  in[0] = 0x01;
  ok = ok && hmac(temp, in, 1, o1);
  memcpy(in, o1, C_NOISE_HASHLEN);
  in[C_NOISE_HASHLEN] = 0x02;
  ok = ok && hmac(temp, in, sizeof in, o2);
  // A null o3 asks for two outputs only.
  if (o3) {
    memcpy(in, o2, C_NOISE_HASHLEN);
    in[C_NOISE_HASHLEN] = 0x03;
    ok = ok && hmac(temp, in, sizeof in, o3);
  }
  // temp and the chaining inputs are secrets and are wiped whether or not the steps succeeded.
  OPENSSL_cleanse(temp, sizeof temp);
  OPENSSL_cleanse(in, sizeof in);
  return ok;
}

// SHA-256 of a then b. The digest is written only at the end, so out may be the same buffer as a,
// as mixhash relies on.
bool sha256(const unsigned char *a, size_t alen, const unsigned char *b, size_t blen,
            unsigned char out[C_NOISE_HASHLEN]) {
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  if (!md) return false;
  bool ok = EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 && EVP_DigestUpdate(md, a, alen) == 1 &&
            EVP_DigestUpdate(md, b, blen) == 1 && EVP_DigestFinal_ex(md, out, nullptr) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

// MixHash: h = SHA256(h | data).
bool mixhash(C_noisehs *hs, const unsigned char *data, size_t len) {
  return sha256(hs->h, C_NOISE_HASHLEN, data, len, hs->h);
}

// MixKey: ck and a new key come from HKDF(ck, ikm) with two outputs. The handshake cipher state is
// rekeyed with that key and its counter reset to 0.
bool mixkey(C_noisehs *hs, const unsigned char *ikm, size_t len) {
  unsigned char k[C_NOISE_HASHLEN];
  bool ok = hkdf(hs->ck, ikm, len, hs->ck, k, nullptr) && C_noisecskey(&hs->cs, hs->suite, k);
  OPENSSL_cleanse(k, sizeof k);
  return ok;
}

// MixKeyAndHash: three outputs. The first replaces ck, the second is hashed into h, and the third
// keys the handshake cipher state.
bool mixkeyandhash(C_noisehs *hs, const unsigned char *ikm, size_t len) {
  unsigned char t[C_NOISE_HASHLEN], k[C_NOISE_HASHLEN];
  bool ok = hkdf(hs->ck, ikm, len, hs->ck, t, k) && mixhash(hs, t, sizeof t) &&
            C_noisecskey(&hs->cs, hs->suite, k);
  OPENSSL_cleanse(t, sizeof t);
  OPENSSL_cleanse(k, sizeof k);
  return ok;
}

// X25519(own e, peer's e) into MixKey; an all-zero result (the peer's key
// of low order) is refused.
bool mixdh(C_noisehs *hs) {
  // The reference value for rejecting an all-zero DH result.
  static const unsigned char zeros[C_NOISE_DHLEN] = {};
  unsigned char shared[C_NOISE_DHLEN];
  size_t slen = sizeof shared;
  // The peer's ephemeral public key comes from re, which C_noisehsread filled from the message.
  EVP_PKEY *peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, hs->re, C_NOISE_DHLEN);
  EVP_PKEY_CTX *dctx = peer ? EVP_PKEY_CTX_new(hs->e, nullptr) : nullptr;
  bool ok = dctx && EVP_PKEY_derive_init(dctx) == 1 && EVP_PKEY_derive_set_peer(dctx, peer) == 1 &&
            EVP_PKEY_derive(dctx, shared, &slen) == 1 && slen == C_NOISE_DHLEN;
  // CRYPTO_memcmp compares in constant time, so the check does not reveal the shared secret
  // through timing.
  ok = ok && CRYPTO_memcmp(shared, zeros, C_NOISE_DHLEN) != 0;
  ok = ok && mixkey(hs, shared, C_NOISE_DHLEN);
  EVP_PKEY_CTX_free(dctx);
  EVP_PKEY_free(peer);
  OPENSSL_cleanse(shared, sizeof shared);
  return ok;
}

// The `e` token: the public key mixed into the hash and, as the pattern
// has a psk, into the key.
bool mixephemeral(C_noisehs *hs, const unsigned char pub[C_NOISE_DHLEN]) {
  // In a psk pattern, Noise mixes the e token into the key as well as the hash. Without this, the
  // payload of message 0 would be encrypted under the psk-derived key alone.
  return mixhash(hs, pub, C_NOISE_DHLEN) && mixkey(hs, pub, C_NOISE_DHLEN);
}

// Any failure wipes the whole handshake and sets turn to -1, so every later write, read or split
// fails.
void fail(C_noisehs *hs) {
  C_noisehswipe(hs);
}

}  // namespace

int C_noisecskey(C_noisecs *cs, C_noisesuite suite, const unsigned char k[C_NOISE_KEYLEN]) {
  // Wiping first releases any earlier context, so rekeying a state does not leak it.
  C_noisecswipe(cs);
  const EVP_CIPHER *c = aead(suite);
  if (!c) return 0;
  cs->ctx = EVP_CIPHER_CTX_new();
  // EVP needs the cipher chosen, then the 12-byte IV length, and only then the key. Any failure
  // leaves the state with no key.
  if (!cs->ctx || EVP_CipherInit_ex(cs->ctx, c, nullptr, nullptr, nullptr, 1) != 1 ||
      EVP_CIPHER_CTX_ctrl(cs->ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_CipherInit_ex(cs->ctx, nullptr, nullptr, k, nullptr, 1) != 1) {
    C_noisecswipe(cs);
    return 0;
  }
  // A copy of the raw key is kept next to the context.
  memmove(cs->k, k, C_NOISE_KEYLEN);
  cs->suite = suite;
  cs->n = 0;
  return 1;
}

int C_noiseseal(C_noisecs *cs, const unsigned char *ad, size_t adlen, const unsigned char *in,
                size_t n, unsigned char *out) {
  // The reserved counter value is refused before any encryption.
  if (cs->n == NONCE_RESERVED) return 0;
  if (!crypt(cs, cs->n, 1, ad, adlen, in, n, out)) return 0;
  // The counter advances only after a successful seal. A failed seal does not consume a nonce.
  cs->n++;
  return 1;
}

int C_noiseopen(C_noisecs *cs, const unsigned char *ad, size_t adlen, const unsigned char *in,
                size_t n, unsigned char *out) {
  if (cs->n == NONCE_RESERVED) {
    // Refused like a bad tag: the output region the caller expects is wiped.
    if (n >= C_NOISE_TAG) OPENSSL_cleanse(out, n - C_NOISE_TAG);
    return 0;
  }
  if (!crypt(cs, cs->n, 0, ad, adlen, in, n, out)) return 0;
  cs->n++;
  return 1;
}

void C_noiserekey(C_noisecs *cs) {
  if (!cs->ctx) return;
  // 32 zero bytes plus room for the tag. They are encrypted in place with the reserved nonce, and
  // the first 32 bytes of the result become the new key.
  unsigned char block[C_NOISE_KEYLEN + C_NOISE_TAG] = {};
  // The counter and suite are saved because C_noisecskey wipes the state and resets the counter to
  // 0.
  uint64_t n = cs->n;
  C_noisesuite suite = cs->suite;
  if (!crypt(cs, NONCE_RESERVED, 1, nullptr, 0, block, C_NOISE_KEYLEN, block) ||
      !C_noisecskey(cs, suite, block)) {
    // If encryption or rekeying fails, the state ends with no key.
    C_noisecswipe(cs);
  } else {
    // The new key continues from the old counter, not from 0.
    cs->n = n;
  }
  OPENSSL_cleanse(block, sizeof block);
}

void C_noisecswipe(C_noisecs *cs) {
  OPENSSL_cleanse(cs->k, sizeof cs->k);
  EVP_CIPHER_CTX_free(cs->ctx);  // frees the key schedule wiped
  cs->ctx = nullptr;
  cs->n = 0;
}

namespace {

// The symmetric start of a handshake (everything but the ephemeral key).
bool hsstart(C_noisehs *hs, C_noisesuite suite, bool initiator, const unsigned char psk[32],
             const unsigned char *prologue, size_t plen) {
  // Protocol names indexed by suite - 1. The AESGCM name is exactly 32 bytes, so it is copied as
  // h. The ChaChaPoly name is 36 bytes, so it is hashed.
  static const char *const names[] = {"Noise_NNpsk0_25519_AESGCM_SHA256",
                                      "Noise_NNpsk0_25519_ChaChaPoly_SHA256"};
  *hs = C_noisehs{};
  hs->turn = -1;
  // The suite is checked before it is used to index names.
  if (suite != C_NOISE_AESGCM && suite != C_NOISE_CHACHAPOLY) return false;
  hs->suite = suite;
  hs->initiator = initiator;
  memcpy(hs->psk, psk, sizeof hs->psk);

  // InitializeSymmetric: the name itself when it fits in HASHLEN (padded
  // with zeros), else its hash; ck = h.
  const char *name = names[suite - 1];
  size_t nlen = strlen(name);
  bool ok = true;
  if (nlen <= C_NOISE_HASHLEN)
    memcpy(hs->h, name, nlen);
  else
    ok = sha256(reinterpret_cast<const unsigned char *>(name), nlen, nullptr, 0, hs->h);
  // InitializeSymmetric sets ck to the initial h.
  memcpy(hs->ck, hs->h, C_NOISE_HASHLEN);
  // The prologue is mixed in even when it is empty (plen 0).
  return ok && mixhash(hs, prologue, plen);
}

}  // namespace

int C_noisehsinit(C_noisehs *hs, C_noisesuite suite, bool initiator, const unsigned char psk[32],
                  const unsigned char *prologue, size_t plen, const unsigned char *eph) {
  // Even if the start fails, the code goes on to the common cleanup, so priv is wiped and fail()
  // runs.
  bool ok = hsstart(hs, suite, initiator, psk, prologue, plen);
  unsigned char priv[C_NOISE_DHLEN];
  // A given private key is copied; otherwise a fresh random one is drawn.
  if (eph)
    memcpy(priv, eph, sizeof priv);
  else
    ok = ok && C_noisekeygen(priv);
  if (ok) hs->e = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, sizeof priv);
  size_t publen = C_NOISE_DHLEN;
  ok = ok && hs->e && EVP_PKEY_get_raw_public_key(hs->e, hs->epub, &publen) == 1 &&
       publen == C_NOISE_DHLEN;
  // The raw private key is wiped; from here on the EVP key holds it.
  OPENSSL_cleanse(priv, sizeof priv);
  if (!ok) {
    fail(hs);
    return 0;
  }
  // turn 0 marks the handshake ready for message 0.
  hs->turn = 0;
  return 1;
}

int C_noisehsshare(C_noisehs *hs, C_noisesuite suite, bool initiator, const unsigned char psk[32],
                   const unsigned char *prologue, size_t plen, const C_noisehs *like) {
  // The reference count is raised so both handshakes own the key. Each handshake's wipe drops one
  // reference.
  bool ok = like->e && EVP_PKEY_up_ref(like->e) == 1;
  EVP_PKEY *e = ok ? like->e : nullptr;
  // hsstart zeroes hs, so e is assigned only after it. On failure, fail() releases the extra
  // reference.
  ok = hsstart(hs, suite, initiator, psk, prologue, plen) && ok;
  hs->e = e;
  memcpy(hs->epub, like->epub, sizeof hs->epub);
  if (!ok) {
    fail(hs);
    return 0;
  }
  hs->turn = 0;
  return 1;
}

size_t C_noisehswrite(C_noisehs *hs, const unsigned char *payload, size_t n, unsigned char *out,
                      size_t cap) {
  // The initiator writes message 0, the responder message 1.
  if (hs->turn < 0 || hs->turn > 1 || (hs->turn == 0) != hs->initiator ||
      n > C_NOISE_MSGMAX - C_NOISE_HSOVERHEAD || cap < n + C_NOISE_HSOVERHEAD) {
    fail(hs);
    return 0;
  }
  bool ok = true;
  // The psk token appears only in message 0.
  if (hs->turn == 0) ok = mixkeyandhash(hs, hs->psk, sizeof hs->psk);  // psk
  // The ephemeral public key is sent in the clear.
  memcpy(out, hs->epub, C_NOISE_DHLEN);                                  // e
  ok = ok && mixephemeral(hs, hs->epub);
  // ee needs the peer's key, so it appears only in message 1, after re has been read.
  if (hs->turn == 1) ok = ok && mixdh(hs);  // ee
  // EncryptAndHash(payload): the key is set by now (psk, e).
  unsigned char *c = out + C_NOISE_DHLEN;
  // h is the associated data. The ciphertext and tag (n + 16 bytes) are then hashed into h.
  ok = ok && C_noiseseal(&hs->cs, hs->h, C_NOISE_HASHLEN, payload, n, c) &&
       mixhash(hs, c, n + C_NOISE_TAG);
  if (!ok) {
    fail(hs);
    return 0;
  }
  hs->turn++;
  // For example, an empty payload gives a 48-byte message.
  return n + C_NOISE_HSOVERHEAD;
}

int C_noisehsread(C_noisehs *hs, const unsigned char *msg, size_t len, unsigned char *payload,
                  size_t cap, size_t *plen) {
  *plen = 0;
  // The roles mirror the write side. len must be 48 to 65535 bytes, and the payload (len - 48)
  // must fit in cap.
  if (hs->turn < 0 || hs->turn > 1 || (hs->turn == 0) == hs->initiator ||
      len < C_NOISE_HSOVERHEAD || len > C_NOISE_MSGMAX || len - C_NOISE_HSOVERHEAD > cap) {
    fail(hs);
    return 0;
  }
  size_t n = len - C_NOISE_HSOVERHEAD;
  bool ok = true;
  if (hs->turn == 0) ok = mixkeyandhash(hs, hs->psk, sizeof hs->psk);  // psk
  // The first 32 bytes of the message are the peer's ephemeral public key.
  memcpy(hs->re, msg, C_NOISE_DHLEN);                                    // e
  ok = ok && mixephemeral(hs, hs->re);
  if (hs->turn == 1) ok = ok && mixdh(hs);  // ee
  // DecryptAndHash: h before the ciphertext is the associated data, the
  // ciphertext then goes into h (kept aside first: payload may be msg).
  const unsigned char *c = msg + C_NOISE_DHLEN;
  // The next h is computed before opening, because the payload may overwrite msg in place.
  unsigned char hnext[C_NOISE_HASHLEN];
  ok = ok && sha256(hs->h, C_NOISE_HASHLEN, c, n + C_NOISE_TAG, hnext) &&
       C_noiseopen(&hs->cs, hs->h, C_NOISE_HASHLEN, c, n + C_NOISE_TAG, payload);
  if (!ok) {
    fail(hs);
    return 0;
  }
  // h advances only after the tag has verified.
  memcpy(hs->h, hnext, C_NOISE_HASHLEN);
  hs->turn++;
  *plen = n;
  return 1;
}

int C_noisehssplit(C_noisehs *hs, C_noisecs *send, C_noisecs *recv) {
  // A split is allowed only after both messages have been handled (turn 2).
  if (hs->turn != 2) {
    C_noisehswipe(hs);
    return 0;
  }
  unsigned char k1[C_NOISE_HASHLEN], k2[C_NOISE_HASHLEN];
  // HKDF(ck, empty input) yields the two transport keys.
  bool ok = hkdf(hs->ck, nullptr, 0, k1, k2, nullptr);
  C_noisesuite suite = hs->suite;
  // ks and kr point to local copies, so the wipe below does not touch them.
  const unsigned char *ks = hs->initiator ? k1 : k2, *kr = hs->initiator ? k2 : k1;
  C_noisehswipe(hs);
  ok = ok && C_noisecskey(send, suite, ks) && C_noisecskey(recv, suite, kr);
  OPENSSL_cleanse(k1, sizeof k1);
  OPENSSL_cleanse(k2, sizeof k2);
  if (!ok) {
    // If either keying fails, neither direction keeps a key.
    C_noisecswipe(send);
    C_noisecswipe(recv);
  }
  return ok ? 1 : 0;
}

void C_noisehswipe(C_noisehs *hs) {
  C_noisecswipe(&hs->cs);
  EVP_PKEY_free(hs->e);
  hs->e = nullptr;
  OPENSSL_cleanse(hs->h, sizeof hs->h);
  OPENSSL_cleanse(hs->ck, sizeof hs->ck);
  OPENSSL_cleanse(hs->psk, sizeof hs->psk);
  OPENSSL_cleanse(hs->epub, sizeof hs->epub);
  OPENSSL_cleanse(hs->re, sizeof hs->re);
  // turn -1 makes later handshake calls fail until the handshake is started again.
  hs->turn = -1;
}

int C_noisepsk(const char *key16, unsigned char psk[32]) {
  // The info string is passed without its terminating 0 byte (sizeof - 1).
  static const char info[] = "tarnel authenticated channel v1 psk";
  EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX *kctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char *>(key16), 16),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char *>(info),
                                        sizeof info - 1),
      OSSL_PARAM_construct_end()};
  // No salt given: HKDF then uses HASHLEN zero bytes, as RFC 5869 defines
  // for an empty salt.
  bool ok = kctx && EVP_KDF_derive(kctx, psk, 32, params) == 1;
  EVP_KDF_CTX_free(kctx);
  EVP_KDF_free(kdf);
  // On failure the output is zeroed rather than left partly written.
  if (!ok) OPENSSL_cleanse(psk, 32);
  return ok ? 1 : 0;
}

int C_noisekeygen(unsigned char priv[C_NOISE_DHLEN]) {
  // Draws from OpenSSL's private random generator.
  return RAND_priv_bytes(priv, C_NOISE_DHLEN) == 1 ? 1 : 0;
}

int C_noisepubkey(const unsigned char priv[C_NOISE_DHLEN], unsigned char pub[C_NOISE_DHLEN]) {
  EVP_PKEY *k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, C_NOISE_DHLEN);
  size_t len = C_NOISE_DHLEN;
  // The public key is accepted only if EVP produced exactly 32 bytes.
  bool ok = k && EVP_PKEY_get_raw_public_key(k, pub, &len) == 1 && len == C_NOISE_DHLEN;
  EVP_PKEY_free(k);
  return ok ? 1 : 0;
}

// A full handshake between two local states for each suite, then a one-byte record is sealed and
// opened.
void C_noisewarm(void) {
  static const unsigned char psk[32] = {0};
  static const C_noisesuite suites[] = {C_NOISE_AESGCM, C_NOISE_CHACHAPOLY};
  for (C_noisesuite suite : suites) {
    C_noisehs a{}, b{};
    C_noisecs send{}, recv{}, peersend{}, peerrecv{};
    // msg holds exactly 48 bytes because both payloads are empty. rec holds one byte plus its tag,
    // sealed and opened in place.
    unsigned char msg[C_NOISE_HSOVERHEAD], payload[1], rec[1 + C_NOISE_TAG] = {0};
    size_t plen = 0, n = 0;
    // The chain stops at the first failure. The wipes below run either way and are harmless on
    // zeroed states.
    if (C_noisehsinit(&a, suite, true, psk, nullptr, 0, nullptr) &&
        C_noisehsinit(&b, suite, false, psk, nullptr, 0, nullptr) &&
        (n = C_noisehswrite(&a, nullptr, 0, msg, sizeof msg)) &&
        C_noisehsread(&b, msg, n, payload, sizeof payload, &plen) &&
        (n = C_noisehswrite(&b, nullptr, 0, msg, sizeof msg)) &&
        C_noisehsread(&a, msg, n, payload, sizeof payload, &plen) &&
        C_noisehssplit(&a, &send, &recv) && C_noisehssplit(&b, &peersend, &peerrecv) &&
        C_noiseseal(&send, nullptr, 0, rec, 1, rec))
      C_noiseopen(&peerrecv, nullptr, 0, rec, sizeof rec, rec);
    C_noisehswipe(&a);
    C_noisehswipe(&b);
    C_noisecswipe(&send);
    C_noisecswipe(&recv);
    C_noisecswipe(&peersend);
    C_noisecswipe(&peerrecv);
  }
  unsigned char psk2[32];
  // Runs the HKDF lookup once. The result is discarded and wiped.
  C_noisepsk("warm-up, no key.", psk2);
  OPENSSL_cleanse(psk2, sizeof psk2);
}
