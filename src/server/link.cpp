// SPDX-License-Identifier: BSD-2-Clause
// The transitions of one radidez link; link.h draws the state machine.
#include "link.h"

#include "admission.h"
#include "frames.h"
#include "keys.h"
#include "proxy.h"
#include "records.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace {

// A link's limits (timelimits.h) in milliseconds.
long ms(unsigned int seconds) { return static_cast<long>(seconds) * 1000L; }
constexpr size_t HELLO_LEN = 17;        // CHANDSHAKE1 with its 0 byte

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

static void drain_unlist(Worker *w, Link *l) {
  if (!l->draining) return;
  if (l->prev) l->prev->next = l->next; else w->dhead = l->next;
  if (l->next) l->next->prev = l->prev; else w->dtail = l->prev;
  l->prev = l->next = nullptr;
  l->draining = false;
  w->ndrain--;
}

// Counts the bytes the relay moved since the last count.
static void count_bytes(Link *l) {
  met_add(MET_BYTES_UP, l->relay.lwritten - l->up_seen);
  met_add(MET_BYTES_DOWN, l->relay.lread - l->down_seen);
  l->up_seen = l->relay.lwritten;
  l->down_seen = l->relay.lread;
}

void link_record(const char *peer, long ms, unsigned long long up, unsigned long long down,
                 MetEnd why) {
  pMessage("Link ended: client=%s duration=%ld.%03lds client_to_target=%llu "
           "target_to_client=%llu end=%s",
           peer, ms / 1000, ms % 1000, up, down, met_endname(why));
}

// The end of a link past the handshake: counted, and with -v recorded
// (through the log limiter).
static void ended(Link *l) {
  long now = C_nowms();
  MetEnd why = l->ending ? l->ending : END_ERROR;
  met_ended(why);
  count_bytes(l);
  if (VERBOSE && adm_tell(ADM_LINKEND, &l->src, now))
    link_record(l->peer, now - l->born, l->relay.lwritten, l->relay.lread, why);
}

MetEnd link_relayending(const C_relay *r) {
  if (!r->aborted) return END_ORDERLY;
  switch (r->end) {
    case C_RELAY_REMOTE_READ:
    case C_RELAY_REMOTE_WRITE: return END_CLIENT;
    case C_RELAY_LOCAL_READ:
    case C_RELAY_LOCAL_WRITE: return END_TARGET;
    case C_RELAY_STALL: return END_STALL;
    default: return r->lfail && !r->rfail ? END_TARGET : END_CLIENT;
  }
}

// Takes the client-first buffer of l->flen bytes (at most a message 1's,
// and held only in the handshake list, whose size bounds them all). False
// when there is no memory (the link is ended).
static bool take_first(Worker *w, Link *l) {
  l->first = static_cast<unsigned char *>(malloc(l->flen));
  if (l->first) return true;
  pError("Couldn't allocate a link.");
  link_kill(w, l);
  return false;
}

// Gives back the client-first buffer (message 1, or a declined link's
// first record), wiped: it held early data.
static void forget_first(Link *l) {
  if (l->first) OPENSSL_cleanse(l->first, l->flen);
  free(l->first);
  l->first = l->early = nullptr;
}

// Closes everything the link holds; the memory goes after the batch.
void link_kill(Worker *w, Link *l) {
  if (l->phase == DEAD) return;
  if (l->admitted) ended(l);
  sr_unpend(w, l);
  drain_unlist(w, l);
  sr_timerclear(&w->timers, &l->timer);
  if (l->relayed) C_relayfree(&l->relay);
  l->relayed = false;
  if (l->csock >= 0) close(l->csock);
  if (l->tsock >= 0) close(l->tsock);
  for (C_drain &d : l->d)
    if (d.fd >= 0) close(d.fd);
  l->csock = l->tsock = l->d[0].fd = l->d[1].fd = -1;
  sr_unawait(w, l);
  rs_put(l->addrs);
  l->addrs = nullptr;
  free(l->hdr);
  l->hdr = nullptr;
  forget_first(l);
  rds_forget(l);
  if (l->counted) adm_give(&l->src);
  l->counted = false;
  // The link's secrets go with it.
  C_authoffer_wipe(&l->offer);
  C_authwipe(&l->ac);
  OPENSSL_cleanse(l->psk, sizeof l->psk);
  l->phase = DEAD;
  l->next = w->dead;
  w->dead = l;
}

void link_reset(Worker *w, Link *l) {
  if (l->phase == DEAD) return;
  C_resetclose(l->csock);
  C_resetclose(l->tsock);
  l->csock = l->tsock = -1;
  l->creg = l->treg = false;  // closing took them out of the epoll set
  link_kill(w, l);
}

// ---- the end of a link: shut down, wait for acknowledgement, close ----

static void drain_check(Worker *w, Link *l, long now) {
  bool left = false;
  for (int i = 0; i < 2; i++) {
    C_drain &d = l->d[i];
    if (d.fd < 0) continue;
    if (C_draincheck(&d, now, d.reset ? C_ABORT_MS : ms(C_limit.linger_s)) == 1) l->pause_ms = 1;
    if (d.fd < 0) {
      (i ? l->treg : l->creg) = false;
      continue;
    }
    left = true;
  }
  if (!left) {
    link_kill(w, l);
    return;
  }
  // Acknowledgements raise no event: the queues are looked at again after
  // a pause that grows while nothing changes.
  if (!sr_timerset(&w->timers, &l->timer, now + l->pause_ms)) {
    link_kill(w, l);
    return;
  }
  l->pause_ms = l->pause_ms < 64 ? l->pause_ms * 2 : 100;
}

// Shuts both sockets down for writing. One whose data is all acknowledged
// (or that cannot be shut down) closes at once; the others are kept, their
// input read and discarded, until their peers acknowledge everything or
// stop acknowledging for the linger limit.
//
// After an abort (`abort`) nothing is shut down: a socket whose peer failed
// or took nothing for C_ABORT_MS is reset at once, the others once their
// peers have acknowledged what they were sent (C_ABORT_MS without progress
// at most). The client then sees no marker, the target no end of file.
static void start_drain(Worker *w, Link *l, long now, bool abort = false) {
  sr_timerclear(&w->timers, &l->timer);
  sr_unpend(w, l);
  l->phase = DRAINING;
  // The link is over: its slot serves the next client while the drain,
  // bounded on its own, finishes.
  if (l->counted) adm_give(&l->src);
  l->counted = false;
  int fds[2] = {l->csock, l->tsock};
  l->csock = l->tsock = -1;
  bool left = false;
  bool gone[2] = {l->relay.rfail || l->relay.stalled, l->relay.lfail || l->relay.stalled};
  for (int i = 0; i < 2; i++) {
    C_drain &d = l->d[i];
    d.fd = -1;
    int fd = fds[i];
    if (fd < 0) continue;
    if (abort && gone[i]) {
      sr_interest(w, l, i == 1, fd, 0);
      C_resetclose(fd);
      (i ? l->treg : l->creg) = false;
      continue;
    }
    if (!C_drainstart(&d, fd, now, abort)) {
      (i ? l->treg : l->creg) = false;
      continue;
    }
    sr_interest(w, l, i == 1, fd, EPOLLIN);
    left = true;
  }
  if (!left) {
    link_kill(w, l);
    return;
  }
  l->prev = w->dtail;
  l->next = nullptr;
  if (w->dtail) w->dtail->next = l; else w->dhead = l;
  w->dtail = l;
  l->draining = true;
  w->ndrain++;
  while (w->ndrain > w->drain_cap && w->dhead != l) link_cutdrain(w, now);
  l->pause_ms = 1;
  drain_check(w, l, now);
}

bool link_cutdrain(Worker *w, long now) {
  Link *l = w->dhead;
  if (!l) return false;
  for (C_drain &d : l->d)
    if (d.fd >= 0) {
      C_resetclose(d.fd);
      d.fd = -1;
    }
  l->creg = l->treg = false;
  l->ending = END_DRAINCUT;
  link_kill(w, l);
  adm_cutdrain(now);
  return true;
}

static void drain_read(Worker *w, Link *l, bool target, long now) {
  C_drain &d = l->d[target ? 1 : 0];
  if (d.fd < 0 || d.eof) return;
  for (int i = 0; i < 4; i++) {
    switch (C_drainread(&d, w->scratch, sizeof w->scratch)) {
      case 2: continue;
      case 0: return;
      case 1: sr_interest(w, l, target, d.fd, 0); return;
      default:  // closed after a failure
        (target ? l->treg : l->creg) = false;
        drain_check(w, l, now);
        return;
    }
  }
}

// ---- the handshake ----

// Drops a client that did not complete the handshake: closed at once,
// without the drain that a finished link gets.
// The lines of a failed handshake go through the log limiter as one
// event: `told` says whether they are written. Counted as `cause`, or as
// a time-out.
static void drop(Worker *w, Link *l, const char *why, bool timed, bool told,
                 MetCounter cause = MET_HS_CLOSED) {
  met_add(timed ? MET_HS_TIMEOUT : cause);
  if (told && timed)
    pError("srlink(): %s: handshake not completed within %u seconds; dropped.", l->peer,
           C_limit.handshake_s);
  else if (told)
    pError("srlink(): %s: %s; dropped.", l->peer, why);
  link_kill(w, l);
}

// A read of the handshake that failed with `err` (0: end of stream).
static void read_failed(Worker *w, Link *l, int err, bool timed, long now) {
  if (l->phase == FIRSTHEAD || l->phase == FIRSTMSG || l->phase == PROOF) {
    drop(w, l,
         l->phase == PROOF ? "client-first link's first record cut short"
                           : "client-first handshake message cut short",
         timed, adm_tell(ADM_HANDSHAKE, &l->src, now));
    return;
  }
  // After its opening, a client under another key waits for a CHANDSHAKE1
  // it cannot read, and sends nothing until it gives up and closes.
  if (l->phase != OPENING && (timed || err == 0 || err == ECONNRESET)) {
    met_add(timed ? MET_HS_TIMEOUT : MET_HS_CLOSED);
    adm_noanswer(&l->src, l->peer, !timed, now);
    link_kill(w, l);
    return;
  }
  bool told = adm_tell(ADM_HANDSHAKE, &l->src, now);
  if (told) {
    pError("nread(): Error reading from socket, 0 data read from socket.");
    pError("   error: %s", strerror(err));
  }
  if (l->phase == OPENING) {
    if (told) pError("crsock(): Couldn't read random cypher junk from port.");
    drop(w, l, "channel opening failed", timed, told);
  } else {
    if (told) pError("crblockget(): Error reading from socket.");
    drop(w, l, "no CHANDSHAKE2 received (wrong key?)", timed, told);
  }
}

// Refuses the replay of an accepted link's opening.
static void replayed(Worker *w, Link *l, long now) {
  met_add(MET_HS_REPLAY);
  if (adm_tell(ADM_REPLAY, &l->src, now))
    pError("srlink(): %s: opening accepted before (a replayed link); refused.", l->peer);
  link_kill(w, l);
}

static void start_connect(Worker *w, Link *l, long now);
static void target_failed(Worker *w, Link *l, bool resolved);
static void update_relay(Worker *w, Link *l);
static void relay_event(Worker *w, Link *l, bool target, uint32_t ev, long now);
static void handshake_read(Worker *w, Link *l, long now);

// Sends what it can of what is left of l->out without waiting. False when
// a send failed.
static bool send_out(Link *l) {
  while (l->outoff < l->outlen) {
    ssize_t n = send(l->csock, l->out + l->outoff, l->outlen - l->outoff, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && would_block(errno)) break;
    if (n <= 0) return false;
    l->outoff += static_cast<unsigned>(n);
  }
  return true;
}

// Writes what is left of l->out. False when the link was dropped or ended.
static bool flush_out(Worker *w, Link *l) {
  if (!send_out(l)) {
    bool told = adm_tell(ADM_HANDSHAKE, &l->src, C_nowms());
    if (told) pError("nwrite(): Error writing to socket.");
    if (l->phase == PROOF) {
      drop(w, l, "couldn't send the answer to the client-first handshake", false, told);
    } else if (l->outoff < 8) {
      if (told) pError("crsock(): Couldn't write random junk to port.");
      drop(w, l, "channel opening failed", false, told);
    } else {
      if (told) pError("crblocksend(): Error writing to socket.");
      drop(w, l, "couldn't send CHANDSHAKE1", false, told);
    }
    return false;
  }
  uint32_t ev = EPOLLIN;
  if (l->outoff < l->outlen) ev |= EPOLLOUT;
  sr_interest(w, l, false, l->csock, ev);
  return true;
}

static void handshake_done(Worker *w, Link *l, long now) {
  // The classic answer is CHANDSHAKE2 alone (its 0 byte may be missing);
  // the authenticated one adds the answer to the offer and a 0 byte.
  bool text = l->plen >= ANSWER_LEN && memcmp(l->answer, CHANDSHAKE2, ANSWER_LEN) == 0;
  bool classic = (l->plen == ANSWER_LEN - 1 && memcmp(l->answer, CHANDSHAKE2, ANSWER_LEN - 1) == 0) ||
                 (text && l->plen == ANSWER_LEN);
  l->auth = text && l->plen == AUTH_ANSWER_LEN && l->answer[AUTH_ANSWER_LEN - 1] == 0 &&
            C_authoffer_accept(&l->offer, l->answer + ANSWER_LEN, C_AUTH_ANSWERLEN, &l->ac);
  C_authoffer_wipe(&l->offer);
  if (!classic && !l->auth) {
    drop(w, l,
         text ? "answer to the authenticated channel's offer malformed or not verified"
              : "wrong CHANDSHAKE2 (wrong key?)",
         false, adm_tell(ADM_HANDSHAKE, &l->src, now), text ? MET_HS_MALFORMED : MET_HS_WRONG);
    return;
  }
  if (classic && authonly) {
    drop(w, l, "classic client, the authenticated channel is required (-A)", false,
         adm_tell(ADM_HANDSHAKE, &l->src, now), MET_HS_WRONG);
    return;
  }
  if (l->auth) {
    // The server's ephemeral key is new on every link, so a recorded link
    // cannot be played again: no memory of openings is needed.
    pDebug("srlink(): Got CHANDSHAKE2 from %s: authenticated channel, %s.", l->peer,
           C_suitename(l->ac.suite));
    sr_interest(w, l, false, l->csock, 0);
    link_remembered(w, l, RDS_NEW, now);
    return;
  }
  // A valid answer proves only that the opening and answer were made with
  // the key once: the bytes of a recorded link pass as well. An opening
  // this server accepted before is a replay, refused before the target
  // hears of it; Redis (-R) then answers for the other servers.
  if (!adm_remember(l->opening, now)) {
    replayed(w, l, now);
    return;
  }
  pDebug("srlink(): Got CHANDSHAKE2 from %s.", l->peer);
  // The client's socket waits until the relay reads it.
  sr_interest(w, l, false, l->csock, 0);
  if (w->redis) {
    // Still in the handshake list and under its limit while Redis answers.
    l->phase = REMEMBER;
    rds_ask(w->redis, l, l->opening, now);
    return;
  }
  link_remembered(w, l, RDS_NEW, now);
}

// Sends what it can of the answer to a client-first handshake (behind the
// opening, when that has not all gone); the relay sends the rest before
// its records. False when the client has gone (the link is reset).
static bool first_answer(Worker *w, Link *l) {
  if (send_out(l)) return true;
  l->ending = END_CLIENT;
  link_reset(w, l);
  return false;
}

// The client's first message is in: verified and its clock within reach
// of ours, it is answered. When its ephemeral key is surely new (for early
// data can be replayed) the link goes on as an authenticated one whose
// early data the target gets first. When the replay memory cannot vouch
// for the key, the early data is declined and dropped, and the link waits
// for the client's first record.
static void first_done(Worker *w, Link *l, long now) {
  uint64_t ms;
  unsigned char key[8];
  C_noisehs hs{};
  int ok = C_firstopen(&hs, l->psk, l->in, l->first, l->flen, &ms, &l->early, &l->nearly, key);
  OPENSSL_cleanse(l->psk, sizeof l->psk);
  if (!ok) {
    drop(w, l, "client-first handshake message not verified (wrong key?)", false,
         adm_tell(ADM_HANDSHAKE, &l->src, now), MET_HS_WRONG);
    return;
  }
  long long off = static_cast<long long>(ms - C_wallms());
  if (off > C_FIRST_SKEW_MS || off < -C_FIRST_SKEW_MS) {
    C_noisehswipe(&hs);
    met_add(MET_HS_REPLAY);
    if (adm_tell(ADM_REPLAY, &l->src, now))
      pError("srlink(): %s: client clock %lld ms off this server's (more than %ld s); "
             "client-first link refused.", l->peer, off, C_FIRST_SKEW_MS / 1000);
    link_kill(w, l);
    return;
  }
  AdmFresh fresh = adm_rememberwithin(key, now, 2 * C_FIRST_SKEW_MS);
  if (fresh == ADM_SEEN) {
    C_noisehswipe(&hs);
    replayed(w, l, now);
    return;
  }
  l->declined = fresh == ADM_UNSURE;
  unsigned char reply[C_FIRST_ANSWERMAX];
  size_t rlen = C_firstreply(&hs, l->declined, reply, &l->ac);
  if (!rlen) {  // a low-order key: as a message that does not verify
    drop(w, l, "client-first handshake message not verified (wrong key?)", false,
         adm_tell(ADM_HANDSHAKE, &l->src, now), MET_HS_WRONG);
    return;
  }
  l->auth = true;
  memcpy(l->out + l->outlen, reply, rlen);
  l->outlen += static_cast<unsigned>(rlen);
  pDebug("srlink(): Got the client-first handshake from %s: authenticated channel, %s, %zu "
         "bytes of early data.", l->peer, C_suitename(l->ac.suite), l->nearly);
  if (l->declined) {
    // A replay of a message accepted before the memory began (a restart)
    // or before it overflowed would pass: its early data is not taken.
    // The client sends it again in its first record, which only a holder
    // of its ephemeral key can make; the target waits for that.
    met_add(MET_EARLY_DECLINED);
    if (adm_tell(ADM_EARLY, &l->src, now))
      pWarn("srlink(): %s: the replay memory does not reach back %ld s yet; %zu bytes of "
            "early data declined, waiting for the client's first record.", l->peer,
            2 * C_FIRST_SKEW_MS / 1000, l->nearly);
    forget_first(l);
    l->flen = l->nearly = 0;
    l->phase = PROOF;
    l->got = 0;
    if (flush_out(w, l)) handshake_read(w, l, now);
    return;
  }
  met_add(MET_EARLY_FORWARDED);
  sr_interest(w, l, false, l->csock, 0);
  if (w->redis) {
    l->phase = REMEMBER;
    rds_ask(w->redis, l, key, now);
    return;
  }
  link_remembered(w, l, RDS_NEW, now);
}

// The first record of a client whose early data was declined is in
// (l->first[0..flen)): verified, it proves that the client holds the
// handshake's keys, and the link goes on; the record (opened) waits for
// the relay, which passes its data (the early data again) to the target
// first. Redis is not asked: nothing of the link can be replayed now.
static void proof_done(Worker *w, Link *l, long now) {
  C_rectype t;
  unsigned char *content;
  size_t clen, used;
  if (C_recopenproof(&l->ac.recv, l->first, l->flen, &t, &content, &clen, &used) != C_REC_OK) {
    drop(w, l, "client-first link's first record not verified", false,
         adm_tell(ADM_HANDSHAKE, &l->src, now), MET_HS_WRONG);
    return;
  }
  l->ac.peer = t == C_REC_HALF ? 1 : t == C_REC_END ? 2 : 0;
  if (t == C_REC_DATA && clen == 0) {
    forget_first(l);  // nothing in it to keep
    l->flen = 0;
  } else {
    l->early = l->first;
    l->nearly = used;
  }
  pDebug("srlink(): Got the first record from %s: %zu bytes of data.", l->peer, clen);
  sr_interest(w, l, false, l->csock, 0);
  link_remembered(w, l, RDS_NEW, now);
}

void link_remembered(Worker *w, Link *l, RdsAnswer answer, long now) {
  if (answer == RDS_SEEN) {
    replayed(w, l, now);
    return;
  }
  if (answer == RDS_DOWN && rds_strict()) {
    met_add(MET_REF_REDIS);
    if (adm_tell(ADM_STRICT, &l->src, now))
      pError("srlink(): %s: Redis cannot be reached; refused (-X).", l->peer);
    link_kill(w, l);
    return;
  }
  sr_unpend(w, l);
  sr_timerclear(&w->timers, &l->timer);
  met_add(MET_HANDSHAKES);
  met_observe(MET_H_HANDSHAKE, (now - l->born) * 1000);
  if (!adm_take(&l->src, l->peer, now)) {
    link_kill(w, l);
    return;
  }
  l->counted = true;
  l->admitted = true;
  met_mode(l->auth);
  // The client's socket waits until the relay reads it; meanwhile only its
  // errors and hang-up are watched.
  sr_interest(w, l, false, l->csock, EPOLLERR);
  if ((l->first || l->declined) && !first_answer(w, l)) return;
  start_connect(w, l, now);
}

// Sends CHANDSHAKE1 with the offer of the authenticated channel behind its
// 0 byte. False when the link was dropped.
static bool offer(Worker *w, Link *l, long now) {
  unsigned char hello[HELLO_LEN + C_AUTH_OFFERMAX + 1];
  memcpy(hello, CHANDSHAKE1, HELLO_LEN);
  size_t n = C_authoffer_make(&l->offer, l->psk, l->opening, l->out, hello + HELLO_LEN);
  OPENSSL_cleanse(l->psk, sizeof l->psk);
  if (!n) {
    drop(w, l, "couldn't make the offer of the authenticated channel", false,
         adm_tell(ADM_HANDSHAKE, &l->src, now));
    return false;
  }
  hello[HELLO_LEN + n] = 0;
  l->outlen += static_cast<unsigned>(C_frameencode(&l->cs, hello, HELLO_LEN + n + 1, l->out + l->outlen));
  return flush_out(w, l);
}

static void handshake_read(Worker *w, Link *l, long now) {
  for (;;) {
    unsigned char *dst;
    size_t want;
    if (l->phase == OPENING) {
      dst = l->in + l->got;
      want = 8 - l->got;
    } else if (l->phase == FIRSTHEAD) {
      dst = l->in + l->got;
      want = 3 - l->got;
    } else if (l->phase == FIRSTMSG || (l->phase == PROOF && l->first)) {
      dst = l->first + l->fgot;
      want = l->flen - l->fgot;
    } else if (l->phase == PROOF) {
      dst = l->in + l->got;
      want = C_REC_HEAD - l->got;
    } else if (l->phase == HEAD) {
      dst = l->in + l->got;
      want = 2 - l->got;
    } else {
      // Only what the frame holds is read: the relay takes what follows.
      dst = w->scratch;
      want = l->plen - l->pgot;
      if (want > sizeof w->scratch) want = sizeof w->scratch;
    }
    ssize_t n = read(l->csock, dst, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && would_block(errno)) return;
    if (n <= 0) {
      read_failed(w, l, n < 0 ? errno : 0, false, now);
      return;
    }
    size_t got = static_cast<size_t>(n);
    if (l->phase == OPENING) {
      l->got += static_cast<unsigned>(got);
      if (l->got < 8) continue;
      // A PROXY header where the opening belongs: a balancer radidez was
      // not told to trust (-P), or a client pretending to be one.
      ProxyHead ph;
      if (proxy_parse(l->in, 8, &ph) == PROXY_MORE) {
        met_add(MET_HS_PROXY);
        if (adm_tell(ADM_HANDSHAKE, &l->src, now))
          pError("srlink(): %s: PROXY header from an address not trusted (-P); refused.", l->peer);
        link_kill(w, l);
        return;
      }
      if (memcmp(l->in, C_FIRST_TAG, C_AUTH_TAGLEN) == 0) {
        // A client that speaks first; nothing more is sent before its
        // message is in.
        l->phase = FIRSTHEAD;
        l->got = 0;
        continue;
      }
      memcpy(l->opening, l->in, 8);
      C_framedecrypt(&l->cs, l->in, 8);
      memcpy(l->cs.divec, l->in, 8);
      l->cs.dnum = 0;
      l->phase = HEAD;
      l->got = 0;
      if (!offer(w, l, now)) return;
    } else if (l->phase == FIRSTHEAD) {
      l->got += static_cast<unsigned>(got);
      if (l->got < 3) continue;
      l->flen = C_firstlength(l->in);
      if (!l->flen) {
        drop(w, l, "client-first handshake message malformed", false,
             adm_tell(ADM_HANDSHAKE, &l->src, now), MET_HS_MALFORMED);
        return;
      }
      if (!take_first(w, l)) return;
      l->fgot = 0;
      l->phase = FIRSTMSG;
    } else if (l->phase == FIRSTMSG) {
      l->fgot += got;
      if (l->fgot == l->flen) {
        first_done(w, l, now);
        return;
      }
    } else if (l->phase == PROOF && l->first) {
      l->fgot += got;
      if (l->fgot == l->flen) {
        proof_done(w, l, now);
        return;
      }
    } else if (l->phase == PROOF) {
      l->got += static_cast<unsigned>(got);
      if (l->got < C_REC_HEAD) continue;
      // The first record carries the early data again: no more than a
      // message 1 could.
      size_t len = static_cast<size_t>(l->in[0]) << 8 | l->in[1];
      if (len < C_REC_MIN || len > C_REC_MIN + C_FIRST_EARLYMAX) {
        drop(w, l, "client-first link's first record malformed", false,
             adm_tell(ADM_HANDSHAKE, &l->src, now), MET_HS_MALFORMED);
        return;
      }
      l->flen = C_REC_HEAD + len;
      if (!take_first(w, l)) return;
      memcpy(l->first, l->in, C_REC_HEAD);
      l->fgot = C_REC_HEAD;
    } else if (l->phase == HEAD) {
      C_framedecrypt(&l->cs, dst, got);
      l->got += static_cast<unsigned>(got);
      if (l->got < 2) continue;
      l->plen = static_cast<size_t>(l->in[0]) * 256 + l->in[1];
      if (l->plen == 0) {  // the marker instead of an answer
        drop(w, l, "no CHANDSHAKE2 received (wrong key?)", false,
             adm_tell(ADM_HANDSHAKE, &l->src, now), MET_HS_MALFORMED);
        return;
      }
      l->phase = PAYLOAD;
      l->pgot = 0;
    } else {
      C_framedecrypt(&l->cs, dst, got);
      // Only the first bytes decide; the rest of a long payload is counted.
      for (size_t i = 0; i < got && l->pgot + i < AUTH_ANSWER_LEN; i++)
        l->answer[l->pgot + i] = dst[i];
      l->pgot += got;
      if (l->pgot == l->plen) {
        handshake_done(w, l, now);
        return;
      }
    }
  }
}

// ---- the target ----

// An abort's lines, which a key holder can cause at will, go through the
// log limiter.
static bool abort_told(void *arg) {
  return adm_tell(ADM_ABORT, &static_cast<Link *>(arg)->src, C_nowms());
}

static void connected(Worker *w, Link *l) {
  sr_timerclear(&w->timers, &l->timer);
  l->active_at = C_nowms();
  met_observe(MET_H_CONNECT, (l->active_at - l->connect_at) * 1000);
  rs_put(l->addrs);
  l->addrs = nullptr;
  C_nodelay(l->tsock);
  C_keepalive(l->tsock);
  if (l->auth) {
    l->ac.sock = l->csock;
    C_relayinitauth(&l->relay, &l->ac, l->tsock, C_RELAY_SERVER);
    // A client-first link: the rest of the answer, if any, goes to the
    // client before the records, the early data to the target first.
    // A declined one's first record, opened, as if just read from the client.
    if (l->first || l->declined) {
      bool ok = C_relaypreload(&l->relay, l->out + l->outoff, l->outlen - l->outoff, l->early,
                               l->nearly, l->declined);
      forget_first(l);
      if (!ok) {
        C_relayfree(&l->relay);
        link_reset(w, l);
        return;
      }
    }
  } else {
    C_relayinit(&l->relay, &l->cs, l->tsock, C_RELAY_SERVER);
  }
  l->relay.tell = abort_told;
  l->relay.tellarg = l;
  l->relayed = true;
  l->phase = RELAYING;
  pMessage("Starting select() loop");
  // A declined link's first record may be a HALF or END: the relay acts on
  // it at once, as on any record read.
  if (l->declined)
    relay_event(w, l, false, 0, C_nowms());
  else
    update_relay(w, l);
}

// Tries the next address of the target, within the one time limit.
static void try_next(Worker *w, Link *l) {
  while (l->nextaddr < l->addrs->n) {
    const C_addr &a = l->addrs->addrs[l->nextaddr++];
    int s = socket(a.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
      l->lasterr = errno;
      continue;
    }
    sr_notefd(s);
    int r;
    do {
      r = connect(s, reinterpret_cast<const struct sockaddr *>(&a.ss), a.len);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      l->tsock = s;
      connected(w, l);
      return;
    }
    if (errno == EINPROGRESS) {
      l->tsock = s;
      sr_interest(w, l, true, s, EPOLLOUT);
      return;
    }
    l->lasterr = errno;
    close(s);
  }
  target_failed(w, l, true);
}

// Connects with the target's latest addresses, or waits for the first
// answer (within the connect limit, which already runs).
static void connect_target(Worker *w, Link *l) {
  l->addrs = rs_get();
  if (!l->addrs) {
    sr_await(w, l);
    return;
  }
  if (!l->addrs->n) {
    target_failed(w, l, false);
    return;
  }
  try_next(w, l);
}

static void start_connect(Worker *w, Link *l, long now) {
  l->phase = CONNECTING;
  l->connect_at = now;
  if (!sr_timerset(&w->timers, &l->timer, now + ms(C_limit.connect_s))) {
    l->lasterr = ENOMEM;
    target_failed(w, l, true);
    return;
  }
  connect_target(w, l);
}

void link_resolved(Worker *w, Link *l, long) {
  if (l->phase == CONNECTING) connect_target(w, l);
}

static void connect_ready(Worker *w, Link *l) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(l->tsock, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
  if (err == 0) {
    connected(w, l);
    return;
  }
  l->lasterr = err;
  sr_interest(w, l, true, l->tsock, 0);
  close(l->tsock);
  l->tsock = -1;
  l->treg = false;
  try_next(w, l);
}

// No connection to the target: the client learns at once that its link
// failed, through a reset rather than the marker, so that its application
// sees no complete (empty) stream.
// A key holder can cause it at will: through the log limiter.
static void target_failed(Worker *w, Link *l, bool resolved) {
  if (adm_tell(ADM_TARGET, &l->src, C_nowms())) {
    if (resolved)
      pError("makesockto(): Couldn't connect make connection: %s", strerror(l->lasterr));
    else
      pError("Couldn't resolve remote host name.\n");
    pError("srlink(): Couldn't connect to target %s:%d; ending the link.", rname, rport);
  }
  l->ending = END_CONNECT;
  link_reset(w, l);
}

// ---- the relay ----

static uint32_t to_epoll(short ev) {
  return (ev & POLLIN ? EPOLLIN : 0u) | (ev & POLLOUT ? EPOLLOUT : 0u);
}

static short to_poll(uint32_t ev) {
  return static_cast<short>((ev & EPOLLIN ? POLLIN : 0) | (ev & EPOLLOUT ? POLLOUT : 0) |
                            (ev & EPOLLERR ? POLLERR : 0) | (ev & EPOLLHUP ? POLLHUP : 0));
}

// Registers what the relay waits for. A socket that waits for nothing
// stays registered for its errors and hang-up while the relay asks for
// that, so a peer that goes away is seen whatever the buffers hold; a
// relay whose peer is gone has a deadline.
static void update_relay(Worker *w, Link *l) {
  short re, le;
  bool wr, wl;
  C_relaywant(&l->relay, &re, &le);
  C_relaywatch(&l->relay, &wr, &wl);
  uint32_t cev = to_epoll(re), tev = to_epoll(le);
  sr_interest(w, l, false, l->csock, cev || !wr ? cev : static_cast<uint32_t>(EPOLLERR));
  sr_interest(w, l, true, l->tsock, tev || !wl ? tev : static_cast<uint32_t>(EPOLLERR));
  long due = C_relaydue(&l->relay);
  // -i: the idle time runs from the last event on either socket.
  if (w->idle_ms && (due < 0 || l->active_at + w->idle_ms < due)) due = l->active_at + w->idle_ms;
  if (due < 0)
    sr_timerclear(&w->timers, &l->timer);
  else if (!sr_timerset(&w->timers, &l->timer, due))
    link_reset(w, l);
}

// -i: nothing moved either way for the idle time. Not an orderly end but
// an abort: both sockets are reset, and the client gets no end-of-link
// marker.
static void idle_end(Worker *w, Link *l, long now) {
  if (adm_tell(ADM_IDLE, &l->src, now))
    pWarn("srlink(): %s: no data either way for %ld seconds; link ended.", l->peer,
          w->idle_ms / 1000);
  l->ending = END_IDLE;
  link_reset(w, l);
}

// An event on a socket (`ev`), or the relay's deadline (`ev` 0).
static void relay_event(Worker *w, Link *l, bool target, uint32_t ev, long now) {
  if (ev) l->active_at = now;
  short rev = target ? 0 : to_poll(ev), lev = target ? to_poll(ev) : 0;
  bool running = !l->relay.end;
  // -T: data waited for a side that took none of it. An abort: the stalled
  // side is reset at once, the other once it has what it is owed.
  if (C_relaystep(&l->relay, rev, lev) == C_RELAY_STALL && running &&
      adm_tell(ADM_STALL, &l->src, now))
    pWarn("srlink(): %s: data waited %u seconds for a side that took none of it; link ended.",
          l->peer, C_limit.stall_s);
  count_bytes(l);
  if (!C_relayover(&l->relay)) {
    update_relay(w, l);
    return;
  }
  C_relayfree(&l->relay);
  l->relayed = false;
  l->ending = link_relayending(&l->relay);
  start_drain(w, l, now, l->relay.aborted);
}

// Sends the opening and CHANDSHAKE1 and waits for the client's answer.
static void greet(Worker *w, Link *l, long now) {
  if (VERBOSE && adm_tell(ADM_CONNECT, &l->src, now)) pMessage("Connection from %s.", l->peer);
  // The opening: 8 random bytes encrypted from a zero vector; they become
  // the sending vector. CHANDSHAKE1 and the offer follow once the client's
  // opening is in, since the offer's handshakes cover both openings.
  l->cs.sock = l->csock;
  w->keyrec = key_take(w->index);  // the newest key, even before the wake-up that announces it
  memcpy(&l->cs.sched, &w->keyrec->sched, sizeof l->cs.sched);
  memcpy(l->psk, w->keyrec->psk, sizeof l->psk);
  unsigned char junk[8];
  if (!C_kerneljunk(junk)) C_getjunk(junk);
  C_cfb64_encrypt(junk, l->out, 8, &l->cs.sched, l->cs.eivec, &l->cs.ennum);
  memcpy(l->cs.eivec, junk, 8);
  l->cs.ennum = 0;
  l->outlen = 8;
  l->phase = OPENING;
  if (flush_out(w, l)) handshake_read(w, l, now);
}

// A trusted balancer's connection that does not begin with a valid PROXY
// header: `why` says what came instead.
static void proxy_refused(Worker *w, Link *l, const char *why, long now) {
  met_add(MET_HS_PROXY);
  if (adm_tell(ADM_PROXY, &l->src, now))
    pError("srlink(): %s: %s from a trusted balancer (-P); refused.", l->peer, why);
  link_kill(w, l);
}

// Makes the client at `ss` the link's source in its worker's handshake
// list, pushing out that source's oldest handshake when it holds its
// share. False when the link was dropped (no memory).
static bool regroup(Worker *w, Link *l, const struct sockaddr_storage *ss, long now) {
  adm_leave(w->groups, &l->member);
  adm_source(ss, &l->src);
  if (auto *own = static_cast<Link *>(adm_crowded(w->groups, &l->src))) {
    link_kill(w, own);
    adm_evicted(now);
  }
  if (adm_join(w->groups, &l->member, &l->src)) return true;
  link_kill(w, l);
  return false;
}

// Reads the PROXY header of a trusted balancer's connection, and not a byte
// more: what follows is the client's. The bytes are looked at before they
// are taken; a header that comes in pieces is kept in l->hdr meanwhile.
static void proxy_read(Worker *w, Link *l, long now) {
  unsigned char *buf = w->scratch;
  for (;;) {
    size_t have = l->hdrlen;
    if (have) memcpy(buf, l->hdr, have);
    ssize_t n = recv(l->csock, buf + have, PROXY_MAX - have, MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && would_block(errno)) return;
    if (n <= 0) {
      proxy_refused(w, l, have ? "connection closed inside the PROXY header"
                               : "no PROXY header", now);
      return;
    }
    ProxyHead h;
    ProxyKind kind = proxy_parse(buf, have + static_cast<size_t>(n), &h);
    if (kind == PROXY_INVALID) {
      bool begun = buf[0] == 'P' || buf[0] == '\r';  // as either version does
      proxy_refused(w, l, begun ? "invalid PROXY header" : "no PROXY header", now);
      return;
    }
    if (kind == PROXY_LOCAL) {  // the balancer's health check: nothing to say
      link_kill(w, l);
      return;
    }
    // Takes all that was looked at when the header goes on past it, else
    // the header's rest.
    size_t take = kind == PROXY_MORE ? static_cast<size_t>(n) : h.len - have;
    if (kind == PROXY_MORE && !l->hdr) {
      l->hdr = static_cast<unsigned char *>(malloc(PROXY_MAX));
      if (!l->hdr) {
        pError("Couldn't allocate a link.");
        link_kill(w, l);
        return;
      }
    }
    ssize_t r;
    do {
      r = read(l->csock, buf + have, take);
    } while (r < 0 && errno == EINTR);
    if (r != static_cast<ssize_t>(take)) {
      proxy_refused(w, l, "connection failed inside the PROXY header", now);
      return;
    }
    if (kind == PROXY_MORE) {
      memcpy(l->hdr + have, buf + have, take);
      l->hdrlen += static_cast<unsigned>(take);
      continue;
    }
    free(l->hdr);
    l->hdr = nullptr;
    l->hdrlen = 0;
    // The balancer's own address stands when the header names none.
    if (h.src.ss_family != AF_UNSPEC) {
      proxy_addrtext(&h.src, l->peer, sizeof l->peer);
      // From here on the client, not the balancer, is the source.
      if (!regroup(w, l, &h.src, now)) return;
    }
    greet(w, l, now);
    return;
  }
}

void link_new(Worker *w, int s, const struct sockaddr_storage *ss, long now) {
  if (adm_full(now)) {
    close(s);
    return;
  }
  // A source holding its share of the handshake list makes room by
  // dropping its own oldest entry; a full list by dropping the oldest entry
  // of the source that holds most. A peer without the key cannot keep newer
  // clients out, and a few sources together cannot push out everyone
  // else's handshakes.
  AdmSource src;
  adm_source(ss, &src);
  if (auto *own = static_cast<Link *>(adm_crowded(w->groups, &src))) {
    link_kill(w, own);
    adm_evicted(now);
  } else if (w->npending >= w->pending_cap && w->phead) {
    auto *old = static_cast<Link *>(adm_biggest(w->groups));
    link_kill(w, old ? old : w->phead);
    adm_evicted(now);
  }
  auto *l = static_cast<Link *>(calloc(1, sizeof(Link)));
  if (!l) {
    pError("Couldn't allocate a link.");
    close(s);
    return;
  }
  sr_adopt(w, l);
  sr_notefd(s);
  l->csock = s;
  l->tsock = l->d[0].fd = l->d[1].fd = -1;
  l->timer.owner = l;
  l->born = now;
  proxy_addrtext(ss, l->peer, sizeof l->peer);
  l->src = src;
  C_nodelay(s);
  C_keepalive(s);
  // The PROXY header, like the handshake, must come within the limit.
  if (!sr_pend(w, l) || !sr_timerset(&w->timers, &l->timer, now + ms(C_limit.handshake_s))) {
    link_kill(w, l);
    return;
  }
  if (w->trust && proxy_trusted(w->trust, ss)) {
    l->phase = PROXYHDR;
    sr_interest(w, l, false, s, EPOLLIN);
    proxy_read(w, l, now);
    return;
  }
  greet(w, l, now);
}

void link_timer(Worker *w, Link *l, long now) {
  switch (l->phase) {
    case PROXYHDR:
      met_add(MET_HS_TIMEOUT);
      if (adm_tell(ADM_PROXY, &l->src, now))
        pError("srlink(): %s: no PROXY header within %u seconds from a trusted balancer (-P); "
               "refused.", l->peer, C_limit.handshake_s);
      link_kill(w, l);
      break;
    case OPENING:
    case FIRSTHEAD:
    case FIRSTMSG:
    case PROOF:
    case HEAD:
    case PAYLOAD: read_failed(w, l, EINTR, true, now); break;
    case REMEMBER: drop(w, l, "", true, adm_tell(ADM_HANDSHAKE, &l->src, now)); break;
    case CONNECTING:
      l->lasterr = ETIMEDOUT;
      target_failed(w, l, true);
      break;
    case DRAINING: drain_check(w, l, now); break;
    case RELAYING:
      // The relay's deadline, or -i's: whichever came first.
      if (w->idle_ms && now - l->active_at >= w->idle_ms)
        idle_end(w, l, now);
      else
        relay_event(w, l, false, 0, now);
      break;
    case DEAD: break;
  }
}

void link_event(Worker *w, Link *l, bool target, uint32_t ev, long now) {
  switch (l->phase) {
    case PROXYHDR:
      if (!target) proxy_read(w, l, now);
      break;
    case OPENING:
    case FIRSTHEAD:
    case FIRSTMSG:
    case PROOF:
    case HEAD:
    case PAYLOAD:
      if (target) break;
      if (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP) && l->outoff < l->outlen && !flush_out(w, l))
        break;
      if (ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) handshake_read(w, l, now);
      break;
    case CONNECTING:
      if (target)
        connect_ready(w, l);
      else {
        l->ending = END_CLIENT;
        link_reset(w, l);  // the client has gone: so does the target, connected or not
      }
      break;
    case REMEMBER: break;
    case RELAYING: relay_event(w, l, target, ev, now); break;
    case DRAINING: drain_read(w, l, target, now); break;
    case DEAD: break;
  }
}

