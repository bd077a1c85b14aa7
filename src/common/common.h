// Shared code of tarnel (the client) and radidez (the server): logging,
// blocks, plain socket I/O, the key file, the encrypted channel, the relay
// loop, the command line and the start-up helpers.
//
// Result conventions (each function's contract below repeats its own):
//   exact I/O, crsock, start-up and parsers ........ 1 success, 0 failure
//   block operations (sockget, crblock*, crstrsend)  0 done, 1 end, 2 failure
//   functions returning a descriptor ............... the descriptor, 0 failure
//   functions returning a buffer ................... caller-owned buffer, null
#ifndef TARNEL_COMMON_H
#define TARNEL_COMMON_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string_view>

// OpenSSL 3 marks the low-level Blowfish interface deprecated; the wire
// protocol is defined by it, so the warning is silenced for this header only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/blowfish.h>
#pragma GCC diagnostic pop

#define PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))

// ---------------------------------------------------------------- settings

extern int DEBUG;       // pDebug writes only while set (-d)
extern int VERBOSE;     // pMessage writes only while set (-v)
extern int nofork;      // 1: serve one connection in the listener; 0: fork each
extern int nodaemon;    // 1: stay in the foreground; 0: become a daemon
extern int daemonized;  // set in the daemon child: log to the system log

constexpr std::size_t KEYFILENAME_SIZE = 1024;
constexpr std::size_t KEY_LENGTH = 16;

extern int MainPortNo;                      // -p: local port to listen on
extern int rport;                           // -t: port after the colon
extern char *rname;                         // -t: host before the colon (heap)
extern char keyfilename[KEYFILENAME_SIZE];  // -k
extern char *key;                           // 16 key bytes + a 0 byte (heap)

// Descriptor globals; 0 means no descriptor.
extern int mainsock;    // the listening socket
extern int mainsockno;  // the descriptor that sig_term closes before exiting
extern int lsock;       // the plain side of the link being served
extern int rsock;       // the encrypted side of the link being served

// The handshake texts.
constexpr const char *CHANDSHAKE1 = "You still there?";
constexpr const char *CHANDSHAKE2 = "Yup, I am still here.";

// ---------------------------------------------------------------- logging
// Each takes a printf format and its arguments. pDebug writes only with
// DEBUG set, pMessage only with VERBOSE set. Until daemonized, one line goes
// to standard output: a prefix ("Debug: ", none, "Warning: ", "Error: ",
// "Fatal Error: "), the text and "\n". As a daemon the text alone is one
// system-log record (priorities 7, 6, 4, 3, 3). All return 0.
int pDebug(const char *fmt, ...) PRINTF_LIKE(1, 2);
int pMessage(const char *fmt, ...) PRINTF_LIKE(1, 2);
int pWarn(const char *fmt, ...) PRINTF_LIKE(1, 2);
int pError(const char *fmt, ...) PRINTF_LIKE(1, 2);
int pFerror(const char *fmt, ...) PRINTF_LIKE(1, 2);
// Reports as pFerror does, then ends the process with exit(1).
[[noreturn]] void die(const char *fmt, ...) PRINTF_LIKE(1, 2);
[[noreturn]] void chdie(const char *fmt, ...) PRINTF_LIKE(1, 2);

// Formats `text` for a log line: bytes 0x20..0x7e as they are, every other
// byte as \xNN, up to the first 0 byte. Returns a malloc'd string or null.
char *C_printable(const char *text);

// Opens the record socket that signal handlers use to reach the system log
// (they may not call syslog). Called by Cinit after openlog.
void C_opensiglog(const char *ident);
// Async-signal-safe logging for handlers: writes `text` (no formatting) at
// the given syslog priority, with the console prefix of that level, where the
// ordinary functions would. The caller applies the DEBUG/VERBOSE gates.
void C_siglog(int priority, const char *text);

// ---------------------------------------------------------------- blocks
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

// ---------------------------------------------------------------- socket I/O
extern volatile sig_atomic_t timedout;  // counts SIGALRMs seen by timeout()

// Reads exactly `len` bytes into buf. 1 when all arrived; 0 on end of stream
// or error, after two pError lines.
int nread(int sock, void *buf, unsigned int len);
// Writes exactly `len` bytes. 1 when all were written; 0 on error (logged).
int nwrite(int sock, const void *buf, unsigned int len);
// nwrite, telling the kernel with `more` set that another write follows at
// once, so that it may send both in full segments (MSG_MORE). The bytes are
// the same; only their packing into segments changes.
int C_nwritemore(int sock, const void *buf, unsigned int len, int more);
// Bytes of input already queued on the socket (0 when none or unknown).
int C_pending(int sock);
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
// Connects to remotename:port (IPv4) with a 10-second limit on the connect.
// Returns the connected descriptor, owned by the caller, or 0 after logging.
int makesockto(const char *remotename, int port);
// SIGALRM handler of makesockto: adds 1 to timedout.
void timeout(int d);
// Installs `timeout` for SIGALRM without restart semantics, sets timedout
// to 0 and arms an alarm of `seconds`: a blocking call still waiting then
// fails with EINTR. alarm(0) cancels it.
void C_alarm(unsigned int seconds);
// Shuts a connected socket down for writing, reads and discards until the
// peer closes or `seconds` have passed, then closes it. Used so that closing
// a socket with unread input never resets the connection and discards data
// still queued for the peer. Negative or 0 descriptors are ignored.
void C_lingerclose(int sock_a, int sock_b, int seconds);
// Sets TCP_NODELAY on a connected socket (best effort).
void C_nodelay(int sock);

// ---------------------------------------------------------------- key file
// Reads the first 16 bytes of `filename`. Returns a malloc'd buffer of the
// 16 bytes and a 0 byte, owned by the caller; null after logging the reason.
char *readkey(const char *filename);
// 1 when the path is a regular file that neither group nor others may
// write; -1 otherwise.
int checkfile(const char *filename);

// ---------------------------------------------------------------- channel
// One encrypted channel over a connected socket: Blowfish CFB64, one
// independent stream per direction. Holds no heap memory, owns no socket.
struct C_cryptosocket {
  int sock;
  unsigned char eivec[8];
  unsigned char divec[8];
  int ennum;
  int dnum;
  BF_KEY sched;
};

// Fills `out` with 8 fresh random bytes: /dev/urandom, else the kernel's
// getrandom, else the time-seeded generator (C_timejunk).
void C_getjunk(unsigned char out[8]);
// The sources C_getjunk tries, exposed for tests. C_devjunk and
// C_kerneljunk return 1 when they filled all 8 bytes, else 0.
int C_devjunk(const char *path, unsigned char out[8]);
int C_kerneljunk(unsigned char out[8]);
// Seeds random() with the current second and takes 8 bytes from it.
void C_timejunk(unsigned char out[8]);

// Builds the key schedule of `key` ahead of the first channel, so that the
// channels of forked children start without that cost. Optional.
void C_prepkey(const char *key);
// Opens the channel over `sockin` with the 16-byte key: sends 8 junk bytes
// encrypted from a zero vector, reads the peer's 8. 1 open; 0 failure
// (logged). Blocks until the peer's bytes arrive.
int crsock(C_cryptosocket *cs, const char *key, int sockin);
// Sends `block` as one frame (2-byte big-endian length + payload, all
// encrypted). The block stays the caller's. 0 sent; 2 failure (logged).
int crblocksend(C_cryptosocket *cs, const C_block *block);
// crblocksend with C_nwritemore's `more`.
int C_crblocksendmore(C_cryptosocket *cs, const C_block *block, int more);
// Receives one frame into the empty `block`. 0 data (caller owns it);
// 1 end-of-link marker (length 0); 2 failure (logged, block empty; a block
// that is not empty is refused and left as it was).
int crblockget(C_cryptosocket *cs, C_block *block);
// Sends `outstr` with its 0 byte as one frame. 0 sent; 2 failure.
int crstrsend(C_cryptosocket *cs, const char *outstr);
// Receives one frame as a string, returned malloc'd and owned by the caller.
// A payload whose last byte is not 0 gets a terminator added. Null on
// failure or when the end-of-link marker arrives.
char *crstrget(C_cryptosocket *cs);

// ---------------------------------------------------------------- relay
// Moves data between the local socket and the channel until the link ends
// (end-of-link marker either way, or a failure). Returns 0.
int crforward(C_cryptosocket *cs, int lsock);
// Closes rsock, then lsock (each shut down and drained first), and sets
// both to 0.
void closechildsocks(void);

// ---------------------------------------------------------------- command line
// Splits "host:port" at its first colon: *host gets a malloc'd copy of the
// part before it, *port the number after it. 1 done; 0 no colon (nothing
// changed) or no memory (*host null, *port unchanged).
int hostnport(const char *str, char **host, int *port);

// What distinguishes one program's command line.
struct C_cline {
  void (*usage)(void);   // prints the full usage text
  // Handles an option letter the shared scanner does not know; `value` is
  // its value when the letter is in `valued`. Returns 1 when taken, 0 when
  // the letter is unknown too. May be null.
  int (*extra)(char letter, const char *value);
  const char *valued;    // extra letters that take a value, or null
};

// Scans the command line into the settings, validates them and reads the
// key. 1 ready; 0 after a reported failure (or a lone "-"). Does not return
// for -h, a missing value or an unreadable key: the process ends with 1.
int C_scancline(int argc, char **argv, const C_cline *cl);

// ---------------------------------------------------------------- start-up
// Returns a TCP socket bound to `port` (low 16 bits) on every local address,
// not yet listening, with SO_REUSEADDR; 0 after logging a failure.
int MainSock(int port);
// Opens the system log under `prname`, binds SIGCHLD, SIGTERM and SIGINT.
void Cinit(const char *prname);
// With nodaemon 0: forks; the parent waits until the child listens (exit 0)
// or ends first (exit 1). Returns 1 to carry on (foreground or daemon
// child), 0 when the fork failed.
int Cdaemonize(void);
// Tells the parent waiting in Cdaemonize that the daemon listens.
void Cdaemonready(void);

// What the listen-and-serve loop needs of a program.
struct C_service {
  const char *name;          // system-log identity
  int (*link)(int sock);     // serves one accepted connection
  int backlog;               // listen backlog
  int maxconn;               // children served at once, 0 for no limit
};
// Runs the program after its command line: Cinit, Cdaemonize, MainSock,
// listen, then the accept loop. Returns the process's exit status.
int Cserve(const C_service *svc);

// First thing in main: ignores SIGPIPE, opens descriptors 0 to 2 on
// /dev/null where they are closed, makes standard output line-buffered.
void C_prepare(void);

// Number of serving children alive (fork mode).
extern volatile sig_atomic_t C_children;


#endif
