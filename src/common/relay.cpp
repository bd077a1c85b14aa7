// SPDX-License-Identifier: BSD-2-Clause
// The relay loop between the local socket and the encrypted channel, and the
// closing of a served link.
//
// Both sockets are non-blocking while the relay runs. Each direction has a
// bounded buffer: local bytes are read in chunks, sealed into the channel's
// units (frames of at most 1024 payload bytes, or records) into `up`; bytes
// from the remote are read in chunks into `down` and opened as they become
// readable (the frames' stream at once, a record once whole), and the
// payloads of the whole units there are written to the local side together. A direction whose buffer is
// full stops reading its source until its destination takes some, so a
// peer that stops reading holds at most the two buffers, and the other
// direction keeps flowing. Nothing is held back once it is whole: every
// write goes out as soon as there is something to write.
#include "relay.h"
#include "authchan.h"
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

constexpr size_t READ_CHUNK = 64 * 1024;  // plain bytes taken from the local side at once, at most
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

// Whether the link's failure lines are written (C_relay::tell).
bool loud(C_relay *r) {
  if (!r->told) r->told = !r->tell || r->tell(r->tellarg) ? 1 : -1;
  return r->told > 0;
}

// The closing message of each end.
void say_end(C_relay *r, C_relayend why) {
  switch (why) {
    case C_RELAY_REMOTE_MARKER: pMessage("Link terminated by remote host."); break;
    case C_RELAY_REMOTE_READ: if (loud(r)) pError("crlink(): Error reading from remote host."); break;
    case C_RELAY_LOCAL_WRITE: if (loud(r)) pError("crlink(): Error writing to targethost."); break;
    case C_RELAY_LOCAL_READ: if (loud(r)) pError("Error reading from local socket."); break;
    case C_RELAY_REMOTE_WRITE: if (loud(r)) pError("Error writing to remote host."); break;
    case C_RELAY_HALF_IDLE:
      if (loud(r))
        pError("crlink(): Nothing moved on the link for %u seconds after the local side's end, "
               "and the server did not end it; link reset.", C_limit.halfclosed_s);
      break;
    case C_RELAY_STALL:      // told by the caller, with what it knows of the link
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
  say_end(r, why);
  if (why == C_RELAY_REMOTE_READ || why == C_RELAY_REMOTE_WRITE || why == C_RELAY_HALF_IDLE)
    r->rfail = true;
  if (why == C_RELAY_LOCAL_READ || why == C_RELAY_LOCAL_WRITE) r->lfail = true;
  if (r->lfail || r->rfail) {
    r->aborted = true;
    r->flushing = true;
    r->moved = C_nowms();
  }
}

// Bytes moved after tarnel's marker was queued: the half-closed link is not
// idle.
void half_moved(C_relay *r) {
  if (r->ldone && r->mode == C_RELAY_CLIENT) r->halfmoved = C_nowms();
}

// Bytes went out: while a side has failed, the other side's progress keeps
// the link going.
void went_out(C_relay *r) {
  if (r->lfail || r->rfail) r->moved = C_nowms();
  half_moved(r);
}

// A side has failed. From the first failure on, only the other side's
// progress keeps the link going (C_ABORT_MS without it ends the link), so
// the wait starts now.
void side_failed(C_relay *r, bool *side) {
  if (!r->lfail && !r->rfail) r->moved = C_nowms();
  *side = true;
}

// Still moving data: running, or delivering what came before an abort.
bool live(const C_relay *r) { return !r->end || r->flushing; }

size_t upfree(const C_relay *r) { return C_RELAY_UPCAP - (r->uptail - r->uphead); }

// Local input is read only while a whole unit and the ends still fit.
bool up_room(const C_relay *r) {
  return upfree(r) >= r->ops->wire(r->ops->unit) + r->ops->endroom;
}

// The opened unit at down[pos..dopen).
C_unitkind unit_at(const C_relay *r, size_t pos, size_t *off, size_t *len, size_t *size) {
  if (!r->down) {
    *off = *len = *size = 0;
    return C_UNIT_PARTIAL;
  }
  return r->ops->peek(r->down + pos, r->dopen - pos, off, len, size);
}

// Whole units with a payload wait at the front of `down`.
bool down_ready(const C_relay *r) {
  if (r->dleft) return true;
  size_t off, len, size;
  return unit_at(r, r->dhead, &off, &len, &size) == C_UNIT_DATA;
}

// Nothing is left in `down`.
void down_empty(C_relay *r) { r->dhead = r->dopen = r->dtail = 0; }

// Writes as much of `up` as the remote takes.
void flush_up(C_relay *r) {
  while (live(r) && !r->rfail && !r->rblocked && r->uphead < r->uptail) {
    ssize_t n = send(r->rsock, r->up + r->uphead, r->uptail - r->uphead, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = write(r->rsock, r->up + r->uphead, r->uptail - r->uphead);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && would_block(errno)) {
      r->rblocked = true;
      break;
    }
    if (n <= 0) {
      side_failed(r, &r->rfail);
      if (r->end) return;  // delivering after an abort: the end is told already
      if (loud(r)) {
        pError("nwrite(): Error writing to socket.");
        pError("crblocksend(): Error writing to socket.");
      }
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
    r->sent[0] += n;
    r->uphead += static_cast<size_t>(n);
    if (r->uphead < r->uptail) r->rblocked = true;  // taken in part: the socket is full
  }
  if (r->uphead == r->uptail) r->uphead = r->uptail = 0;
}

// Writes the payloads of the whole units in `down` to the local side, in
// one gathering write as far as it takes them.
void flush_down(C_relay *r) {
  while (live(r) && !r->lfail && !r->lblocked && !r->lgone && down_ready(r)) {
    struct iovec iov[MAX_IOV];
    size_t start[MAX_IOV];  // where each unit's payload starts
    size_t tail[MAX_IOV];   // the unit's bytes after its payload (a record's tag)
    int count = 0;
    size_t pos = r->dhead;
    if (r->dleft) {
      iov[0].iov_base = r->down + pos;
      iov[0].iov_len = r->dleft;
      start[0] = pos;
      tail[0] = r->dskip;
      pos += r->dleft + r->dskip;
      count = 1;
    }
    size_t off, len, size;
    while (count < MAX_IOV && unit_at(r, pos, &off, &len, &size) == C_UNIT_DATA) {
      start[count] = pos + off;
      tail[count] = size - off - len;
      iov[count].iov_base = r->down + pos + off;
      iov[count].iov_len = len;
      pos += size;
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
      side_failed(r, &r->lfail);
      if (r->end) return;
      if (r->ldone && r->mode == C_RELAY_CLIENT) {
        // The application has gone after its own end: nothing is left to
        // deliver, and the link ends without a word once our marker is out.
        r->lgone = true;
        r->rin = false;
        return;
      }
      if (loud(r)) pError("nwrite(): Error writing to socket.");
      finish(r, C_RELAY_LOCAL_WRITE);
      return;
    }
    went_out(r);
    r->lwritten += static_cast<size_t>(n);
    r->sent[1] += n;
    // Consume what was written: unit by unit, the last one maybe in part.
    size_t done = static_cast<size_t>(n);
    for (int i = 0; i < count; i++) {
      size_t take = done < iov[i].iov_len ? done : iov[i].iov_len;
      r->dhead = start[i] + take;
      r->dleft = iov[i].iov_len - take;
      r->dskip = tail[i];
      done -= take;
      if (r->dleft) break;
      r->dhead += r->dskip;  // a unit whose payload has gone is passed whole
      r->dskip = 0;
    }
    if (r->dleft) {
      r->lblocked = true;  // the socket took only part: wait until it has room
      break;
    }
  }
  if (r->dhead == r->dtail) down_empty(r);
}

// A received unit failed to open: forged, cut or out of order. Only the
// units opened before it are delivered; nothing more is read.
void forged(C_relay *r) {
  r->rended = true;
  r->rin = false;
  if (r->end) return;
  if (loud(r)) pError("crlink(): Record from remote host failed to verify; link aborted.");
  finish(r, C_RELAY_REMOTE_READ);
}

void read_remote(C_relay *r) {
  if (!need(&r->down, &spare_down, C_RELAY_DOWNCAP)) {
    finish(r, C_RELAY_REMOTE_READ);
    return;
  }
  // Room at the end: what is still needed moves to the front when little
  // is left there. The buffer holds the largest unit, so a unit is
  // always read whole in the end.
  if (r->dhead && C_RELAY_DOWNCAP - r->dtail < C_RELAY_DOWNCAP / 2) {
    memmove(r->down, r->down + r->dhead, r->dtail - r->dhead);
    r->dtail -= r->dhead;
    r->dopen -= r->dhead;
    r->dhead = 0;
  }
  size_t room = C_RELAY_DOWNCAP - r->dtail;
  if (room > r->ops->rchunk) room = r->ops->rchunk;
  if (!room) return;
  ssize_t n;
  do {
    n = read(r->rsock, r->down + r->dtail, room);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && would_block(errno)) return;
  if (n <= 0) {
    r->rclosed = true;
    r->rerrno = n < 0 ? errno : 0;
    r->rin = false;
    if (n < 0) side_failed(r, &r->rfail);  // a reset or error, not an end
    return;
  }
  if (r->rended) return;  // after the client's marker: only its close matters
  half_moved(r);
  r->dtail += static_cast<size_t>(n);
  long opened = r->ops->open(r->ch, r->down, r->dopen, r->dtail);
  if (opened < 0) {
    r->dopen = static_cast<size_t>(-1 - opened);  // the units before the forged one
    forged(r);
    return;
  }
  r->dopen = static_cast<size_t>(opened);
}

// Queues our end: the marker, or a HALF or END record. Every local read
// leaves room for the ends behind what it added, and no data is queued
// after one: an end has left once `up` is empty again.
void queue_end(C_relay *r, C_unitkind kind = C_UNIT_END) {
  if (!need(&r->up, &spare_up, C_RELAY_UPCAP)) {
    finish(r, C_RELAY_REMOTE_WRITE);
    return;
  }
  size_t n = r->ops->sealend(r->ch, kind, r->up + r->uptail);
  if (!n) {
    finish(r, C_RELAY_REMOTE_WRITE);
    return;
  }
  r->uptail += n;
  r->ldone = true;
  if (kind == C_UNIT_END && r->ops->halfclose) r->sentend = true;
  half_moved(r);
}

void read_local(C_relay *r) {
  if (r->up && r->uphead && C_RELAY_UPCAP - r->uptail < C_RELAY_UPCAP / 2) {
    memmove(r->up, r->up + r->uphead, r->uptail - r->uphead);
    r->uptail -= r->uphead;
    r->uphead = 0;
  }
  // Keep room for the ends behind whatever is read now.
  size_t want = r->ops->fit(C_RELAY_UPCAP - r->uptail - r->ops->endroom);
  if (want > r->ops->chunk) want = r->ops->chunk;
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
    // Nothing more comes this way: what is left, and the end, may fill the
    // remote's send buffer, so that the link ends rather than wait for a
    // reader that takes nothing (a drain bounds that wait).
    C_sendlowat(r->rsock, false);
    if (r->ops->halfclose) {
      // Records: HALF while the remote still sends, else END.
      if (!r->rhalf) pMessage("Local port closed, terminating connection.");
      queue_end(r, r->rhalf ? C_UNIT_END : C_UNIT_HALF);
    } else if (r->rhalf) {
      // radidez after the client's marker: the target has answered in full.
      queue_end(r);
    } else {
      pMessage("Local port closed, terminating connection.");
      queue_end(r);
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
  size_t sealed = r->ops->seal(r->ch, chunk, static_cast<size_t>(n), r->up + r->uptail);
  if (!sealed) {
    pError("Error writing to remote host.");
    finish(r, C_RELAY_LOCAL_READ);
    return;
  }
  r->uptail += sealed;
}

// The remote closed before its end: an abort, told as a failed read.
void cut_short(C_relay *r) {
  if (loud(r)) {
    pError("nread(): Error reading from socket, 0 data read from socket.");
    pError("   error: %s", strerror(r->rerrno));
    pError("crblockget(): Error reading from socket.");
  }
  finish(r, C_RELAY_REMOTE_READ);
}

// settle() of the records: the ends of each direction on their own.
// Local input ended: HALF, or END once the remote's HALF has come. The
// remote's HALF shuts the local side down for writing; its END, or our END
// having left, closes in order. A close without END is an abort.
void settle_records(C_relay *r) {
  if (r->ldone && !r->saiddone && r->uphead == r->uptail) {
    r->saiddone = true;
    if (!r->rhalf) pMessage("Link terminated.  All done.");
  }
  if (r->sentend && r->uphead == r->uptail) {
    finish(r, C_RELAY_HALF_DONE);
    return;
  }
  while (!r->rended && !r->dleft) {
    size_t off, len, size;
    C_unitkind kind = unit_at(r, r->dhead, &off, &len, &size);
    if (kind == C_UNIT_HALF) {
      r->dhead += size;
      r->rhalf = true;
      pMessage("Link terminated by remote host.");
      shutdown(r->lsock, SHUT_WR);
      // Both inputs have ended (the HALFs crossed): END closes the link.
      if (r->ldone && !r->sentend) queue_end(r, C_UNIT_END);
      continue;
    }
    if (kind == C_UNIT_END) {
      r->rended = true;
      down_empty(r);
      finish(r, r->ldone ? C_RELAY_HALF_DONE : C_RELAY_REMOTE_MARKER);
      return;
    }
    if (kind == C_UNIT_PARTIAL && r->rclosed) {
      r->rended = true;
      side_failed(r, &r->rfail);
      cut_short(r);
      return;
    }
    break;
  }
  if (r->dhead == r->dtail) down_empty(r);
}

// Acts on the ends that are due: our marker having left, and the remote's
// marker or close once every frame before it has been delivered.
void settle(C_relay *r) {
  if (r->end) return;
  if (r->ops->halfclose) {
    settle_records(r);
    return;
  }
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
    size_t off, len, size;
    C_unitkind kind = unit_at(r, r->dhead, &off, &len, &size);
    if (kind == C_UNIT_END) {
      // Whatever follows the marker is dropped.
      r->rended = true;
      down_empty(r);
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
    } else if (kind == C_UNIT_PARTIAL && r->rclosed) {
      r->rended = true;
      // Without the marker: the other end's abort, unless it answers ours.
      // radidez takes the client's close as its end once its own marker is
      // on the way; tarnel the server's end of file after whole frames once
      // its marker has left (a server closes on the marker without one of
      // its own). A cut-short frame or a reset stays an abort.
      bool answer = server ? r->ldone : r->saiddone && !r->rerrno && r->dhead == r->dtail;
      if (!answer) side_failed(r, &r->rfail);
      if (!r->ldone) {
        cut_short(r);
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

// tarnel after its marker: the end that is due when nothing moves, or -1.
// Only a wait on the server counts: while frames wait for the application
// to take them, or once the server has closed, the application's pace is
// all that is left, and nothing bounds it.
long half_due(const C_relay *r) {
  if (r->end || r->mode != C_RELAY_CLIENT || !r->ldone || r->rclosed || down_ready(r)) return -1;
  return r->halfmoved + static_cast<long>(C_limit.halfclosed_s) * 1000L;
}

}  // namespace

namespace {

void relayinit(C_relay *r, const C_chanops *ops, void *ch, int rsock_in, int lsock_in,
               C_relaymode mode) {
  memset(r, 0, sizeof *r);
  r->ops = ops;
  r->ch = ch;
  r->rsock = rsock_in;
  r->lsock = lsock_in;
  r->mode = mode;
  // No buffer yet: each comes when data does.
  r->rin = true;
  r->lflags = set_nonblocking(lsock_in);
  r->rflags = set_nonblocking(rsock_in);
  if (mode == C_RELAY_SERVER) r->stall_ms = static_cast<long>(C_limit.stall_s) * 1000L;
  r->look_at = r->waiting[0] = r->waiting[1] = -1;
  // From here on data crosses: if the process dies, both peers get a
  // reset. An orderly end undoes this first (C_drainstart).
  C_abortclose(lsock_in);
  C_abortclose(rsock_in);
  // A peer that takes nothing holds a bounded send queue, not the whole
  // send buffer.
  C_sendlowat(lsock_in);
  C_sendlowat(rsock_in);
}

}  // namespace

void C_relayinit(C_relay *r, C_cryptosocket *cs, int lsock_in, C_relaymode mode) {
  relayinit(r, &C_frameops, cs, cs->sock, lsock_in, mode);
}

void C_relayinitauth(C_relay *r, C_authchan *ac, int lsock_in, C_relaymode mode) {
  relayinit(r, &C_authops, ac, ac->sock, lsock_in, mode);
}


bool C_relaypreload(C_relay *r, const unsigned char *toremote, size_t nr,
                    const unsigned char *tolocal, size_t nl, bool opened) {
  if (nr) {
    if (!need(&r->up, &spare_up, C_RELAY_UPCAP)) return false;
    memcpy(r->up + r->uptail, toremote, nr);
    r->uptail += nr;
  }
  if (nl) {
    // Plain bytes stand as the rest of a payload being written; opened
    // units as whole units read and opened.
    if (!need(&r->down, &spare_down, C_RELAY_DOWNCAP)) return false;
    memcpy(r->down, tolocal, nl);
    r->dhead = r->dskip = 0;
    r->dleft = opened ? 0 : nl;
    r->dopen = r->dtail = nl;
  }
  return true;
}

void C_relaywant(const C_relay *r, short *remote_events, short *local_events) {
  short re = 0, le = 0;
  if (!r->end) {
    if (r->rin && r->dtail - r->dhead < C_RELAY_DOWNCAP) re |= POLLIN;
    if (!r->rfail && r->uphead < r->uptail) re |= POLLOUT;
    if (!r->ldone && up_room(r)) le |= POLLIN;
    if (!r->lfail && !r->lgone && down_ready(r)) le |= POLLOUT;
  } else if (r->flushing) {
    // Only the failed side's last bytes are read, toward a side still there.
    if (!r->lfail && r->rfail && !r->rclosed && !r->rended && r->dtail - r->dhead < C_RELAY_DOWNCAP)
      re |= POLLIN;
    if (!r->rfail && r->uphead < r->uptail) re |= POLLOUT;
    if (!r->rfail && r->lfail && !r->lclosed && up_room(r)) le |= POLLIN;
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
  long due = r->end ? -1 : r->look_at;
  long half = half_due(r);
  if (half >= 0 && (due < 0 || half < due)) due = half;
  return due;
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
    if (remote_revents & POLLERR) side_failed(r, &r->rfail);
  }
  if (!(le & USED) && local_revents & (POLLERR | POLLHUP)) {
    r->lhup = true;
    if (local_revents & POLLERR && !r->lfail) {
      side_failed(r, &r->lfail);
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
    // The failed read's own error (a read takes it from the socket), else
    // the one the socket still holds.
    int err = r->rerrno;
    socklen_t len = sizeof err;
    if (!err && (getsockopt(r->rsock, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || !err))
      err = ECONNRESET;
    if (loud(r)) {
      pError("nread(): Error reading from socket, 0 data read from socket.");
      pError("   error: %s", strerror(err));
      pError("crblockget(): Error reading from socket.");
    }
    finish(r, C_RELAY_REMOTE_READ);
  } else if (r->lfail && !r->ldone) {
    finish(r, C_RELAY_LOCAL_READ);
  } else {
    finish(r, C_RELAY_HALF_DONE);  // after a half-close: without a word
  }
  r->flushing = false;
}

// The stall limit, while both sides are there and the link runs: looks at
// the data waiting for each side (held here, or written and not yet
// acknowledged) and ends the link when a side has acknowledged none of it
// for the limit. The next look is due an eighth of the limit later while
// data may wait anywhere; a link that holds none is not looked at.
void stall_look(C_relay *r, long now) {
  if (!r->stall_ms || r->end || r->lfail || r->rfail) {
    r->look_at = -1;
    return;
  }
  bool due = r->look_at >= 0 && now >= r->look_at;
  bool stuck[2] = {false, false}, maywait = false;
  for (int i = 0; i < 2; i++) {
    bool held = i ? down_ready(r) : r->uphead < r->uptail;
    if (due) {
      long long out = C_unacked(i ? r->lsock : r->rsock);
      long long acked = r->sent[i] - out;
      if (!held && out == 0)
        r->waiting[i] = -1;
      else if (r->waiting[i] < 0 || acked > r->acked[i])
        r->waiting[i] = now;
      r->acked[i] = acked;
      stuck[i] = r->waiting[i] >= 0 && now - r->waiting[i] >= r->stall_ms;
    }
    if (held || r->sent[i] != r->acked[i] || r->waiting[i] >= 0) maywait = true;
  }
  if (stuck[0] || stuck[1]) {
    // A stalled side takes and gives nothing more; the other still gets
    // what it is owed before both are reset.
    if (stuck[0]) r->rfail = r->rclosed = true;
    if (stuck[1]) r->lfail = r->lclosed = true;
    r->look_at = -1;
    finish(r, C_RELAY_STALL);
    return;
  }
  if (!maywait)
    r->look_at = -1;
  else if (due || r->look_at < 0)
    r->look_at = now + (r->stall_ms / 8 > 50 ? r->stall_ms / 8 : 50);
}

// After an aborted end: the buffered bytes go to the side still there, and
// a failed side's input is read to its end (what it sent before the fault).
void flush_step(C_relay *r, short remote_revents, short local_revents) {
  if (!r->lfail) {
    if (remote_revents & READY_IN && r->rfail && !r->rclosed && !r->rended) read_remote(r);
    if (local_revents & READY_OUT) r->lblocked = false;
    flush_down(r);
    size_t off, len, size;
    if (!r->dleft && unit_at(r, r->dhead, &off, &len, &size) == C_UNIT_END) {
      r->rended = true;  // nothing after an end counts
      down_empty(r);
    }
  }
  if (!r->rfail) {
    if (local_revents & READY_IN && r->lfail && !r->lclosed && up_room(r))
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
  if (local_revents & READY_IN && !r->ldone && !r->end && up_room(r)) read_local(r);
  if (remote_revents & READY_OUT) r->rblocked = false;
  flush_up(r);
  settle(r);
  if (!r->end && (r->lfail || r->rfail) && C_nowms() - r->moved >= C_ABORT_MS) give_up(r);
  if (r->stall_ms) stall_look(r, C_nowms());
  long half = half_due(r);
  if (half >= 0 && C_nowms() >= half) {
    // Nothing more is awaited from the silent server.
    r->rin = false;
    r->rended = true;
    finish(r, C_RELAY_HALF_IDLE);
  }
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
  if (r->rflags >= 0) fcntl(r->rsock, F_SETFL, r->rflags);
}

namespace {

// Drives one relay with poll until it ends.
int forward(C_relay &r) {
  pMessage("Starting select() loop");
  int lsock_in = r.lsock, rsock_in = r.rsock;
  struct pollfd fds[2];
  while (!C_relayover(&r)) {
    bool watch_r, watch_l;
    C_relaywant(&r, &fds[0].events, &fds[1].events);
    C_relaywatch(&r, &watch_r, &watch_l);
    // A socket whose input waits for room still tells its errors.
    fds[0].fd = fds[0].events || watch_r ? rsock_in : -1;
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
    if (rsock == rsock_in) rsock = 0;
  }
  return r.end;
}

}  // namespace

int crforward(C_cryptosocket *cs, int lsock_in, C_relaymode mode, C_relay *done) {
  C_relay r;
  C_relayinit(&r, cs, lsock_in, mode);
  int end = forward(r);
  if (done) *done = r;
  return end;
}

int crforwardauth(C_authchan *ac, int lsock_in, C_relaymode mode) {
  C_relay r;
  C_relayinitauth(&r, ac, lsock_in, mode);
  forward(r);
  C_authwipe(ac);
  return 0;
}


void C_relayreset(const C_relay *r) {
  // A socket whose peer failed has nothing left to deliver; one whose peer
  // took nothing for the whole limit would take nothing more.
  int remote = r->rsock, local = r->lsock;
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
