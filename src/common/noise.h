// SPDX-License-Identifier: BSD-2-Clause
// The Noise handshake and cipher states of the authenticated channel:
// Noise_NNpsk0_25519_AESGCM_SHA256 and Noise_NNpsk0_25519_ChaChaPoly_SHA256
// (pattern `-> psk, e` / `<- e, ee`), over OpenSSL's EVP interface only
// (X25519, AES-256-GCM, ChaCha20-Poly1305, SHA-256, HMAC, HKDF).
//
// radidez is the initiator (it writes message 1), tarnel the responder.
// Secrets are compared in constant time and wiped when done with; an
// all-zero X25519 result is refused; a cipher state never uses the counter
// value 2^64 - 1, which the Noise rekey reserves.
#ifndef TARNEL_NOISE_H
#define TARNEL_NOISE_H

#include <cstddef>
#include <cstdint>

#include <openssl/evp.h>

enum C_noisesuite { C_NOISE_AESGCM = 1, C_NOISE_CHACHAPOLY = 2 };

// Sizes of the primitives: X25519 keys and results, SHA-256 hashes and
// chaining keys, AEAD keys and tags.
constexpr size_t C_NOISE_DHLEN = 32;
constexpr size_t C_NOISE_HASHLEN = 32;
constexpr size_t C_NOISE_KEYLEN = 32;
constexpr size_t C_NOISE_TAG = 16;
// A handshake message of this pattern: the sender's ephemeral public key,
// the payload, the tag.
constexpr size_t C_NOISE_HSOVERHEAD = C_NOISE_DHLEN + C_NOISE_TAG;
// The largest Noise message, tag included.
constexpr size_t C_NOISE_MSGMAX = 65535;

// One direction's cipher state: the key, the counter of the next message,
// the suite, and an EVP context that holds the key schedule, so that a
// message only sets the nonce. A zero-initialised state (C_noisecs cs{})
// has no key; the handshake's C_noisehssplit fills one in.
struct C_noisecs {
  unsigned char k[C_NOISE_KEYLEN];
  uint64_t n;
  C_noisesuite suite;
  EVP_CIPHER_CTX *ctx;  // keyed with k; null: no key
};

// Keys `cs` with k[0..32) for `suite`, counter 0 (a key held before is
// wiped first). 1 ok, 0 failure (the state then has no key).
int C_noisecskey(C_noisecs *cs, C_noisesuite suite, const unsigned char k[C_NOISE_KEYLEN]);
// Encrypts in[0..n) with the key, nonce n and the associated data ad[0..adlen)
// into out: the ciphertext (n bytes) then the 16-byte tag. The counter then
// advances. in and out may be the same buffer (or not overlap at all).
// 1 sealed, 0 failure (no key, the counter at 2^64 - 1, n larger than a
// Noise message allows, an EVP failure), with the counter unchanged.
int C_noiseseal(C_noisecs *cs, const unsigned char *ad, size_t adlen, const unsigned char *in,
                size_t n, unsigned char *out);
// Decrypts and verifies in[0..n) (ciphertext then tag, n >= 16) into out
// (n - 16 bytes); in and out may be the same buffer. 1 opened: the counter
// advances. 0 failure (a tag that does not verify, n < 16, no key, the
// counter at 2^64 - 1): the counter is unchanged and out[0..n-16) is wiped,
// so no unverified byte is left to deliver.
int C_noiseopen(C_noisecs *cs, const unsigned char *ad, size_t adlen, const unsigned char *in,
                size_t n, unsigned char *out);
// Noise's Rekey(): k = the first 32 bytes of ENCRYPT(k, 2^64 - 1, empty ad,
// 32 zero bytes). The counter is left as it is. Nothing on a state without
// a key; a failure inside EVP leaves the state without a key (every later
// seal/open fails).
void C_noiserekey(C_noisecs *cs);
// Wipes the key and frees the context; the state then has no key. Safe on
// a zeroed or already wiped state.
void C_noisecswipe(C_noisecs *cs);

// A handshake in progress: the symmetric state (h, ck, and the cipher
// state k/n of the handshake), the PSK, this side's ephemeral key pair, the
// peer's ephemeral public key, the role and whose message comes next.
// Zero-initialise it (C_noisehs hs{}) before C_noisehsinit, and wipe a used
// one (C_noisehswipe) before starting it again.
struct C_noisehs {
  C_noisesuite suite;
  bool initiator;
  int turn;  // the next message: 0 or 1; 2 all done; -1 failed or wiped
  unsigned char h[C_NOISE_HASHLEN];
  unsigned char ck[C_NOISE_HASHLEN];
  C_noisecs cs;  // the handshake's cipher state (no key until the first MixKey)
  unsigned char psk[32];
  EVP_PKEY *e;  // this side's ephemeral key, made or given at the start
  unsigned char epub[C_NOISE_DHLEN];
  unsigned char re[C_NOISE_DHLEN];  // the peer's ephemeral public key, once read
};

// Starts a handshake of `suite`; the initiator writes the first message.
// `prologue[0..plen)` is mixed into the hash (both sides must give the same
// bytes, else the first tag fails). `eph`: the 32-byte X25519 private key to
// use as e, or null for a fresh one. 1 ok; 0 failure (an unknown suite, an
// EVP failure), with the state wiped.
int C_noisehsinit(C_noisehs *hs, C_noisesuite suite, bool initiator, const unsigned char psk[32],
                  const unsigned char *prologue, size_t plen, const unsigned char *eph);
// The same, with the ephemeral key pair of the handshake `like` (started,
// not wiped): one key offered in several suites costs one scalar
// multiplication, not one a suite.
int C_noisehsshare(C_noisehs *hs, C_noisesuite suite, bool initiator, const unsigned char psk[32],
                   const unsigned char *prologue, size_t plen, const C_noisehs *like);
// Writes this side's next handshake message, carrying payload[0..n), into
// out[0..cap). Returns its length (32 + n + 16), or 0 on failure (not this
// side's turn, cap too small, a DH result of zeros, an EVP failure); a
// failure ends the handshake (every later call fails).
size_t C_noisehswrite(C_noisehs *hs, const unsigned char *payload, size_t n, unsigned char *out,
                      size_t cap);
// Reads the peer's next handshake message msg[0..len) and writes its payload
// (len - 48 bytes) to payload[0..cap), setting *plen. 1 ok; 0 failure (not
// the peer's turn, shorter than 48 bytes, payload larger than cap, a tag
// that does not verify, a low-order public key whose DH result is all
// zeros); a failure ends the handshake and wipes the payload buffer's used
// part.
int C_noisehsread(C_noisehs *hs, const unsigned char *msg, size_t len, unsigned char *payload,
                  size_t cap, size_t *plen);
// After the last message: this side's transport cipher states, `send` for
// the messages it writes and `recv` for those it reads (Noise's Split(): the
// initiator sends with k1, the responder with k2), each with counter 0.
// The handshake is wiped either way. 1 ok; 0 when the handshake is not
// complete or failed.
int C_noisehssplit(C_noisehs *hs, C_noisecs *send, C_noisecs *recv);
// Wipes every secret of the handshake and frees its keys. Safe on a zeroed,
// failed or already wiped handshake.
void C_noisehswipe(C_noisehs *hs);
// The 32-byte PSK of the handshake from the 16-byte key of the key file:
// HKDF-SHA256 with the key as input, an empty salt and the info
// "tarnel authenticated channel v1 psk". 1 ok, 0 on an EVP failure (psk
// then all zeros, which no peer derives from a real key).
int C_noisepsk(const char *key16, unsigned char psk[32]);
// A fresh X25519 private key, for one ephemeral key shared by the offered
// suites. 1 ok, 0 when the random generator fails.
int C_noisekeygen(unsigned char priv[C_NOISE_DHLEN]);
// The X25519 public key of a private key. 1 ok, 0 on failure.
int C_noisepubkey(const unsigned char priv[C_NOISE_DHLEN], unsigned char pub[C_NOISE_DHLEN]);
// Runs one throwaway handshake of each suite and a record's seal, so that
// OpenSSL's lookups of the algorithms (about 1.5 ms the first time in a
// process) are done once by a listener before it forks, not again in every
// child. Optional; uses no secret of the program's.
void C_noisewarm(void);

#endif
