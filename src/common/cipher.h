// SPDX-License-Identifier: BSD-2-Clause
// Blowfish in 64-bit cipher feedback mode (CFB64), the cipher of the
// channel. The key schedule comes from OpenSSL (BF_KEY, BF_set_key); the
// stream functions here produce exactly the bytes, vector and position that
// OpenSSL's BF_cfb64_encrypt produces, for any way a stream is cut into
// calls.
#ifndef TARNEL_CIPHER_H
#define TARNEL_CIPHER_H

#include <cstddef>

// OpenSSL 3 marks the low-level Blowfish interface deprecated; the wire
// protocol is defined by it, so the warning is silenced for this include.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/blowfish.h>
#pragma GCC diagnostic pop

// Builds the key schedule of a 16-byte key into `sched`.
void C_bfkey(BF_KEY *sched, const unsigned char key[16]);

// Encrypts `len` bytes from `in` to `out` (which may be the same buffer,
// or not overlap at all), continuing the stream held in `ivec` (8 bytes)
// and `*num` (0..7, the position within the current block; 0 for a new
// stream). Both are updated as BF_cfb64_encrypt updates them, so a stream
// may be cut into calls anywhere, including calls of length 0, and mixed
// with calls of BF_cfb64_encrypt on the same state. Nothing outside
// out[0, len) and ivec is written.
void C_cfb64_encrypt(const unsigned char *in, unsigned char *out, size_t len,
                     const BF_KEY *sched, unsigned char ivec[8], int *num);
// The same for decryption: `in` is ciphertext, and the ciphertext is what
// feeds the stream (ivec), as in BF_cfb64_encrypt with BF_DECRYPT.
void C_cfb64_decrypt(const unsigned char *in, unsigned char *out, size_t len,
                     const BF_KEY *sched, unsigned char ivec[8], int *num);

#endif
