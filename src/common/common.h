// SPDX-License-Identifier: BSD-2-Clause
// Every header of the shared code, for the programs and tests that use most
// of it. Each concern has its own header beside its source:
//   settings.h  settings, descriptor globals, handshake texts
//   log.h       levelled log output           block.h    C_block
//   sockio.h    plain socket I/O              keyfile.h  the key file
//   cipher.h    Blowfish CFB64                channel.h  the encrypted channel
//   relay.h     the relay of one link         cline.h    the command line
//   startup.h   signals, daemon, listener
//   notify.h    readiness and stop notices to the service manager
//   timelimits.h  a link's time limits, and the test knobs that shorten them
//
// Result conventions (each function's contract repeats its own):
//   exact I/O, crsock, start-up and parsers ........ 1 success, 0 failure
//   block operations (sockget, crblock*, crstrsend)  0 done, 1 end, 2 failure
//   functions returning a descriptor ............... the descriptor, 0 failure
//   functions returning a buffer ................... caller-owned buffer, null
#ifndef TARNEL_COMMON_H
#define TARNEL_COMMON_H

#include "settings.h"
#include "log.h"
#include "block.h"
#include "sockio.h"
#include "keyfile.h"
#include "cipher.h"
#include "channel.h"
#include "relay.h"
#include "cline.h"
#include "startup.h"
#include "notify.h"
#include "timelimits.h"

#endif
