// The relay loop between the local socket and the encrypted channel, and the
// closing of a served link.
#include "relay.h"
#include "log.h"
#include "sockio.h"
#include "settings.h"

#include <cerrno>
#include <cstring>
#include <poll.h>

int lsock = 0;
int rsock = 0;

// How long a finished link waits for a peer that acknowledges nothing.
constexpr int LINGER_SECONDS = 60;

namespace {

constexpr short READABLE = POLLIN | POLLHUP | POLLERR;

// A write is marked as having more to follow (MSG_MORE, which packs the
// bytes into full segments instead of one wake-up of the peer per frame)
// only while input for the next write is already queued: the next wait
// returns at once and that write follows. The held bytes leave with the next
// write, the next acknowledgement, or the shutdown at the end of the link;
// only a peer that stops in the middle of a frame, which stalls this relay
// anyway, keeps them waiting, and then for no longer than the kernel's cork
// limit (about 200 ms).
int more_follows(int next_in) { return C_pending(next_in) > 0; }

}  // namespace

int crforward(C_cryptosocket *cs, int lsock) {
  struct pollfd fds[2];
  fds[0].fd = cs->sock;
  fds[0].events = POLLIN;
  fds[1].fd = lsock;
  fds[1].events = POLLIN;
  C_block block;
  pMessage("Starting select() loop");
  C_initblock(&block);

  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      pError("select() error: %s", strerror(errno));
    }

    // The server side first: its frame reaches the local socket before the
    // local data of the same round is read.
    if (fds[0].revents & READABLE) {
      C_initblock(&block);
      int result = crblockget(cs, &block);
      if (result == 2) {
        pError("crlink(): Error reading from remote host.");
        return 0;
      }
      if (result == 1) {
        pMessage("Link terminated by remote host.");
        return 0;
      }
      if (!C_nwritemore(lsock, block.data, block.length, more_follows(cs->sock))) {
        pError("crlink(): Error writing to targethost.");
        C_clearblock(&block);
        return 0;
      }
      C_clearblock(&block);
    }

    if (fds[1].revents & READABLE) {
      int result = sockget(lsock, &block);
      if (result == 2) {
        pError("Error reading from local socket.");
        return 0;
      }
      if (result == 1) {
        pMessage("Local port closed, terminating connection.");
        block.length = 0;
        crblocksend(cs, &block);  // the end-of-link marker
        pMessage("Link terminated.  All done.");
        return 0;
      }
      result = C_crblocksendmore(cs, &block, more_follows(lsock));
      C_clearblock(&block);
      if (result == 2) {
        pError("Error writing to remote host.");
        return 0;
      }
    }
  }
}

void closechildsocks(void) {
  // Both sockets are shut down and drained together before they close, so
  // that nothing still queued for either peer is discarded by a reset.
  C_lingerclose(rsock, lsock, LINGER_SECONDS);
  rsock = 0;
  lsock = 0;
}
