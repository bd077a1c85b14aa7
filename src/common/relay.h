// SPDX-License-Identifier: BSD-2-Clause
// The relay of one link between the local socket and the encrypted channel,
// and the closing of a served link.
//
// C_relay is the state of one link, driven from outside: C_relaywant says
// which readiness each descriptor waits for, C_relaystep does all the work
// that can be done without blocking once the descriptors are ready, and
// `end` says when and why the link is over. crforward drives one relay with
// poll; an event loop can drive many the same way.
//
// The relay drives either channel without knowing which: the CFB64 frames
// (a C_cryptosocket) or the authenticated records (a C_authchan). What
// differs, how bytes are sealed and opened, how an end is said and how much
// goes into one unit, sits behind the few functions of C_chanops below;
// buffers, back-pressure, ends, resets and time limits are the relay's.
#ifndef TARNEL_RELAY_H
#define TARNEL_RELAY_H

#include <cstddef>
#include <cstdint>

#include "channel.h"
#include "sockio.h"

struct C_authchan;

// How the relay treats the end of its local side.
enum C_relaymode {
  // tarnel: the local application's end of file sends the marker, and the
  // frames the server still sends are written to the application until the
  // server's marker or close (an orderly end once the marker has left), or
  // until the server has moved no byte for C_limit.halfclosed_s (an abort).
  C_RELAY_CLIENT = 0,
  // radidez: the client's marker shuts the target's connection down for
  // writing, the target's remaining bytes are relayed, and its end of file
  // sends the marker.
  C_RELAY_SERVER = 1,
};

// Why a relay ended; each reason has its own closing message.
enum C_relayend {
  C_RELAY_RUNNING = 0,
  C_RELAY_REMOTE_MARKER,  // the remote's marker ended the link
  C_RELAY_REMOTE_READ,    // the remote closed without a marker, or a read failed
  C_RELAY_LOCAL_WRITE,    // writing to the local side failed
  C_RELAY_LOCAL_EOF,      // the local side closed; the marker was sent
  C_RELAY_LOCAL_READ,     // reading the local side failed
  C_RELAY_REMOTE_WRITE,   // writing to the remote failed
  C_RELAY_HALF_DONE,      // after a half-close, the other direction ended too
  C_RELAY_STALL,          // radidez: data waited for a side that took none of it
  C_RELAY_HALF_IDLE,      // tarnel after its marker: the server stayed silent
};

// What a received unit at the front of the opened bytes is.
enum C_unitkind {
  C_UNIT_PARTIAL = 0,  // not yet a whole unit
  C_UNIT_DATA,         // a whole unit with a payload
  C_UNIT_END,          // the end of the link: the marker, or an END record
  C_UNIT_HALF,         // records only: the peer's input has ended (HALF)
};

// A channel's bytes on the wire, cut into units of at most `unit` plain
// bytes that each add `over` bytes: the wire bytes of `n` plain bytes, and
// the most plain bytes whose wire form fits into `space`.
constexpr size_t C_unitswire(size_t n, size_t unit, size_t over) {
  return n + over * ((n + unit - 1) / unit);
}
constexpr size_t C_unitsfit(size_t space, size_t unit, size_t over) {
  return space / (unit + over) * unit +
         (space % (unit + over) > over ? space % (unit + over) - over : 0);
}

// The channel as the relay sees it.
struct C_chanops {
  // The most plain bytes in one unit; the most sealed from one local read,
  // and the most received bytes read at once (one step's work).
  size_t unit, chunk, rchunk;
  // Room kept behind the data for the ends still to be said.
  size_t endroom;
  // Wire bytes that `n` plain bytes take once sealed, and the most plain
  // bytes whose sealed form fits into `space`.
  size_t (*wire)(size_t n);
  size_t (*fit)(size_t space);
  // Seals in[0..n) into out (wire(n) bytes). Returns the bytes written, 0
  // on failure (n > 0).
  size_t (*seal)(void *ch, const unsigned char *in, size_t n, unsigned char *out);
  // Seals an end (C_UNIT_END, or C_UNIT_HALF where the channel has it) into
  // out (at most endroom bytes). Returns the bytes written, 0 on failure.
  size_t (*sealend)(void *ch, C_unitkind kind, unsigned char *out);
  // Makes the received bytes buf[from..to) readable: decrypts them, or
  // opens the whole units among them in place. Returns how far the bytes
  // are opened now (from..to), or, when a unit is forged or out of order,
  // -1 - how far the units before it are opened (they are still delivered).
  long (*open)(void *ch, unsigned char *buf, size_t from, size_t to);
  // Looks at the opened bytes buf[0..len): the unit at the front, where its
  // payload starts (*off), its length (*payload) and the unit's whole size
  // (*size).
  C_unitkind (*peek)(const unsigned char *buf, size_t len, size_t *off, size_t *payload,
                     size_t *size);
  // Whether the channel has the half-close (HALF, END) rather than the
  // marker's one end.
  bool halfclose;
};
extern const C_chanops C_frameops;

// The most plain bytes a link seals, and the most received bytes it reads
// and opens, in one step: a worker serving many links turns to the next
// after this much work (about 0.15 ms of the classic cipher), so that a
// link that sends little waits behind bulk links for a bounded time.
constexpr size_t C_RELAY_TURN = 16 * 1024;

// Bytes held for each direction at most.
constexpr size_t C_RELAY_UPCAP = 128 * 1024;    // encrypted frames to the remote
constexpr size_t C_RELAY_DOWNCAP = 132 * 1024;  // received bytes: holds a largest frame

struct C_relay {
  const C_chanops *ops;
  void *ch;          // the channel the ops work on
  int rsock;         // its socket
  int lsock;
  C_relaymode mode;
  C_relayend end;
  int lflags, rflags;  // the descriptors' file status flags before the relay

  // Toward the remote: encrypted frames in up[uphead..uptail) (no buffer
  // while there are none).
  unsigned char *up;
  size_t uphead, uptail;

  // From the remote: received bytes in down[dhead..dtail), of which
  // down[dhead..dopen) are opened. The first `dleft` of them are the rest
  // of the payload being written to the local side; whole units follow (no
  // buffer while it holds nothing).
  unsigned char *down;
  size_t dhead, dopen, dtail, dleft;
  size_t dskip;      // the bytes after the payload being written (a record's tag)

  bool rin;          // the remote is read
  bool lblocked;     // the last local write would have blocked
  bool rblocked;     // the last remote write would have blocked
  bool ldone;        // the local side's end: our marker is queued
  bool saiddone;     // ... and it has left (or could not be sent)
  bool rended;       // the remote's marker or close has been reached
  bool rclosed;      // the remote's connection ended
  int rerrno;        // ... with this error (0: end of stream)
  bool rhalf;        // the remote's half-close (radidez: the client's marker) shut the
                     // local side down for writing
  bool sentend;      // records: our END (not HALF) is queued
  bool lgone;        // nothing more is written to the local side
  long halfmoved;    // tarnel after its marker is queued: when bytes last
                     // moved on the link (C_nowms)

  // How the link ends. An orderly end (a marker, the local side's end of
  // file) closes in order; every other end is an abort: what each peer was
  // sent before the fault is still delivered (bounded by C_ABORT_MS without
  // progress), then every socket of the link is reset and no marker is sent.
  bool lfail;        // the local connection failed: nothing more goes to it
  bool rfail;        // the remote connection failed, or ended without the marker
  bool lclosed;      // the local side's input has ended
  bool lhup, rhup;   // hung up while nothing waited on it: left out until used
  long moved;        // while a side has failed: when bytes last went out (C_nowms)
  bool aborted;      // the end is an abort
  bool flushing;     // ... and bytes from before the fault are still going out
  bool stalled;      // ... which stopped: the receiver took nothing for C_ABORT_MS

  unsigned long long lread, lwritten;  // bytes read from and written to the local side

  // Whether the lines of a failure are written: `tell` is asked once, at
  // the link's first such line, and its answer holds for the rest (null:
  // always written). radidez's log limiter answers; set after C_relayinit.
  bool (*tell)(void *arg);
  void *tellarg;
  int told;          // 0: not asked yet, 1: written, -1: held back

  // The stall limit (radidez, C_limit.stall_s): data that waits for a side
  // (in the relay's buffer, or written and not acknowledged) while that
  // side acknowledges none of it for the limit ends the link as an abort.
  // Acknowledgements raise no event, so the figures are looked at from
  // time to time while data may wait, and not at all on an idle link.
  long stall_ms;              // 0: no limit (tarnel)
  long look_at;               // the next look (C_nowms), -1: none due
  long long sent[2];          // bytes written to the remote [0] and the local side [1]
  long long acked[2];         // ... of which acknowledged at the last look
  long waiting[2];            // since when data has waited there with none taken; -1: none
};

// Sets the relay up over the open channel and the local socket, both made
// non-blocking and set to close with a reset (C_abortclose) until an
// orderly end clears that. C_RELAY_SERVER takes the stall limit
// C_limit.stall_s (radidez's -T): a side that takes none of the data
// waiting for it for that long ends the link with C_RELAY_STALL, an abort
// (the stalled side is reset at once, the other gets what it is owed
// first). The relay says nothing of it: the caller does. A direction's
// buffer is taken when data comes and given back once it is empty, so an
// idle link holds none; without memory for one, the relay ends (logged) as
// a failed read or write.
void C_relayinit(C_relay *r, C_cryptosocket *cs, int lsock, C_relaymode mode);
// The same over the authenticated records (authchan.h).
void C_relayinitauth(C_relay *r, C_authchan *ac, int lsock, C_relaymode mode);
// Bytes that go before anything the relay adds, right after C_relayinit*:
// toremote[0..nr) to the remote (already sealed: the rest of a handshake
// message) and tolocal[0..nl) toward the local side: plain bytes (early
// data that came inside the handshake), or, when `opened`, whole units the
// channel has opened already in its open's in-place form, taken as the
// first read from the remote (radidez: the first record of a client-first
// link whose early data it declined, opened as the proof). At most 64 KiB
// each. False (logged) when there is no memory for them.
bool C_relaypreload(C_relay *r, const unsigned char *toremote, size_t nr,
                    const unsigned char *tolocal, size_t nl, bool opened = false);
// The poll events each descriptor waits for now (0: none).
void C_relaywant(const C_relay *r, short *remote_events, short *local_events);
// Whether a descriptor that waits for no event stays in the wait all the
// same, for its hang-up and errors: a socket whose input is not read for
// now (its buffer is full) still tells when its peer is gone. False once
// the relay knows (a hang-up or failure seen), so the wait does not spin.
void C_relaywatch(const C_relay *r, bool *remote, bool *local);
// When the relay must be stepped again even if nothing is ready (C_nowms),
// or -1: a link whose peer is gone ends once the other peer has taken
// nothing for C_ABORT_MS, data that waits is looked at for the stall
// limit, and tarnel's half-closed link ends once nothing has moved for
// C_limit.halfclosed_s.
long C_relaydue(const C_relay *r);
// Does all the work possible without blocking, given the descriptors'
// readiness (poll's revents). Logs as events happen. Returns r->end. After
// an aborted end, goes on while r->flushing, delivering what came before
// the fault; the link is over once r->end is set and r->flushing is not.
C_relayend C_relaystep(C_relay *r, short remote_revents, short local_revents);
// True once the relay has nothing more to do.
inline bool C_relayover(const C_relay *r) { return r->end && !r->flushing; }
// Releases the buffers and gives both descriptors their flags back.
void C_relayfree(C_relay *r);

// Moves data between the local socket and the channel until the link ends,
// with tarnel's (C_RELAY_CLIENT) or radidez's (C_RELAY_SERVER) handling of
// the local side's end. Returns how it ended (C_relayend). An aborted
// link's sockets are reset here (each once it has acknowledged what it was
// sent, when it is still there) and closed; the globals lsock and rsock, where they name them, are set
// to 0. After an orderly end both stay open for closechildsocks. When
// `done` is given, it receives the relay's last state: the bytes each way
// and how it ended (its buffers are gone).
int crforward(C_cryptosocket *cs, int lsock, C_relaymode mode = C_RELAY_CLIENT,
              C_relay *done = nullptr);
// The same over the authenticated records; their keys are wiped at the end.
int crforwardauth(C_authchan *ac, int lsock, C_relaymode mode = C_RELAY_CLIENT);
// Resets an aborted relay's sockets and closes them: a socket whose peer
// failed, or that took nothing for C_ABORT_MS, at once; the others once
// their peers have acknowledged everything written to them (C_ABORT_MS
// without progress at most). Blocks for that wait.
void C_relayreset(const C_relay *r);
// Closes rsock, then lsock (each shut down and drained first), and sets
// both to 0.
void closechildsocks(void);
// Resets rsock and lsock at once (a link that ends before its relay, or on
// a signal) and sets both to 0. Async-signal-safe.
void resetchildsocks(void);

#endif
