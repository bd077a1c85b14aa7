// SPDX-License-Identifier: BSD-2-Clause
// One tunnel link: from an accepted local connection to the end of its relay.
#include "authchan.h"
#include "records.h"
#include "common.h"
#include "tarnel.h"
#include "allow.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The peer's address as text, in *text; returns whether it is this
// machine's loopback address: 127.0.0.1, or ::1 for an IPv6 peer. An IPv4
// peer that reached an IPv6 listener (::ffff:a.b.c.d) is an IPv4 peer.
bool peerlocal(const struct sockaddr_storage *peer, char *text, socklen_t size) {
  C_peertext(peer, text, size);
  return strcmp(text, "127.0.0.1") == 0 || strcmp(text, "::1") == 0;
}

// A link whose opening or handshake failed: the server is sent nothing more
// and sees its connection close in order (an end of file, as a server that
// is not ours expects), the application a reset: it must not take the
// empty stream for a whole one.
void handshake_failed(void) {
  struct linger off = {0, 0};  // whatever the socket was given before
  setsockopt(rsock, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  shutdown(rsock, SHUT_WR);
  // Input left unread would turn the close into a reset: what the server
  // sent is taken and dropped first (a bounded number of reads).
  char sink[4096];
  for (int i = 0; i < 64 && recv(rsock, sink, sizeof sink, MSG_DONTWAIT) > 0; i++) {
  }
  close(rsock);
  rsock = 0;
  resetchildsocks();
}

// The process serves this one link (a -s child, or -S): once its handshake
// is done it needs neither the key nor the key derived from it, so neither
// stays in its memory while the link runs.
void forget_keys() {
  if (key) OPENSSL_cleanse(key, KEY_LENGTH);
  OPENSSL_cleanse(authpsk, sizeof authpsk);
  C_forgetkey();
}

// Answers the server's offer rest[0..len) and relays over the records.
int authlink(C_cryptosocket *cs, const unsigned char copen[8], const unsigned char sopen[8],
             const unsigned char *rest, size_t len) {
  C_authchan ac{};
  constexpr size_t TEXT2 = 22;  // CHANDSHAKE2 with its 0 byte
  unsigned char reply[TEXT2 + C_AUTH_ANSWERLEN + 1];
  memcpy(reply, CHANDSHAKE2, TEXT2);
  if (!C_authanswer(authpsk, copen, sopen, rest, len, C_authpick(), reply + TEXT2, &ac)) {
    pError("crlink(): The server's offer of the authenticated channel is malformed or does not "
           "verify; refused.");
    handshake_failed();
    return 0;
  }
  forget_keys();
  reply[sizeof reply - 1] = 0;
  C_block block;
  block.data = reinterpret_cast<char *>(reply);
  block.length = sizeof reply;
  if (crblocksend(cs, &block) == 2) {
    C_authwipe(&ac);
    pError("crlink(): Couldn't send CHANDSHAKE2");
    handshake_failed();
    return 0;
  }
  pDebug("crlink(): Authenticated channel: %s", C_suitename(ac.suite));
  ac.sock = cs->sock;
  crforwardauth(&ac, lsock);
  closechildsocks();
  return 1;
}

// -A: tarnel speaks first. Its handshake message carries the application's
// first bytes, whatever it has sent by now; radidez answers after its
// opening (which it sends every client at once, and which is dropped here).
// When radidez declines the early data (it cannot tell the message from a
// replay, as after its start), they go again as the first record, or an
// empty one when there were none: that record proves this end holds the
// handshake's keys, and only then does radidez connect to the target.
// Anything but a message 2 that verifies refuses the link: nothing is
// downgraded.
int firstlink(void) {
  unsigned char early[C_FIRST_EARLYMAX];
  ssize_t n = recv(lsock, early, sizeof early, MSG_DONTWAIT);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    // The application reset its connection already: nothing to carry.
    pError("Error reading from local socket.");
    handshake_failed();
    return 0;
  }
  if (n < 0) n = 0;  // nothing sent yet
  size_t nearly = static_cast<size_t>(n);
  C_noisesuite suite = C_authpick();
  unsigned char first[C_FIRST_HEAD + C_FIRST_MSGMAX];
  C_noisehs hs{};
  size_t len = C_firstmake(&hs, authpsk, suite, C_wallms(), early, nearly, first);
  forget_keys();  // the handshake keeps what it needs of the PSK
  if (!len) {
    OPENSSL_cleanse(early, nearly);
    pError("crlink(): Couldn't make the client-first handshake message.");
    handshake_failed();
    return 0;
  }
  pDebug("crlink(): Sending the client-first handshake message with %zu bytes of early data.",
         nearly);
  C_alarm(C_limit.handshake_s);
  bool sent = nwrite(rsock, first, static_cast<unsigned int>(len)) == 1;
  OPENSSL_cleanse(first, len);
  unsigned char answer[8 + C_FIRST_ANSWERMAX];
  size_t alen = 0;
  C_authchan ac{};
  bool declined = false;
  bool ok = sent && C_readexact(rsock, answer, 8 + 2) &&
            ((alen = static_cast<size_t>(answer[8]) << 8 | answer[9]) == C_AUTH_MSG ||
             alen == C_AUTH_MSG + 1) &&
            C_readexact(rsock, answer + 10, alen) &&
            C_firstfinish(&hs, answer + 10, alen, &ac, &declined);
  C_noisehswipe(&hs);
  if (ok && declined) {
    // The proof: the early data again, in one record (it fits one).
    pDebug("crlink(): The server declined the early data; sending it again as the first record.");
    unsigned char proof[C_FIRST_EARLYMAX + C_REC_OVERHEAD];
    size_t plen = C_recsealproof(&ac.send, early, nearly, proof);
    ok = plen && nwrite(rsock, proof, static_cast<unsigned int>(plen)) == 1;
    OPENSSL_cleanse(proof, sizeof proof);
    if (!ok) C_authwipe(&ac);
  }
  alarm(0);
  OPENSSL_cleanse(early, nearly);
  if (!ok) {
    pError("crlink(): The server gave no valid answer to the client-first handshake; refused "
           "(-A).");
    handshake_failed();
    return 0;
  }
  pDebug("crlink(): Authenticated channel, client first: %s", C_suitename(ac.suite));
  ac.sock = rsock;
  crforwardauth(&ac, lsock);
  closechildsocks();
  return 1;
}

}  // namespace

// A link that cannot be set up once the application has connected ends
// toward it with a reset: it must not take the empty stream for a whole one.
int crlink(int inlsock) {
  lsock = inlsock;
  struct sockaddr_storage peer;
  socklen_t addrlen = sizeof peer;
  memset(&peer, 0, sizeof peer);
  if (getpeername(inlsock, reinterpret_cast<struct sockaddr *>(&peer), &addrlen) < 0) {
    pError("crlink(): getpeername() failed.");
    resetchildsocks();
    return 0;
  }
  char ntoaddr[INET6_ADDRSTRLEN];
  bool local = peerlocal(&peer, ntoaddr, sizeof ntoaddr);
  // An IPv6 server address is shown in brackets, so that its port stands out.
  bool ip6 = strchr(rname, ':') != nullptr;
  pDebug("crlink(): starting.  Got connection from %s.  Connecting to %s%s%s:%d", ntoaddr,
         ip6 ? "[" : "", rname, ip6 ? "]" : "", rport);
  // A peer that -a lets in was allowed on purpose.
  if (!local && !allowlist.count)
    pError("crlink(): attempt to connect from address other than 127.0.0.1 (TODO: implement "
           "hosts.deny/allow");
  C_nodelay(lsock);
  C_keepalive(lsock);
  // Should this process die before the link is set up, the application
  // gets a reset, not an empty stream that looks whole.
  C_abortclose(lsock);

  rsock = makesockto(rname, rport);
  if (rsock <= 0) {
    rsock = 0;  // makesockto closed its own socket
    pError("crlink(): Couldn't connect to remote host.");
    resetchildsocks();
    return 0;
  }
  C_nodelay(rsock);
  C_keepalive(rsock);
  // -A: the client speaks first (and never takes the classic channel).
  if (authonly) return firstlink();

  // The opening and the server's first message must arrive within the
  // handshake limit (10 s): the alarm cuts the waiting read short, which then
  // fails as any failed read there does. A server that accepts and stays
  // silent cannot hold the link for longer.
  C_alarm(C_limit.handshake_s);
  pDebug("crlink(): Starting handshaking.");
  C_cryptosocket cs;
  if (!crsock(&cs, key, rsock)) {
    alarm(0);
    pError("Couldn't allocate cryptosocket.");
    // A radidez opens the channel at once: a server that stays silent is
    // something else.
    if (timedout)
      pError("crlink(): The server sent no channel opening within %u seconds: it is likely not "
             "a radidez.", C_limit.handshake_s);
    handshake_failed();
    return 0;
  }
  // The openings as on the wire, which the offer covers.
  unsigned char copen[8], sopen[8];
  C_openings(&cs, copen, sopen);
  // The server's first frame: CHANDSHAKE1, maybe an offer of the
  // authenticated channel behind its 0 byte.
  C_block hello;
  C_initblock(&hello);
  int got = crblockget(&cs, &hello);
  char *str = got == 0 ? C_blockstr(&hello) : nullptr;
  alarm(0);
  if (!str) {
    C_clearblock(&hello);
    pError("crlink():Couldn't crstrget() CHANDSHAKE1.");
    // Under another key the first frame's length is a random number: the
    // read waits for bytes that never come until one end's limit or close
    // ends it. A marker, by contrast, proves that the keys agree.
    if (got == 2 && (timedout || C_peerclosed(rsock)))
      pError("crlink(): The server did not complete the handshake: the key files at the two "
             "ends likely differ, or the server is not a radidez.");
    handshake_failed();
    return 0;
  }
  if (strcmp(str, CHANDSHAKE1) != 0) {
    // The server's text is shown with control bytes escaped, so that it
    // cannot drive the user's terminal or forge log lines.
    char *shown = C_printable(str);
    pError("crlink(): Server returned '%s' which didn't match CHANDSHAKE1.", shown ? shown : "");
    free(shown);
    free(str);
    C_clearblock(&hello);
    handshake_failed();
    return 0;
  }
  pDebug("crlink(): Got CHANDSHAKE1");
  free(str);
  size_t textlen = strlen(CHANDSHAKE1) + 1;
  const unsigned char *rest = reinterpret_cast<const unsigned char *>(hello.data) + textlen;
  size_t restlen = hello.length > textlen ? hello.length - textlen : 0;
  if (C_authoffered(rest, restlen) && !C_authdeclined()) {
    int done = authlink(&cs, copen, sopen, rest, restlen);
    C_clearblock(&hello);
    return done;
  }
  C_clearblock(&hello);
  if (crstrsend(&cs, CHANDSHAKE2) == 2) {
    pError("crlink(): Couldn't send CHANDSHAKE2");
    handshake_failed();
    return 0;
  }
  forget_keys();
  crforward(&cs, lsock);
  OPENSSL_cleanse(&cs, sizeof cs);
  closechildsocks();
  return 1;
}
