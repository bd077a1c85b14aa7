// SPDX-License-Identifier: BSD-2-Clause
// C_block: the length-counted buffer in which data moves.
#include "block.h"

#include <cstdlib>

int C_initblock(C_block *block) {
  block->length = 0;
  block->data = nullptr;
  return 1;
}

unsigned long C_newblock(C_block *block, unsigned long size) {
  // Frees the old buffer so a block refilled without clearing does not leak.
  if (block->data) free(block->data);
  // The length is zeroed before the allocation, so a failed malloc leaves the block empty: length
  // 0 and data null.
  block->length = 0;
  block->data = static_cast<char *>(malloc(size));
  if (!block->data) return 0;
  block->length = static_cast<uint16_t>(size);
  return size;
}

int C_clearblock(C_block *block) {
  // Clearing an empty block does nothing, so this may be called twice.
  if (block->data) {
    free(block->data);
    block->data = nullptr;
  }
  block->length = 0;
  return 1;
}
