// Blowfish CFB64 over OpenSSL's key schedule.
#include "cipher.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

void C_bfkey(BF_KEY *sched, const unsigned char key[16]) { BF_set_key(sched, 16, key); }

void C_cfb64_encrypt(const unsigned char *in, unsigned char *out, size_t len,
                     const BF_KEY *sched, unsigned char ivec[8], int *num) {
  BF_cfb64_encrypt(in, out, static_cast<long>(len), sched, ivec, num, BF_ENCRYPT);
}

void C_cfb64_decrypt(const unsigned char *in, unsigned char *out, size_t len,
                     const BF_KEY *sched, unsigned char ivec[8], int *num) {
  BF_cfb64_encrypt(in, out, static_cast<long>(len), sched, ivec, num, BF_DECRYPT);
}

#pragma GCC diagnostic pop
