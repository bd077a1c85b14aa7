#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause
"""An independent peer of the authenticated channel, for the tests.

Written apart from the C++ code: Noise comes from dissononce, X25519, the
AEADs, HKDF and Blowfish from python3-cryptography. Run it with
/usr/bin/python3 (dissononce is a Debian package).

  noisepeer.py ref SUITE INTERVAL COUNT
      prints reference values (name=hex lines) that tests/test_noise.cpp
      compares with the C++ code: a handshake with fixed keys, transport
      messages around a Rekey, records under a rekey interval, the PSK.

  noisepeer.py example [DOC]
      prints every byte of one authenticated link made from fixed inputs
      (the worked example of docs/protocol.md); with DOC, checks that the
      document's ```example block is exactly that.

  noisepeer.py vectors FILE
      checks this peer's Blowfish CFB64 opening and frames against the
      known-answer transcripts (tests/vectors/wire.txt); exit 0 when all match.

  noisepeer.py server|client [options]
      one link of the wire, as radidez (server: listens, offers the
      authenticated mode) or as tarnel (client: connects, answers an offer).
      The bytes of --send go to the other end (as if from the target, or
      from the application); what arrives is written to --recv. At the end
      one line goes to standard output:
        noisepeer: mode=auth|first|declined|classic|refused suite=NAME sent=N received=N end=WHAT
      where WHAT is END (orderly, authenticated), marker (orderly, classic),
      abort (the connection ended without END/marker), bad (a record that
      failed) or refused (the handshake was refused). Exit status: 0 for an
      orderly end, 1 otherwise.

      --listen-fd N | --listen HOST:PORT   (server) the listening socket
      --connect HOST:PORT                  (client) the server
      --key FILE           the 16-byte key file
      --suites IDS         (server) suites offered, e.g. 1,2 (default);
                           "none": a classic server that makes no offer
      --suite ID           (client) the suite picked from an offer
                           (default: 1 when offered, else the first)
      --classic            (client) ignore any offer: a classic client
      --first              (client) speak first, as tarnel -A does: the
                           initiator's message 1 carries the clock and up
                           to 16384 bytes of --send as early data
                           (mode=first in the report line; mode=declined
                           when the server declined the early data, which
                           then goes again as the first record)
      --require-auth       refuse the classic mode (as -A does)
      --send FILE          bytes to send (default: none)
      --recv FILE          where the received bytes go (default: discarded)
      --hold               end the sending side only once the other end's
                           HALF (or marker) has arrived, so that it ends first
      --chunk N            DATA content per record (default 16384)
      --corrupt N          flip a bit of the tag of DATA record N (from 0)
      --cut                once the data is sent, close without HALF, END
                           or marker (end=cut)
      --timeout SECS       give up after this long (default 30)
"""
import os
import select
import socket
import struct
import sys
import time
import warnings

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from dissononce.dh.keypair import KeyPair
from dissononce.dh.private import PrivateKey
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.extras.dh.dangerous.dh_nogen import NoGenDH
from dissononce.extras.meta.protocol.factory import NoiseProtocolFactory

SUITES = {1: "AESGCM", 2: "ChaChaPoly"}
PSK_INFO = b"tarnel authenticated channel v1 psk"
REC_DATA, REC_HALF, REC_END = 0, 1, 2
RESERVED_NONCE = 2**64 - 1


def psk_from_key(key16):
    """The handshake's PSK from the 16-byte key (HKDF-SHA256, empty salt)."""
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=PSK_INFO).derive(key16)


def handshake(suite, initiator, psk, prologue, eph=None):
    """A dissononce handshake state of NNpsk0 for `suite` (1 or 2), with the
    ephemeral private key `eph` when given."""
    proto = NoiseProtocolFactory().get_noise_protocol("Noise_NNpsk0_25519_%s_SHA256" % SUITES[suite])
    dh = NoGenDH(X25519DH(), PrivateKey(eph)) if eph is not None else None
    hs = proto.create_handshakestate(dh=dh)
    hs.initialize(proto.pattern, initiator, prologue, psks=(psk,))
    return hs


class Cipher:
    """One direction's transport state: key, counter, the suite's cipher.

    dissononce's own CipherState.rekey keeps the whole 48-byte output and
    resets the counter; Noise's Rekey takes the first 32 bytes and leaves
    the counter alone, which is what this does."""

    def __init__(self, dcs):
        self.cipher = dcs.cipher
        self.k = dcs._key
        self.n = 0

    def seal(self, plain, ad=b""):
        assert self.n != RESERVED_NONCE
        c = self.cipher.encrypt(self.k, self.n, ad, plain)
        self.n += 1
        return c

    def open(self, data, ad=b""):
        assert self.n != RESERVED_NONCE
        p = self.cipher.decrypt(self.k, self.n, ad, data)
        self.n += 1
        return p

    def rekey(self):
        self.k = self.cipher.encrypt(self.k, RESERVED_NONCE, b"", bytes(32))[:32]


class Records:
    """The record codec over a pair of transport states."""

    def __init__(self, send, recv, interval=2**20):
        self.send, self.recv, self.interval = send, recv, interval

    def seal(self, rtype, content=b""):
        body = self.send.seal(bytes([rtype]) + content)
        if self.send.n % self.interval == 0:
            self.send.rekey()
        return struct.pack(">H", len(body)) + body

    def take(self, buf):
        """(type, content, used) of the whole record at the front of buf,
        or None when it is not whole yet; raises on anything bad."""
        if len(buf) < 2:
            return None
        (L,) = struct.unpack(">H", bytes(buf[:2]))
        if L < 17:
            raise ValueError("record length %d" % L)
        if len(buf) < 2 + L:
            return None
        plain = self.recv.open(bytes(buf[2:2 + L]))
        if self.recv.n % self.interval == 0:
            self.recv.rekey()
        rtype, content = plain[0], plain[1:]
        if rtype == REC_DATA and not content or rtype in (REC_HALF, REC_END) and content or rtype > 2:
            raise ValueError("record type %d with %d bytes" % (rtype, len(content)))
        return rtype, content, 2 + L


# Fixed keys of the reference values (those of Noise's published vectors).
REF_INIT_E = bytes(range(0x20, 0x40))
REF_RESP_E = bytes(range(0x41, 0x61))
REF_KEY16 = b"0123456789abcdef"
REF_PROLOGUE = b"reference prologue"


# A point of order 8 on Curve25519: X25519 with it gives all zeros.
LOW_ORDER_POINT = bytes.fromhex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")


class ForgedDH(X25519DH):
    """An ephemeral key that is only a public key, with the DH result the
    forger knows it gives: how a peer holding the PSK would try a
    low-order point."""

    def __init__(self, pub, shared):
        super().__init__()
        self.pub, self.shared = pub, shared

    def generate_keypair(self, privatekey=None):
        return KeyPair(PublicKey(self.pub), PrivateKey(bytes(32)))

    def dh(self, keypair, publickey):
        return self.shared


def forged(suite, initiator, psk, prologue, dh, first=None):
    proto = NoiseProtocolFactory().get_noise_protocol("Noise_NNpsk0_25519_%s_SHA256" % SUITES[suite])
    hs = proto.create_handshakestate(dh=dh)
    hs.initialize(proto.pattern, initiator, prologue, psks=(psk,))
    if first is not None:
        hs.read_message(first, bytearray())
    m = bytearray()
    hs.write_message(b"", m)
    return bytes(m)


def reference(suite, interval, count):
    out = []
    psk = psk_from_key(REF_KEY16)
    out.append(("psk", psk))
    i = handshake(suite, True, psk, REF_PROLOGUE, REF_INIT_E)
    r = handshake(suite, False, psk, REF_PROLOGUE, REF_RESP_E)
    m0 = bytearray()
    i.write_message(b"", m0)
    r.read_message(bytes(m0), bytearray())
    m1 = bytearray()
    r_send, r_recv = r.write_message(b"", m1)[::-1]
    i_send, i_recv = i.read_message(bytes(m1), bytearray())
    out += [("msg0", bytes(m0)), ("msg1", bytes(m1))]
    # Low-order ephemeral keys from a side that holds the PSK. The forging
    # itself is checked: with the genuine key and DH result it gives the
    # genuine message 2.
    resp = X25519DH().generate_keypair(PrivateKey(REF_RESP_E))
    shared = X25519DH().dh(resp, PublicKey(bytes(m0[:32])))
    assert forged(suite, False, psk, REF_PROLOGUE, ForgedDH(resp.public.data, shared), bytes(m0)) == m1
    out.append(("lowmsg1", forged(suite, False, psk, REF_PROLOGUE, ForgedDH(LOW_ORDER_POINT, bytes(32)), bytes(m0))))
    out.append(("lowmsg0", forged(suite, True, psk, REF_PROLOGUE, ForgedDH(LOW_ORDER_POINT, bytes(32)))))
    # Transport messages of the initiator: two, Rekey, two more.
    t = Cipher(i_send)
    for j in range(4):
        if j == 2:
            t.rekey()
        out.append(("t%d" % j, t.seal(b"message %d" % j)))
    # Records of the responder under the rekey interval.
    recs = Records(Cipher(r_send), Cipher(r_recv), interval)
    out.append(("records", b"".join(recs.seal(REC_DATA, b"record %d" % j) for j in range(count))))
    return out


# ---- The classic channel: Blowfish CFB64 opening and frames ----

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from cryptography.hazmat.primitives.ciphers import Cipher as _BF, algorithms as _alg, modes as _modes

HELLO = b"You still there?\0"
REPLY = b"Yup, I am still here.\0"
TAG = b"tnlauth1"
FIRST = b"tnlfirst"
EARLY_MAX = 16384


def _bf(key16, iv, decrypt=False):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        c = _BF(_alg.Blowfish(key16), _modes.CFB(iv))
        return c.decryptor() if decrypt else c.encryptor()


def opening_bytes(key16, junk):
    """The 8 bytes an end sends: its junk encrypted from a zero vector."""
    return _bf(key16, bytes(8)).update(junk)


def opening_junk(key16, wire):
    return _bf(key16, bytes(8), decrypt=True).update(wire)


def frame(payload):
    return struct.pack(">H", len(payload)) + payload


def check_vectors(path):
    """The opening and every frame of each transcript, both directions."""
    sessions, cur = [], None
    with open(path) as f:
        for line in f:
            w = line.split()
            if not w or w[0].startswith("#"):
                continue
            if w[0] == "key":
                cur = {"key": bytes.fromhex(w[1]), "c2s": [], "s2c": []}
                sessions.append(cur)
            elif w[0] in ("c2s", "s2c"):
                cur[w[0]].append((bytes.fromhex(w[1]), bytes.fromhex(w[2])))
            else:
                cur[w[0]] = bytes.fromhex(w[1])
    frames = 0
    for s in sessions:
        key = s["key"]
        for who, d in (("c", "c2s"), ("s", "s2c")):
            if opening_bytes(key, s[who + "_junk"]) != s[who + "_open"]:
                raise SystemExit("opening differs for key %s" % key.hex())
            if opening_junk(key, s[who + "_open"]) != s[who + "_junk"]:
                raise SystemExit("opening does not decrypt for key %s" % key.hex())
            enc = _bf(key, s[who + "_junk"])
            dec = _bf(key, s[who + "_junk"], decrypt=True)
            for clear, wire in s[d]:
                if enc.update(clear) != wire or dec.update(wire) != clear:
                    raise SystemExit("frame differs for key %s, %s" % (key.hex(), d))
                frames += 1
    if len(sessions) < 2 or frames < 10:
        raise SystemExit("too few transcripts in %s" % path)
    print("vectors: %d sessions, %d frames match" % (len(sessions), frames))


# ---- One link ----

class Refused(Exception):
    pass


class Link:
    def __init__(self, sock, key16, opts):
        self.sock, self.key, self.o = sock, key16, opts
        self.raw = bytearray()  # received, not yet taken
        self.deadline = time.monotonic() + opts.timeout
        self.sent = self.received = 0
        self.out = open(opts.recv, "wb") if opts.recv else None
        self.data = open(opts.send, "rb").read() if opts.send else b""
        self.mode, self.suite = "refused", None
        self.nrec = 0  # DATA records sent
        self.skip = 0  # bytes of self.data already sent as early data

    def wait(self, readable=True):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise Refused("timed out")
        r, w, _ = select.select([self.sock] if readable else [], [] if readable else [self.sock], [], left)
        if not (r or w):
            raise Refused("timed out")

    def read_exact(self, n):
        while len(self.raw) < n:
            self.wait()
            b = self.sock.recv(65536)
            if not b:
                raise Refused("connection closed in the handshake")
            self.raw += b
        got = bytes(self.raw[:n])
        del self.raw[:n]
        return got

    def send_all(self, b):
        self.sock.sendall(b)

    # The classic opening and the CFB streams of the handshake frames.
    def open_channel(self):
        junk = os.urandom(8)
        self.my_open = opening_bytes(self.key, junk)
        self.send_all(self.my_open)
        self.peer_open = self.read_exact(8)
        self.enc = _bf(self.key, junk)
        self.dec = _bf(self.key, opening_junk(self.key, self.peer_open), decrypt=True)

    def send_frame(self, payload):
        self.send_all(self.enc.update(frame(payload)))

    def read_frame(self):
        (L,) = struct.unpack(">H", self.dec.update(self.read_exact(2)))
        return self.dec.update(self.read_exact(L)) if L else None

    def prologue(self, client_open, server_open, ids):
        return TAG + client_open + server_open + HELLO + REPLY + bytes([len(ids)]) + bytes(ids)

    # radidez's side.
    def serve(self):
        self.open_channel()
        ids = self.o.suites
        if not ids:
            self.send_frame(HELLO)
        else:
            pro = self.prologue(self.peer_open, self.my_open, ids)
            eph = os.urandom(32)
            psk = psk_from_key(self.key)
            states, offer = {}, TAG + bytes([len(ids)])
            for sid in ids:
                hs = handshake(sid, True, psk, pro, eph)
                m = bytearray()
                hs.write_message(b"", m)
                states[sid] = hs
                offer += bytes([sid]) + bytes(m)
            self.send_frame(HELLO + offer + b"\0")
        ans = self.read_frame()
        if ans == REPLY:
            if self.o.require_auth and ids:
                raise Refused("the client did not answer the offer")
            self.mode = "classic"
            return None
        if not ids or ans is None or len(ans) != len(REPLY) + 8 + 1 + 48 + 1 or \
                not ans.startswith(REPLY + TAG) or ans[-1] != 0 or ans[len(REPLY) + 8] not in states:
            raise Refused("malformed answer")
        sid = ans[len(REPLY) + 8]
        try:
            send, recv = states[sid].read_message(ans[len(REPLY) + 9:-1], bytearray())
        except Exception as e:
            raise Refused("answer does not verify: %s" % e)
        self.mode, self.suite = "auth", sid
        return Records(Cipher(send), Cipher(recv))

    # tarnel's side.
    def connect(self):
        self.open_channel()
        hello = self.read_frame()
        if hello is None or not hello.startswith(HELLO):
            raise Refused("no CHANDSHAKE1")
        rest = hello[len(HELLO):]
        if self.o.classic or not rest.startswith(TAG):
            if self.o.require_auth:
                raise Refused("the server made no offer")
            self.send_frame(REPLY)
            self.mode = "classic"
            return None
        c = rest[8] if len(rest) > 8 else 0
        ids = list(rest[9:9 + 49 * c:49])
        if c not in (1, 2) or len(rest) != 9 + 49 * c + 1 or rest[-1] != 0 or \
                len(set(ids)) != c or any(i not in SUITES for i in ids):
            raise Refused("malformed offer")
        sid = self.o.suite if self.o.suite else (1 if 1 in ids else ids[0])
        if sid not in ids:
            raise Refused("suite %d not offered" % sid)
        at = 9 + 49 * ids.index(sid) + 1
        hs = handshake(sid, False, psk_from_key(self.key), self.prologue(self.my_open, self.peer_open, ids))
        try:
            hs.read_message(rest[at:at + 48], bytearray())
        except Exception as e:
            raise Refused("offer does not verify: %s" % e)
        m = bytearray()
        recv, send = hs.write_message(b"", m)
        self.send_frame(REPLY + TAG + bytes([sid]) + bytes(m) + b"\0")
        self.mode, self.suite = "auth", sid
        return Records(Cipher(send), Cipher(recv))

    # tarnel -A's side: the client speaks first, as the initiator.
    def connect_first(self):
        sid = self.o.suite or 1
        early = self.data[:EARLY_MAX]
        hs = handshake(sid, True, psk_from_key(self.key), TAG + FIRST + bytes([sid]))
        m = bytearray()
        hs.write_message(struct.pack(">Q", int(time.time() * 1000)) + early, m)
        self.send_all(FIRST + bytes([sid]) + struct.pack(">H", len(m)) + bytes(m))
        self.skip = len(early)
        self.sent += len(early)
        self.read_exact(8)  # radidez's opening, not used here
        (L,) = struct.unpack(">H", self.read_exact(2))
        if L not in (48, 49):
            raise Refused("no answer to the client-first message")
        payload = bytearray()
        try:
            send, recv = hs.read_message(self.read_exact(L), payload)
        except Exception as e:
            raise Refused("answer does not verify: %s" % e)
        # Empty: the early data went to the target. 0x01: radidez declined
        # it (it cannot tell the message from a replay); it goes again as
        # the first record, which proves that we hold the handshake's keys
        # (an empty DATA record when there was none).
        if bytes(payload) not in (b"", b"\x01"):
            raise Refused("message 2's payload is %r" % bytes(payload))
        recs = Records(Cipher(send), Cipher(recv))
        self.mode, self.suite = "declined" if payload else "first", sid
        if payload:
            rec = bytearray(recs.seal(REC_DATA, early))
            if self.nrec == self.o.corrupt:
                rec[-1] ^= 0x01
            self.nrec += 1
            self.send_all(bytes(rec))
        return recs

    def deliver(self, b):
        self.received += len(b)
        if self.out:
            self.out.write(b)

    def relay(self, recs):
        """Both directions until the link ends; returns how it ended."""
        self.sock.setblocking(False)
        pending = bytearray()  # wire bytes not yet written
        at = self.skip         # next byte of self.data to send
        ended_input = False    # our HALF/END (or marker) queued
        peer_half = False      # the peer's HALF (or classic marker) arrived
        closing = False        # END sent or received: finish writing, then close
        got_end = False        # the peer's END arrived
        chunk = self.o.chunk if recs else min(self.o.chunk, 1024)
        if not recs:  # classic: self.raw holds decrypted bytes from here on
            self.raw = bytearray(self.dec.update(bytes(self.raw)))
            peer_half = self.take_frames() == "marker"
        while True:
            if time.monotonic() > self.deadline:
                return "timeout"
            # Queue more of our data while little is pending.
            while at < len(self.data) and len(pending) < 262144 and not closing:
                part = self.data[at:at + chunk]
                if recs:
                    rec = bytearray(recs.seal(REC_DATA, part))
                    if self.nrec == self.o.corrupt:
                        rec[-1] ^= 0x01  # a bit of the tag
                    self.nrec += 1
                    pending += rec
                else:
                    pending += self.enc.update(frame(part))
                at += len(part)
                self.sent += len(part)
            if self.o.cut and at >= len(self.data) and not pending:
                # Gone without a word: no HALF, END or marker.
                self.sock.shutdown(socket.SHUT_WR)
                return "cut"
            if at >= len(self.data) and not ended_input and not closing and not self.o.cut and \
                    (peer_half or not self.o.hold):
                ended_input = True
                if not recs:
                    pending += self.enc.update(frame(b""))
                elif peer_half:
                    pending += recs.seal(REC_END)
                    closing = True
                else:
                    pending += recs.seal(REC_HALF)
            if closing and not pending:
                self.sock.shutdown(socket.SHUT_WR)
                return "END" if recs else "marker"
            if not recs and ended_input and peer_half and not pending:
                return "marker"
            r, w, _ = select.select([self.sock], [self.sock] if pending else [], [], 0.2)
            if w:
                try:
                    n = self.sock.send(pending)
                    del pending[:n]
                except BlockingIOError:
                    pass
                except OSError:
                    return "abort"
            if r:
                try:
                    b = self.sock.recv(262144)
                except BlockingIOError:
                    continue
                except OSError:
                    return "abort"
                if not b:
                    # After the peer's END its close is orderly; else an abort.
                    return "END" if got_end else "abort"
                if not recs:
                    self.raw += self.dec.update(b)
                    if self.take_frames() == "marker":
                        peer_half = True
                    continue
                self.raw += b
                while True:
                    try:
                        got = recs.take(self.raw)
                    except Exception:
                        return "bad"
                    if got is None:
                        break
                    rtype, content, used = got
                    del self.raw[:used]
                    if got_end or (closing or peer_half) and rtype != REC_END:
                        return "bad"  # nothing may follow END, only END a HALF
                    if rtype == REC_DATA:
                        self.deliver(content)
                    elif rtype == REC_HALF:
                        peer_half = True
                        if ended_input and not closing:
                            # The HALFs crossed: both inputs have ended, END closes.
                            pending += recs.seal(REC_END)
                            closing = True
                    else:
                        got_end = True
                        if not pending:
                            return "END"
                        closing = True  # finish writing what is queued (a crossing END)

    def take_frames(self):
        """Classic: whole decrypted frames off the front of self.raw
        (which holds decrypted bytes here)."""
        seen = None
        while len(self.raw) >= 2:
            (L,) = struct.unpack(">H", bytes(self.raw[:2]))
            if len(self.raw) < 2 + L:
                break
            if L == 0:
                del self.raw[:2]
                seen = "marker"
                break
            self.deliver(bytes(self.raw[2:2 + L]))
            del self.raw[:2 + L]
        return seen


class Options:
    def __init__(self, argv):
        self.listen_fd = self.listen = self.connect = self.key = None
        self.send = self.recv = None
        self.suites, self.suite = [1, 2], None
        self.classic = self.require_auth = self.hold = self.first = False
        self.chunk, self.timeout = 16384, 30.0
        self.cut, self.corrupt = False, -1
        i = 0
        while i < len(argv):
            a = argv[i]
            flag = a in ("--classic", "--require-auth", "--hold", "--cut", "--first")
            if flag:
                setattr(self, a[2:].replace("-", "_"), True)
                i += 1
                continue
            if i + 1 >= len(argv):
                raise SystemExit("%s needs a value" % a)
            v = argv[i + 1]
            i += 2
            if a == "--listen-fd":
                self.listen_fd = int(v)
            elif a in ("--listen", "--connect", "--key", "--send", "--recv"):
                setattr(self, a[2:], v)
            elif a == "--suites":
                self.suites = [] if v == "none" else [int(x) for x in v.split(",")]
            elif a == "--suite":
                self.suite = int(v)
            elif a == "--corrupt":
                self.corrupt = int(v)
            elif a == "--chunk":
                self.chunk = int(v)
            elif a == "--timeout":
                self.timeout = float(v)
            else:
                raise SystemExit("unknown option %s" % a)


def hostport(text):
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


def run_link(role, argv):
    o = Options(argv)
    key = open(o.key, "rb").read(16)
    if role == "server":
        if o.listen_fd is not None:
            lsock = socket.socket(fileno=o.listen_fd)
        else:
            lsock = socket.create_server(hostport(o.listen))
        lsock.settimeout(o.timeout)
        sock, _ = lsock.accept()
        sock.settimeout(None)
        lsock.close()
    else:
        sock = socket.create_connection(hostport(o.connect), timeout=o.timeout)
        sock.settimeout(None)
    link = Link(sock, key, o)
    try:
        if role == "server":
            recs = link.serve()
        else:
            recs = link.connect_first() if o.first else link.connect()
        end = link.relay(recs)
    except Refused as e:
        link.mode, end = "refused", "refused (%s)" % e
    except OSError as e:
        link.mode, end = "refused", "refused (%s)" % e.strerror
    if end in ("bad", "abort", "timeout") or end.startswith("refused"):
        # An abort is passed on as a reset.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    elif end in ("END", "marker", "cut"):
        # Closed in order: wait (briefly) for the other end to close too.
        sock.setblocking(True)
        sock.settimeout(max(0.1, link.deadline - time.monotonic()))
        try:
            while sock.recv(65536):
                pass
        except OSError:
            pass
    sock.close()
    if link.out:
        link.out.close()
    sys.stdout.write("noisepeer: mode=%s suite=%s sent=%d received=%d end=%s\n" % (
        link.mode, SUITES.get(link.suite, "none"), link.sent, link.received, end))
    sys.stdout.flush()
    return 0 if end in ("END", "marker") else 1


def example():
    """Every byte of one authenticated link from fixed inputs, for
    docs/protocol.md: (label, bytes) in wire order."""
    key = bytes(range(16))
    cjunk, sjunk = bytes(range(1, 9)), bytes(range(0xf0, 0xf8))
    reph, teph = REF_INIT_E, REF_RESP_E
    cop, sop = opening_bytes(key, cjunk), opening_bytes(key, sjunk)
    psk = psk_from_key(key)
    ids = [1, 2]
    pro = TAG + cop + sop + HELLO + REPLY + bytes([len(ids)]) + bytes(ids)
    offer, states = TAG + bytes([len(ids)]), {}
    for sid in ids:
        hs = handshake(sid, True, psk, pro, reph)
        m = bytearray()
        hs.write_message(b"", m)
        states[sid] = hs
        offer += bytes([sid]) + bytes(m)
    hello = HELLO + offer + b"\0"
    t = handshake(1, False, psk, pro, teph)
    t.read_message(offer[10:58], bytearray())
    m2 = bytearray()
    t_recv, t_send = t.write_message(b"", m2)
    reply = REPLY + TAG + bytes([1]) + bytes(m2) + b"\0"
    r_send, r_recv = states[1].read_message(bytes(m2), bytearray())
    s2c, c2s = _bf(key, sjunk), _bf(key, cjunk)
    tr, rr = Records(Cipher(t_send), Cipher(t_recv)), Records(Cipher(r_send), Cipher(r_recv))
    return [
        ("key (the key file's 16 bytes)", key),
        ("psk", psk),
        ("client junk", cjunk), ("client opening (wire)", cop),
        ("server junk", sjunk), ("server opening (wire)", sop),
        ("prologue", pro),
        ("radidez's ephemeral private key", reph),
        ("tarnel's ephemeral private key", teph),
        ("CHANDSHAKE1 payload (125 bytes)", hello),
        ("CHANDSHAKE1 frame (wire)", s2c.update(frame(hello))),
        ("CHANDSHAKE2 payload (80 bytes), AESGCM picked", reply),
        ("CHANDSHAKE2 frame (wire)", c2s.update(frame(reply))),
        ("k1 (radidez to tarnel)", r_send._key), ("k2 (tarnel to radidez)", t_send._key),
        ("tarnel: DATA 'hello' (wire)", tr.seal(REC_DATA, b"hello")),
        ("radidez: DATA 'world' (wire)", rr.seal(REC_DATA, b"world")),
        ("tarnel: HALF (wire)", tr.seal(REC_HALF)),
        ("radidez: END (wire)", rr.seal(REC_END)),
    ]


def main(argv):
    if len(argv) in (2, 3) and argv[1] == "example":
        text = "".join("%s:\n    %s\n" % (label, "\n    ".join(v.hex()[i:i + 64] for i in range(0, 2 * len(v), 64)))
                       for label, v in example())
        if len(argv) == 2:
            sys.stdout.write(text)
            return 0
        doc = open(argv[2]).read()
        block = doc.split("```example\n", 1)[1].split("```", 1)[0] if "```example\n" in doc else ""
        if block != text:
            sys.stderr.write("the example in %s differs from this peer's:\n%s" % (argv[2], text))
            return 1
        print("the example in %s matches" % argv[2])
        return 0
    if len(argv) == 5 and argv[1] == "ref":
        for name, value in reference(int(argv[2]), int(argv[3]), int(argv[4])):
            print("%s=%s" % (name, value.hex()))
        return 0
    if len(argv) == 3 and argv[1] == "vectors":
        check_vectors(argv[2])
        return 0
    if len(argv) >= 2 and argv[1] in ("server", "client"):
        return run_link(argv[1], argv[2:])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
