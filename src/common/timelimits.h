// SPDX-License-Identifier: BSD-2-Clause
// The time limits of a link. Each starts at the value the programs are
// documented with; a test shortens them through the environment, so that it
// need not wait out a 10-second handshake or two minutes of keepalive:
//   TARNEL_HANDSHAKE_SECONDS  opening and handshake of a new link   (10)
//   TARNEL_CONNECT_SECONDS    connect to the server or the target   (10)
//   TARNEL_LINGER_SECONDS     a finished link's socket whose peer
//                             acknowledges nothing                  (60)
//   TARNEL_KEEPALIVE          idle,interval,count of TCP keepalive  (60,10,6)
//   TARNEL_STALL_SECONDS      radidez: a link whose data waits for a
//                             side that takes none of it            (300)
//   TARNEL_HALFCLOSED_SECONDS tarnel after its end-of-link marker: a
//                             server that moves no byte and does not
//                             end the link                          (30)
#ifndef TARNEL_TIMELIMITS_H
#define TARNEL_TIMELIMITS_H

struct C_limits {
  unsigned int handshake_s = 10;
  unsigned int connect_s = 10;
  unsigned int linger_s = 60;
  unsigned int halfclosed_s = 30;
  int keepidle_s = 60, keepintvl_s = 10, keepcnt = 6;
  unsigned int stall_s = 300;  // radidez's -T; 0: off
};
extern C_limits C_limit;

// Reads the TARNEL_* variables above into C_limit, once at start-up, before
// any link. A variable that is set but not a whole number from 1 to 3600
// (for the keepalive count: 1 to 127) is ignored with one warning, and its
// limit keeps its value.
void C_readlimits(void);

#endif
