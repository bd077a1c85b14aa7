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
"""
import struct
import sys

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


def main(argv):
    if len(argv) == 5 and argv[1] == "ref":
        for name, value in reference(int(argv[2]), int(argv[3]), int(argv[4])):
            print("%s=%s" % (name, value.hex()))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
