// SPDX-License-Identifier: BSD-2-Clause
// C_block: the length-counted buffer in which data moves.
#ifndef TARNEL_BLOCK_H
#define TARNEL_BLOCK_H

#include <cstdint>

// A length-counted buffer. An empty block has length 0 and data null; a
// filled block owns a malloc'd buffer of exactly `length` bytes.
struct C_block {
  uint16_t length;
  char *data;
};

// Sets the block empty without releasing anything (for fresh storage).
// Returns 1.
int C_initblock(C_block *block);
// Releases the old buffer, then gives the block a new uninitialised buffer
// of `size` bytes. Returns `size`, or 0 with the block empty when the
// allocation fails.
unsigned long C_newblock(C_block *block, unsigned long size);
// Releases the buffer if any and sets the block empty. Returns 1.
int C_clearblock(C_block *block);

#endif
