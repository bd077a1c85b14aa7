// SPDX-License-Identifier: BSD-2-Clause
// Plain socket I/O: exact reads and writes, one-read block input, CRLF text
// lines, outgoing connections with a time-out, and the closing of a link.
#ifndef TARNEL_SOCKIO_H
#define TARNEL_SOCKIO_H

#include <csignal>
#include <sys/socket.h>
#include "block.h"

extern volatile sig_atomic_t timedout;  // counts SIGALRMs seen by timeout()

// Reads exactly `len` bytes into buf. 1 when all arrived; 0 on end of stream
// or error, after two pError lines.
int nread(int sock, void *buf, unsigned int len);
// The same without a word: false on end of stream (errno 0) or error.
bool C_readexact(int sock, void *buf, size_t len);
// Writes exactly `len` bytes. 1 when all were written; 0 on error (logged).
int nwrite(int sock, const void *buf, unsigned int len);
// nwrite(sock, data, len).
int sockput(int sock, const void *data, int len);
// One read of at most 1024 bytes into the empty `block`, which then owns a
// buffer of the received size. 0 data received; 1 end of stream (block
// stays empty); 2 failure (a non-empty block is refused and left as it was).
int sockget(int sock, C_block *block);
// Writes `str` followed by CR LF. 1 written; 0 failure.
int strtosock(int sock, const char *str);
// Reads one CR LF terminated line into buf (maxlen bytes, NUL included),
// one byte per read so that nothing past the LF is consumed. The CR LF is
// left in front of the terminating NUL. 1 a line was read; 0 failure.
int strfrsock(int sock, char *buf, int maxlen);
// Connects to remotename:port: a numeric IPv4 or IPv6 address or a name,
// whose IPv4 addresses are tried first, in the resolver's order, then its
// IPv6 ones, with a limit on the whole attempt (C_limit.connect_s, 10 s). Returns the
// connected descriptor, owned by the caller, or 0 after logging.
int makesockto(const char *remotename, int port);

// One TCP address of a host.
struct C_addr {
  struct sockaddr_storage ss;
  socklen_t len;
};
// Looks `name` up for TCP (a name, or a numeric IPv4 or IPv6 address):
// returns a malloc'd array of its addresses, owned by the caller, the IPv4
// ones first and then the IPv6 ones, each in the resolver's order, each with
// `port` (its low 16 bits) set; their number goes to *count. Null with
// *count 0 when the name gives no address (or no memory).
C_addr *C_resolve(const char *name, int port, int *count);
// SIGALRM handler of makesockto: adds 1 to timedout.
void timeout(int d);
// Installs `timeout` for SIGALRM without restart semantics, sets timedout
// to 0 and arms an alarm of `seconds`: a blocking call still waiting then
// fails with EINTR. alarm(0) cancels it.
void C_alarm(unsigned int seconds);
// How long an aborted link goes on delivering what it received before the
// fault while the receiving peer takes and acknowledges nothing; then its
// sockets are reset all the same.
constexpr long C_ABORT_MS = 1000;

// Makes the kernel's close of a link's socket a reset (SO_LINGER {1, 0}),
// whoever closes it: set once data may cross, so that the death of the
// process (SIGKILL, a crash, the OOM killer) reaches the peer as a reset,
// never as an end of file after a cut-short stream. Best effort; ignores
// descriptors of 0 or less.
void C_abortclose(int fd);
// Undoes C_abortclose before an orderly end (shutdown, drain, close), so
// that the peer gets every byte and then an end of file.
void C_orderlyclose(int fd);

// Closes `fd` with a reset (SO_LINGER 0): the peer's next read, once it has
// read what had reached it before, fails with ECONNRESET rather than seeing
// an end of file; whatever the peer has not acknowledged yet is discarded.
// Ignores descriptors of 0 or less. Async-signal-safe.
void C_resetclose(int fd);
// Resets up to two sockets of an aborted link, each once its peer has
// acknowledged everything written to it, or has acknowledged nothing for
// `limit_ms`. Nothing is shut down first: the peer sees no end of file.
// Negative or 0 descriptors are ignored; both are closed on return.
void C_lingerreset(int sock_a, int sock_b, long limit_ms);
// Closes up to two sockets of a finished link without destroying data still
// owed to their peers. Each is made to close in order (C_orderlyclose) and
// shut down for writing; one whose written data
// the peer has all acknowledged closes at once; otherwise its input is read
// and discarded until the peer has acknowledged everything, or has
// acknowledged nothing for `seconds`, and then it closes. Negative or 0
// descriptors are ignored; both are closed on return.
void C_lingerclose(int sock_a, int sock_b, int seconds);

// The same wait, one socket at a time, for an event loop. Closing a socket
// with unread input resets the connection, and a reset discards whatever
// the peer has not acknowledged yet: so a finished link's socket is kept,
// its input read and discarded, while data already written is still
// unacknowledged and the peer keeps acknowledging.
struct C_drain {
  int fd;         // -1 once closed
  int queued;     // unacknowledged bytes at the last look
  long progress;  // when that figure last went down (C_nowms)
  bool eof;       // the peer has finished sending: stop watching its input
  bool reset;     // an aborted link's socket: not shut down, reset at the end
};
// Makes `fd` close in order (C_orderlyclose) and shuts it down for writing
// (with `reset`, leaves it as it is, to be reset at the end). 0: it closed at once (nothing owed, or it cannot be
// shut down); 1: `d` now waits on it.
int C_drainstart(C_drain *d, int fd, long now, bool reset = false);
// Looks at the unacknowledged bytes again and closes the socket when they
// are all acknowledged or when none were for `limit_ms` (reset, for a
// drain started with `reset`). -1 closed; 1 the peer acknowledged some
// since the last look; 0 still waiting.
int C_draincheck(C_drain *d, long now, long limit_ms);
// One read into `buf`, discarded. 2 data; 0 nothing now; 1 end of stream
// (d->eof set); -1 failure: the socket is closed.
int C_drainread(C_drain *d, void *buf, size_t size);
// Bytes written to a socket that its peer has not acknowledged yet; 0 when
// none, or when the descriptor is no TCP socket (nothing to wait for).
int C_unacked(int sock);
// True when the peer has closed its side of the connected socket, as a read
// would show by the end of stream (looked at without reading or waiting).
bool C_peerclosed(int sock);
// Milliseconds on the monotonic clock.
long C_nowms(void);
// True for accept failures that say nothing about the listening socket
// itself (no descriptor or memory for now, a connection that went away):
// a forking or event-driven listener waits a moment and goes on.
bool C_accepttransient(int err);
// The most bytes a relay socket keeps queued that have not been sent yet
// (TCP_NOTSENT_LOWAT) while more may come from the other side. Bytes in
// flight do not count, so autotuning still sizes the window of a bulk
// path; a peer that takes nothing holds this much in the send queue rather
// than the whole send buffer (up to net.ipv4.tcp_wmem's largest, 4 MiB).
constexpr int C_NOTSENT_LOWAT = 128 * 1024;
// Sets C_NOTSENT_LOWAT on a connected socket (`on`), or lifts it again so
// that the send buffer alone bounds the queue: once nothing more can come,
// the rest is handed to the kernel and the link can end (best effort).
void C_sendlowat(int sock, bool on = true);
// Sets TCP_NODELAY on a connected socket (best effort).
void C_nodelay(int sock);
// Turns TCP keepalive on for a connected socket (best effort): probes after
// 60 s of silence, 10 s apart, 6 unanswered ones end the connection, so a
// peer that vanished is noticed within about two minutes (C_limit's
// keepalive figures).
void C_keepalive(int sock);

#endif
