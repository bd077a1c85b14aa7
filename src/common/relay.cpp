// SPDX-License-Identifier: BSD-2-Clause
// The relay loop between the local socket and the encrypted channel, and the
// closing of a served link.
//
// Both sockets are non-blocking while the relay runs. Each direction has a
// bounded buffer: local bytes are read in large chunks, cut into frames of
// at most 1024 payload bytes and encrypted into `up`; bytes from the remote
// are read in large chunks into `down` and decrypted at once (the stream
// does not care where frames begin), and the payloads of the whole frames
// there are written to the local side together. A direction whose buffer is
// full stops reading its source until its destination takes some, so a
// peer that stops reading holds at most the two buffers, and the other
// direction keeps flowing. Nothing is held back once it is whole: every
// write goes out as soon as there is something to write.
#include "relay.h"
#include "frames.h"
#include "log.h"
#include "sockio.h"
#include "settings.h"
#include "timelimits.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

int lsock = 0;
int rsock = 0;

namespace {

constexpr size_t READ_CHUNK = 64 * 1024;  // plain bytes taken from the local side at once
// Local input is read only while a whole frame and the marker still fit.
constexpr size_t UP_MIN_ROOM = C_FRAME_SEND_MAX + 2 * C_FRAME_HEAD;
constexpr int MAX_IOV = 64;
constexpr short READY_IN = POLLIN | POLLHUP | POLLERR;
constexpr short READY_OUT = POLLOUT | POLLHUP | POLLERR;

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Each direction's buffer exists only while it holds data: an idle link
// holds none. A thread keeps a couple of released ones for the next one
// needed, so that a busy link does not get and give back its memory at
// every read.
constexpr int SPARES = 2;
struct Spares {
  unsigned char *buf[SPARES];
  int n;
};
thread_local Spares spare_up, spare_down;

unsigned char *take(Spares *s, size_t size) {
  if (s->n) return s->buf[--s->n];
  return static_cast<unsigned char *>(malloc(size));
}

void give(Spares *s, unsigned char *p) {
  if (!p) return;
  if (s->n < SPARES)
    s->buf[s->n++] = p;
  else
    free(p);
}

// Makes sure a buffer is there before data goes into it. False (logged)
// when there is no memory for it.
bool need(unsigned char **buf, Spares *s, size_t size) {
  if (!*buf) *buf = take(s, size);
  if (!*buf) pError("crforward(): Couldn't allocate the relay's buffers.");
  return *buf != nullptr;
}

// Lets go of the buffers that hold nothing.
void release_idle(C_relay *r) {
  if (r->up && r->uphead == r->uptail) {
    give(&spare_up, r->up);
    r->up = nullptr;
    r->uphead = r->uptail = 0;
  }
  if (r->down && r->dhead == r->dtail) {
    give(&spare_down, r->down);
    r->down = nullptr;
    r->dhead = r->dtail = 0;
  }
}

// The closing message of each end.
void say_end(C_relayend why) {
  switch (why) {
    case C_RELAY_REMOTE_MARKER: pMessage("Link terminated by remote host."); break;
    case C_RELAY_REMOTE_READ: pError("crlink(): Error reading from remote host."); break;
    case C_RELAY_LOCAL_WRITE: pError("crlink(): Error writing to targethost."); break;
    case C_RELAY_LOCAL_READ: pError("Error reading from local socket."); break;
    case C_RELAY_REMOTE_WRITE: pError("Error writing to remote host."); break;
    case C_RELAY_LOCAL_EOF:  // its messages came as it happened
    case C_RELAY_HALF_DONE:  // the half-closed tail ends without a word
    case C_RELAY_RUNNING: break;
  }
}

// Ends the link. A failure of either side, or an end that comes after one,
// makes it an abort: what came before the fault is still delivered (the
// flush), then the sockets are reset.
void finish(C_relay *r, C_relayend why) {
  if (r->end) return;
  r->end = why;
  say_end(why);
  if (why == C_RELAY_REMOTE_READ || why == C_RELAY_REMOTE_WRITE) r->rfail = true;
  if (why == C_RELAY_LOCAL_READ || why == C_RELAY_LOCAL_WRITE) r->lfail = true;
  if (r->lfail || r->rfail) {
    r->aborted = true;
    r->flushing = true;
    r->moved = C_nowms();
  }
}

// Bytes went out: while a side has failed, the other side's progress keeps
// the link going.
void went_out(C_relay *r) {
  if (r->lfail || r->rfail) r->moved = C_nowms();
}

// Still moving data: running, or delivering what came before an abort.
bool live(const C_relay *r) { return !r->end || r->flushing; }

size_t upfree(const C_relay *r) { return C_RELAY_UPCAP - (r->uptail - r->uphead); }

// Whole frames with a payload wait at the front of `down`.
bool down_ready(const C_relay *r) {
  if (r->dleft) return true;
  if (!r->down) return false;
  size_t len;
  return C_framepeek(r->down + r->dhead, r->dtail - r->dhead, &len) == C_FRAME_DATA;
}

// Writes as much of `up` as the remote takes.
void flush_up(C_relay *r) {
  while (live(r) && !r->rfail && !r->rblocked && r->uphead < r->uptail) {
    ssize_t n = send(r->cs->sock, r->up + r->uphead, r->uptail - r->uphead, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = write(r->cs->sock, r->up + r->uphead, r->uptail - r->uphead);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && would_block(errno)) {
      r->rblocked = true;
      break;
    }
    if (n <= 0) {
      r->rfail = true;
      if (r->end) return;  // delivering after an abort: the end is told already
      pError("nwrite(): Error writing to socket.");
      pError("crblocksend(): Error writing to socket.");
      if (r->ldone && !r->saiddone) {
        // The marker could not be sent: the end goes on as after a sent one.
        r->saiddone = true;
        if (!r->rhalf) pMessage("Link terminated.  All done.");
        finish(r, r->rhalf ? C_RELAY_HALF_DONE : C_RELAY_LOCAL_EOF);
      } else {
        finish(r, C_RELAY_REMOTE_WRITE);
      }
      return;
    }
    went_out(r);
    r->uphead += static_cast<size_t>(n);
    if (r->uphead < r->uptail) r->rblocked = true;  // taken in part: the socket is full
  }
  if (r->uphead == r->uptail) r->uphead = r->uptail = 0;
}

// Writes the payloads of the whole frames in `down` to the local side, in
// one gathering write as far as it takes them.
void flush_down(C_relay *r) {
  while (live(r) && !r->lfail && !r->lblocked && !r->lgone && down_ready(r)) {
    struct iovec iov[MAX_IOV];
    size_t start[MAX_IOV];  // where each frame's payload starts
    int count = 0;
    size_t pos = r->dhead;
    if (r->dleft) {
      iov[0].iov_base = r->down + pos;
      iov[0].iov_len = r->dleft;
      start[0] = pos;
      pos += r->dleft;
      count = 1;
    }
    size_t len;
    while (count < MAX_IOV &&
           C_framepeek(r->down + pos, r->dtail - pos, &len) == C_FRAME_DATA) {
      start[count] = pos + C_FRAME_HEAD;
      iov[count].iov_base = r->down + pos + C_FRAME_HEAD;
      iov[count].iov_len = len;
      pos += C_FRAME_HEAD + len;
      count++;
    }
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = sendmsg(r->lsock, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = writev(r->lsock, iov, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && would_block(errno)) {
      r->lblocked = true;
      break;
    }
    if (n <= 0) {
      r->lfail = true;
      r->moved = C_nowms();
      if (r->end) return;
      if (r->ldone && r->mode == C_RELAY_CLIENT) {
        // The application has gone after its own end: nothing is left to
        // deliver, and the link ends without a word once our marker is out.
        r->lgone = true;
        r->rin = false;
        return;
      }
      pError("nwrite(): Error writing to socket.");
      finish(r, C_RELAY_LOCAL_WRITE);
      return;
    }
    went_out(r);
    r->lwritten += static_cast<size_t>(n);
    // Consume what was written: frame by frame, the last one maybe in part.
    size_t done = static_cast<size_t>(n);
    for (int i = 0; i < count; i++) {
      size_t take = done < iov[i].iov_len ? done : iov[i].iov_len;
      r->dhead = start[i] + take;
      r->dleft = iov[i].iov_len - take;
      done -= take;
      if (r->dleft) break;
    }
    if (r->dleft) {
      r->lblocked = true;  // the socket took only part: wait until it has room
      break;
    }
  }
  if (r->dhead == r->dtail) r->dhead = r->dtail = 0;
}

void read_remote(C_relay *r) {
  if (!need(&r->down, &spare_down, C_RELAY_DOWNCAP)) {
    finish(r, C_RELAY_REMOTE_READ);
    return;
  }
  // Room at the end: what is still needed moves to the front when little
  // is left there. The buffer holds the largest frame, so a frame is
  // always read whole in the end.
  if (r->dhead && C_RELAY_DOWNCAP - r->dtail < C_RELAY_DOWNCAP / 2) {
    memmove(r->down, r->down + r->dhead, r->dtail - r->dhead);
    r->dtail -= r->dhead;
    r->dhead = 0;
  }
  size_t room = C_RELAY_DOWNCAP - r->dtail;
  if (!room) return;
  ssize_t n;
  do {
    n = read(r->cs->sock, r->down + r->dtail, room);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && would_block(errno)) return;
  if (n <= 0) {
    r->rclosed = true;
    r->rerrno = n < 0 ? errno : 0;
    r->rin = false;
    if (n < 0) r->rfail = true;  // a reset or error, not an end
    return;
  }
  if (r->rended) return;  // after the client's marker: only its close matters
  C_framedecrypt(r->cs, r->down + r->dtail, static_cast<size_t>(n));
  r->dtail += static_cast<size_t>(n);
}

// Queues our marker. Every local read leaves room for it behind what it
// added, and nothing is queued after it: the marker has left once `up` is
// empty again.
void queue_marker(C_relay *r) {
  if (!need(&r->up, &spare_up, C_RELAY_UPCAP)) {
    finish(r, C_RELAY_REMOTE_WRITE);
    return;
  }
  r->uptail += C_markerencode(r->cs, r->up + r->uptail);
  r->ldone = true;
}

void read_local(C_relay *r) {
  if (r->up && r->uphead && C_RELAY_UPCAP - r->uptail < C_RELAY_UPCAP / 2) {
    memmove(r->up, r->up + r->uphead, r->uptail - r->uphead);
    r->uptail -= r->uphead;
    r->uphead = 0;
  }
  // Keep room for the marker behind whatever is read now.
  size_t want = C_framefit(C_RELAY_UPCAP - r->uptail - C_FRAME_HEAD);
  if (want > READ_CHUNK) want = READ_CHUNK;
  if (!want) return;
  unsigned char chunk[READ_CHUNK];
  ssize_t n;
  do {
    n = read(r->lsock, chunk, want);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && would_block(errno)) return;
  if (n <= 0 && r->end) {
    // Delivering after an abort: the failed side's last bytes are in.
    r->lclosed = true;
    return;
  }
  if (n < 0) {
    r->lclosed = true;
    finish(r, C_RELAY_LOCAL_READ);
    return;
  }
  if (n == 0) {
    r->lclosed = true;
    if (r->rhalf) {
      // radidez after the client's marker: the target has answered in full.
      queue_marker(r);
    } else {
      pMessage("Local port closed, terminating connection.");
      queue_marker(r);
      // radidez: the link ends as soon as the marker is out; what the
      // client still sends is neither read nor passed to the target.
      if (r->mode == C_RELAY_SERVER) {
        r->rin = false;
        r->lgone = true;
      }
    }
    return;
  }
  if (!need(&r->up, &spare_up, C_RELAY_UPCAP)) {
    finish(r, C_RELAY_LOCAL_READ);
    return;
  }
  r->lread += static_cast<size_t>(n);
  r->uptail += C_frameencode(r->cs, chunk, static_cast<size_t>(n), r->up + r->uptail);
}

// Acts on the ends that are due: our marker having left, and the remote's
// marker or close once every frame before it has been delivered.
void settle(C_relay *r) {
  if (r->end) return;
  bool server = r->mode == C_RELAY_SERVER;
  if (r->ldone && !r->saiddone && r->uphead == r->uptail) {
    r->saiddone = true;
    if (!r->rhalf) pMessage("Link terminated.  All done.");
    if (server) {
      finish(r, r->rhalf ? C_RELAY_HALF_DONE : C_RELAY_LOCAL_EOF);
      return;
    }
  }
  if (!r->rended && !r->dleft) {
    size_t len;
    C_framekind kind = C_FRAME_PARTIAL;
    if (r->down) kind = C_framepeek(r->down + r->dhead, r->dtail - r->dhead, &len);
    if (kind == C_FRAME_MARKER) {
      // Whatever follows the marker is dropped.
      r->rended = true;
      r->dhead = r->dtail = 0;
      if (server && !r->ldone) {
        // The client has said all: the target hears the same, and its
        // answer is relayed until it closes.
        pMessage("Link terminated by remote host.");
        shutdown(r->lsock, SHUT_WR);
        r->rhalf = true;
      } else if (!server && !r->ldone) {
        finish(r, C_RELAY_REMOTE_MARKER);
        return;
      } else {
        r->rin = false;
      }
    } else if (kind == C_FRAME_PARTIAL && r->rclosed) {
      r->rended = true;
      // Without the marker: tarnel takes it as the server's abort (radidez,
      // once its own marker is on the way, as the client's end).
      if (!server || !r->ldone) r->rfail = true;
      if (!r->ldone) {
        pError("nread(): Error reading from socket, 0 data read from socket.");
        pError("   error: %s", strerror(r->rerrno));
        pError("crblockget(): Error reading from socket.");
        finish(r, C_RELAY_REMOTE_READ);
        return;
      }
    }
  }
  // radidez after the client's marker: the client's close ends the link.
  if (r->rhalf && r->rclosed) {
    finish(r, C_RELAY_HALF_DONE);
    return;
  }
  // tarnel after its marker: the server's end, or the application gone,
  // ends the link once the marker is out.
  if (!server && r->ldone && r->saiddone && (r->rended || r->lgone)) finish(r, C_RELAY_HALF_DONE);
}

int set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return flags;
}

}  // namespace

void C_relayinit(C_relay *r, C_cryptosocket *cs, int lsock_in, C_relaymode mode) {
  memset(r, 0, sizeof *r);
  r->cs = cs;
  r->lsock = lsock_in;
  r->mode = mode;
  // No buffer yet: each comes when data does.
  r->rin = true;
  r->lflags = set_nonblocking(lsock_in);
  r->rflags = set_nonblocking(cs->sock);
  // From here on data crosses: if the process dies, both peers get a
  // reset. An orderly end undoes this first (C_drainstart).
  C_abortclose(lsock_in);
  C_abortclose(cs->sock);
}

void C_relaywant(const C_relay *r, short *remote_events, short *local_events) {
  short re = 0, le = 0;
  if (!r->end) {
    if (r->rin && r->dtail - r->dhead < C_RELAY_DOWNCAP) re |= POLLIN;
    if (!r->rfail && r->uphead < r->uptail) re |= POLLOUT;
    if (!r->ldone && upfree(r) >= UP_MIN_ROOM) le |= POLLIN;
    if (!r->lfail && !r->lgone && down_ready(r)) le |= POLLOUT;
  } else if (r->flushing) {
    // Only the failed side's last bytes are read, toward a side still there.
    if (!r->lfail && r->rfail && !r->rclosed && !r->rended && r->dtail - r->dhead < C_RELAY_DOWNCAP)
      re |= POLLIN;
    if (!r->rfail && r->uphead < r->uptail) re |= POLLOUT;
    if (!r->rfail && r->lfail && !r->lclosed && upfree(r) >= UP_MIN_ROOM) le |= POLLIN;
    if (!r->lfail && down_ready(r)) le |= POLLOUT;
  }
  *remote_events = re;
  *local_events = le;
}

void C_relaywatch(const C_relay *r, bool *remote, bool *local) {
  *remote = !r->end && !r->rfail && !r->rhup && !r->rclosed;
  *local = !r->end && !r->lfail && !r->lhup;
}

long C_relaydue(const C_relay *r) {
  if (r->flushing || (!r->end && (r->lfail || r->rfail))) return r->moved + C_ABORT_MS;
  return -1;
}

namespace {

// A hang-up or error on a socket that nothing was reading or writing: the
// peer has gone (an error), or has finished in both directions (a hang-up
// alone). The socket is left out of the wait until the relay uses it
// again; a failed side's input is still read as far as it goes.
void note_gone(C_relay *r, short remote_revents, short local_revents) {
  short re, le;
  C_relaywant(r, &re, &le);
  constexpr short USED = POLLIN | POLLOUT;
  if (!(re & USED) && remote_revents & (POLLERR | POLLHUP)) {
    r->rhup = true;
    if (remote_revents & POLLERR && !r->rfail) {
      r->rfail = true;
      r->moved = C_nowms();
    }
  }
  if (!(le & USED) && local_revents & (POLLERR | POLLHUP)) {
    r->lhup = true;
    if (local_revents & POLLERR && !r->lfail) {
      r->lfail = true;
      r->moved = C_nowms();
      // After its own end, the application is gone: the link ends once the
      // marker is out.
      if (r->ldone && r->mode == C_RELAY_CLIENT) {
        r->lgone = true;
        r->rin = false;
      }
    }
  }
}

// A side has failed and the other has taken nothing for C_ABORT_MS: the
// link ends now, as the failed side's read would have ended it.
void give_up(C_relay *r) {
  r->stalled = true;
  if (r->ldone && !r->saiddone) {
    // Our marker never left: the end is told as after a failed send.
    r->saiddone = true;
    if (!r->rhalf) pMessage("Link terminated.  All done.");
    finish(r, r->rhalf || r->mode == C_RELAY_CLIENT ? C_RELAY_HALF_DONE : C_RELAY_LOCAL_EOF);
  } else if (r->rfail && !r->ldone && !r->rhalf) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(r->cs->sock, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || !err) err = ECONNRESET;
    pError("nread(): Error reading from socket, 0 data read from socket.");
    pError("   error: %s", strerror(err));
    pError("crblockget(): Error reading from socket.");
    finish(r, C_RELAY_REMOTE_READ);
  } else if (r->lfail && !r->ldone) {
    finish(r, C_RELAY_LOCAL_READ);
  } else {
    finish(r, C_RELAY_HALF_DONE);  // after a half-close: without a word
  }
  r->flushing = false;
}

// After an aborted end: the buffered bytes go to the side still there, and
// a failed side's input is read to its end (what it sent before the fault).
void flush_step(C_relay *r, short remote_revents, short local_revents) {
  if (!r->lfail) {
    if (remote_revents & READY_IN && r->rfail && !r->rclosed && !r->rended) read_remote(r);
    if (local_revents & READY_OUT) r->lblocked = false;
    flush_down(r);
    size_t len;
    if (!r->dleft && r->down &&
        C_framepeek(r->down + r->dhead, r->dtail - r->dhead, &len) == C_FRAME_MARKER) {
      r->rended = true;  // nothing after a marker counts
      r->dhead = r->dtail = 0;
    }
  }
  if (!r->rfail) {
    if (local_revents & READY_IN && r->lfail && !r->lclosed && upfree(r) >= UP_MIN_ROOM)
      read_local(r);
    if (remote_revents & READY_OUT) r->rblocked = false;
    flush_up(r);
  }
  bool down = !r->lfail && (down_ready(r) || (r->rfail && !r->rclosed && !r->rended));
  bool up = !r->rfail && (r->uphead < r->uptail || (r->lfail && !r->lclosed));
  if (!down && !up) {
    r->flushing = false;
  } else if (C_nowms() - r->moved >= C_ABORT_MS) {
    r->flushing = false;
    r->stalled = true;
  }
}

}  // namespace

C_relayend C_relaystep(C_relay *r, short remote_revents, short local_revents) {
  if (C_relayover(r)) return r->end;
  if (r->flushing) {
    flush_step(r, remote_revents, local_revents);
    release_idle(r);
    return r->end;
  }
  note_gone(r, remote_revents, local_revents);
  // The remote first: its frames reach the local side before the local
  // data of the same round is read.
  if (remote_revents & READY_IN && r->rin) read_remote(r);
  if (local_revents & READY_OUT) r->lblocked = false;
  flush_down(r);
  settle(r);
  if (local_revents & READY_IN && !r->ldone && !r->end && upfree(r) >= UP_MIN_ROOM) read_local(r);
  if (remote_revents & READY_OUT) r->rblocked = false;
  flush_up(r);
  settle(r);
  if (!r->end && (r->lfail || r->rfail) && C_nowms() - r->moved >= C_ABORT_MS) give_up(r);
  // An abort delivers what it can at once; the rest waits for readiness.
  if (r->flushing) flush_step(r, 0, 0);
  release_idle(r);
  return r->end;
}

void C_relayfree(C_relay *r) {
  give(&spare_up, r->up);
  give(&spare_down, r->down);
  r->up = r->down = nullptr;
  if (r->lflags >= 0) fcntl(r->lsock, F_SETFL, r->lflags);
  if (r->rflags >= 0) fcntl(r->cs->sock, F_SETFL, r->rflags);
}

int crforward(C_cryptosocket *cs, int lsock_in, C_relaymode mode) {
  pMessage("Starting select() loop");
  C_relay r;
  C_relayinit(&r, cs, lsock_in, mode);
  struct pollfd fds[2];
  while (!C_relayover(&r)) {
    bool watch_r, watch_l;
    C_relaywant(&r, &fds[0].events, &fds[1].events);
    C_relaywatch(&r, &watch_r, &watch_l);
    // A socket whose input waits for room still tells its errors.
    fds[0].fd = fds[0].events || watch_r ? cs->sock : -1;
    fds[1].fd = fds[1].events || watch_l ? lsock_in : -1;
    fds[0].revents = fds[1].revents = 0;
    long due = C_relaydue(&r), wait = -1;
    if (due >= 0) {
      wait = due - C_nowms();
      if (wait < 0) wait = 0;
    }
    int n = poll(fds, 2, static_cast<int>(wait));
    if (n < 0) {
      if (errno == EINTR) continue;
      pError("select() error: %s", strerror(errno));
      continue;
    }
    C_relaystep(&r, fds[0].revents, fds[1].revents);
  }
  C_relayfree(&r);
  if (r.aborted) {
    C_relayreset(&r);
    if (lsock == lsock_in) lsock = 0;
    if (rsock == cs->sock) rsock = 0;
  }
  return 0;
}

void C_relayreset(const C_relay *r) {
  // A socket whose peer failed has nothing left to deliver; one whose peer
  // took nothing for the whole limit would take nothing more.
  int remote = r->cs->sock, local = r->lsock;
  if (r->rfail || r->stalled) {
    C_resetclose(remote);
    remote = -1;
  }
  if (r->lfail || r->stalled) {
    C_resetclose(local);
    local = -1;
  }
  C_lingerreset(remote, local, C_ABORT_MS);
}

void closechildsocks(void) {
  // Both sockets are shut down and drained together before they close, so
  // that nothing still queued for either peer is discarded by a reset.
  C_lingerclose(rsock, lsock, static_cast<int>(C_limit.linger_s));
  rsock = 0;
  lsock = 0;
}

void resetchildsocks(void) {
  C_resetclose(rsock);
  C_resetclose(lsock);
  rsock = 0;
  lsock = 0;
}
