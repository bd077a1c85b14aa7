// SPDX-License-Identifier: BSD-2-Clause
// The encrypted channel: its opening, frames and string messages.
//
// Each direction is one continuous Blowfish CFB64 stream: the sender's
// eivec/ennum advance over every byte it sends, the receiver's divec/dnum
// over every byte it receives, across frame boundaries.
#include "channel.h"
#include "log.h"
#include "sockio.h"
#include "settings.h"

#include <atomic>
#include <openssl/crypto.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace {
void bf_setkey(BF_KEY *sched, const char *key) {
  C_bfkey(sched, reinterpret_cast<const unsigned char *>(key));
}
void bf_cfb(void *buf, long len, const BF_KEY *sched, unsigned char *ivec, int *num, bool enc) {
  auto *p = static_cast<unsigned char *>(buf);
  if (enc)
    C_cfb64_encrypt(p, p, static_cast<size_t>(len), sched, ivec, num);
  else
    C_cfb64_decrypt(p, p, static_cast<size_t>(len), sched, ivec, num);
}
constexpr bool ENCRYPT = true;
constexpr bool DECRYPT = false;
}  // namespace

int C_devjunk(const char *path, unsigned char out[8]) {
  // A plain read of 8 bytes: stdio would pull a whole buffer from the device.
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t got;
  do {
    got = read(fd, out, 8);
  } while (got < 0 && errno == EINTR);
  close(fd);
  return got == 8;
}

int C_kerneljunk(unsigned char out[8]) {
  ssize_t got;
  do {
    got = getrandom(out, 8, 0);
  } while (got < 0 && errno == EINTR);
  return got == 8;
}

void C_timejunk(unsigned char out[8]) {
  // The seed mixes the time in nanoseconds, the process id and a count of
  // this process's calls, so that links opened in the same second, in one
  // process or in sibling processes, never share a keystream.
  static unsigned long calls = 0;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t x = static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
  x ^= static_cast<uint64_t>(getpid()) << 40;
  x += ++calls * 0x9e3779b97f4a7c15ULL;
  // splitmix64's finaliser spreads every input bit over the 32 seed bits.
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  x ^= x >> 31;
  srandom(static_cast<unsigned int>(x ^ (x >> 32)));
  for (int i = 0; i < 8; i++)
    out[i] = static_cast<unsigned char>(static_cast<int>(255.0 * random() / 2147483647.0));
}

void C_getjunk(unsigned char out[8]) {
  if (C_devjunk("/dev/urandom", out)) return;
  if (C_kerneljunk(out)) return;
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    pWarn("No random source (/dev/urandom or getrandom); the channel's random bytes "
          "come from the clock.");
  }
  C_timejunk(out);
}

namespace {
// The schedule of the last key set up. Building one costs as much as
// encrypting about 4 KiB; a listener prepares it once (C_prepkey) and every
// serving child inherits it. One per thread, so that channels opened in
// several threads (the tests' peers) never share it half-written.
thread_local char cached_key[KEY_LENGTH];
thread_local BF_KEY cached_sched;
thread_local bool cached = false;
}  // namespace

void C_prepkey(const char *key) {
  bf_setkey(&cached_sched, key);
  memcpy(cached_key, key, KEY_LENGTH);
  cached = true;
}

void C_forgetkey(void) {
  OPENSSL_cleanse(cached_key, sizeof cached_key);
  OPENSSL_cleanse(&cached_sched, sizeof cached_sched);
  cached = false;
}

static void keyschedule(BF_KEY *sched, const char *key) {
  if (!cached || memcmp(cached_key, key, KEY_LENGTH) != 0) C_prepkey(key);
  memcpy(sched, &cached_sched, sizeof *sched);
}

int crsock(C_cryptosocket *cs, const char *key, int sockin) {
  keyschedule(&cs->sched, key);
  pDebug("crsock(): start");
  cs->ennum = 0;
  memset(cs->eivec, 0, sizeof cs->eivec);
  cs->dnum = 0;
  memset(cs->divec, 0, sizeof cs->divec);
  cs->sock = sockin;

  pDebug("crsock(): reading random junk.");
  unsigned char junk[8], cypherjunk[8];
  C_getjunk(junk);
  memcpy(cypherjunk, junk, 8);
  bf_cfb(cypherjunk, 8, &cs->sched, cs->eivec, &cs->ennum, ENCRYPT);

  pDebug("crsock(): sending cypherjunk to remote.");
  if (!nwrite(cs->sock, cypherjunk, 8)) {
    pError("crsock(): Couldn't write random junk to port.");
    return 0;
  }
  memcpy(cs->eivec, junk, 8);
  cs->ennum = 0;

  if (!nread(cs->sock, junk, 8)) {
    pError("crsock(): Couldn't read random cypher junk from port.");
    return 0;
  }
  bf_cfb(junk, 8, &cs->sched, cs->divec, &cs->dnum, DECRYPT);
  memcpy(cs->divec, junk, 8);
  cs->dnum = 0;
  return 1;
}

int crblocksend(C_cryptosocket *cs, const C_block *block) {
  unsigned int len = block->length;
  auto *buf = static_cast<unsigned char *>(malloc(len + 2));
  if (!buf) {
    pError("crblocksend(): Couldn't allocate buffer to send data.");
    return 2;
  }
  buf[0] = static_cast<unsigned char>(len >> 8);
  buf[1] = static_cast<unsigned char>(len & 0xff);
  if (len) memcpy(buf + 2, block->data, len);
  bf_cfb(buf, len + 2, &cs->sched, cs->eivec, &cs->ennum, ENCRYPT);
  int result = 0;
  if (!nwrite(cs->sock, buf, len + 2)) {
    pError("crblocksend(): Error writing to socket.");
    result = 2;
  }
  free(buf);
  return result;
}

int crblockget(C_cryptosocket *cs, C_block *block) {
  if (block->data || block->length) {
    pError("crblockget(): block not empty");
    return 2;
  }
  unsigned char head[2];
  if (!nread(cs->sock, head, 2)) {
    pError("crblockget(): Error reading from socket.");
    return 2;
  }
  bf_cfb(head, 2, &cs->sched, cs->divec, &cs->dnum, DECRYPT);
  unsigned long len = static_cast<unsigned long>(head[0]) * 256 + head[1];
  if (len == 0) return 1;
  if (!C_newblock(block, len)) {
    pError("crblockget(): Couldn't allocate memory.");
    return 2;
  }
  if (!nread(cs->sock, block->data, static_cast<unsigned int>(len))) {
    pError("crblockget(): Error reading from socket.");
    C_clearblock(block);
    return 2;
  }
  bf_cfb(block->data, static_cast<long>(len), &cs->sched, cs->divec, &cs->dnum, DECRYPT);
  return 0;
}

int crstrsend(C_cryptosocket *cs, const char *outstr) {
  C_block block;
  C_initblock(&block);
  size_t n = strlen(outstr) + 1;
  if (n > 65535 || !C_newblock(&block, n)) return 2;
  memcpy(block.data, outstr, n);
  int result = crblocksend(cs, &block);
  C_clearblock(&block);
  return result;
}

char *C_blockstr(const C_block *block) {
  size_t n = block->length;
  // A payload without its terminator is never read past its end: the copy
  // gets one byte more, holding the 0.
  size_t extra = block->data[n - 1] != 0 ? 1 : 0;
  char *str = static_cast<char *>(malloc(n + extra));
  if (str) {
    memcpy(str, block->data, n);
    if (extra) str[n] = 0;
  }
  return str;
}

char *crstrget(C_cryptosocket *cs) {
  int got;
  return C_strget(cs, &got);
}

char *C_strget(C_cryptosocket *cs, int *got) {
  C_block block;
  C_initblock(&block);
  *got = crblockget(cs, &block);
  if (*got != 0) return nullptr;
  char *str = C_blockstr(&block);
  C_clearblock(&block);
  return str;
}
