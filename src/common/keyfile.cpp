// SPDX-License-Identifier: BSD-2-Clause
// The key file: 16 raw key bytes at the start of a file.
#include "keyfile.h"
#include "log.h"
#include "settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {
char fault[128] = "";  // why the last readkey failed
}  // namespace

const char *C_keyfault(void) { return fault; }

char *readkey(const char *filename) {
  fault[0] = 0;
  char *buf = static_cast<char *>(malloc(KEY_LENGTH + 1));
  if (!buf) {
    snprintf(fault, sizeof fault, "%s", strerror(ENOMEM));
    return nullptr;
  }
  FILE *f = fopen(filename, "r");
  if (!f) {
    snprintf(fault, sizeof fault, "%s", strerror(errno));
    pError("Couldn't open keyfile, %s.\n", filename);
    free(buf);
    return nullptr;
  }
  // Unbuffered: the key goes straight into `buf`, and no copy of it is
  // left behind in a stdio buffer that is freed without being wiped.
  setvbuf(f, nullptr, _IONBF, 0);
  size_t got = fread(buf, 1, KEY_LENGTH, f);
  int err = ferror(f) ? errno : 0;
  fclose(f);
  if (got < KEY_LENGTH) {
    if (err)
      snprintf(fault, sizeof fault, "%s", strerror(err));
    else
      snprintf(fault, sizeof fault, "%zu bytes long, a key needs %zu", got, KEY_LENGTH);
    pError("Error reading key file.\n");
    free(buf);
    return nullptr;
  }
  buf[KEY_LENGTH] = 0;
  return buf;
}

int checkfile(const char *filename) {
  struct stat st;
  if (stat(filename, &st) < 0) return -1;
  if (!S_ISREG(st.st_mode)) return -1;
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return -1;
  return 1;
}

int C_keyexposure(const char *filename) {
  struct stat st;
  if (stat(filename, &st) < 0 || !S_ISREG(st.st_mode)) return 0;
  if (!(st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH))) return 0;
  return static_cast<int>(st.st_mode & 07777);
}
