// SPDX-License-Identifier: BSD-2-Clause
// The key file: 16 raw key bytes at the start of a file.
#ifndef TARNEL_KEYFILE_H
#define TARNEL_KEYFILE_H

// Reads the first 16 bytes of `filename`. Returns a malloc'd buffer of the
// 16 bytes and a 0 byte, owned by the caller; null after logging the reason.
char *readkey(const char *filename);
// Why the last readkey failed, for the user: the system's error text, or
// the size of a file too short ("15 bytes long, a key needs 16"); "" after
// a success.
const char *C_keyfault(void);
// 1 when the path is a regular file that neither group nor others may
// write; -1 otherwise.
int checkfile(const char *filename);
// The permission bits of a key file that group or others may read or write
// (st_mode & 07777); 0 when they may do neither, or when the path is no
// regular file (a pipe or device handing the key over is the caller's
// choice).
int C_keyexposure(const char *filename);

#endif
