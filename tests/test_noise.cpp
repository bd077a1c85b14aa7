// SPDX-License-Identifier: BSD-2-Clause
// The Noise core and the record codec against implementations written apart
// from them: Noise's published test vectors (as Debian's
// golang-github-flynn-noise-dev installs them) and tests/peer/noisepeer.py
// (dissononce and python3-cryptography) for what the vectors lack: Rekey,
// the PSK derivation, the record schedule and a forged low-order handshake.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "authchan.h"
#include "noise.h"
#include "records.h"
#include "testkit.h"

namespace {

using Bytes = std::string;
using Fields = std::map<std::string, std::string>;

const unsigned char *u(const Bytes &s) { return reinterpret_cast<const unsigned char *>(s.data()); }
unsigned char *u(Bytes &s) { return reinterpret_cast<unsigned char *>(s.data()); }

// The entries of the vectors file whose handshake is `name`, each as its
// fields (hex values decoded).
std::vector<Fields> vector_entries(const std::string &name) {
  std::ifstream f(NOISE_VECTORS);
  std::vector<Fields> entries;
  Fields cur;
  std::string line;
  auto flush = [&] {
    if (cur.count("handshake") && cur["handshake"] == name) entries.push_back(cur);
    cur.clear();
  };
  while (std::getline(f, line)) {
    if (line.empty()) {
      flush();
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    cur[key] = key == "handshake" ? value : tk::unhex(value);
  }
  flush();
  return entries;
}

// What noisepeer.py's reference mode prints for a suite, decoded.
Fields reference(int suite, int interval, int count) {
  std::string cmd = "/usr/bin/python3 " PEER_SCRIPT " ref " + std::to_string(suite) + " " +
                    std::to_string(interval) + " " + std::to_string(count);
  Fields out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[1 << 16];
  while (fgets(line, sizeof line, p)) {
    std::string l(line);
    while (!l.empty() && l.back() == '\n') l.pop_back();
    size_t eq = l.find('=');
    if (eq != std::string::npos) out[l.substr(0, eq)] = tk::unhex(l.substr(eq + 1));
  }
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

// The reference's fixed inputs (tests/peer/noisepeer.py).
const Bytes REF_KEY16 = "0123456789abcdef";
const Bytes REF_PROLOGUE = "reference prologue";
Bytes ref_init_e() {
  Bytes e;
  for (int i = 0x20; i < 0x40; i++) e.push_back(static_cast<char>(i));
  return e;
}
Bytes ref_resp_e() {
  Bytes e;
  for (int i = 0x41; i < 0x61; i++) e.push_back(static_cast<char>(i));
  return e;
}

// Both sides of a handshake with fixed keys. write()/read() carry messages.
struct Pair {
  C_noisehs i{}, r{};
  C_noisecs isend{}, irecv{}, rsend{}, rrecv{};
  Pair(C_noisesuite suite, const Bytes &psk, const Bytes &prologue, const Bytes &ie, const Bytes &re) {
    EXPECT_EQ(C_noisehsinit(&i, suite, true, u(psk), u(prologue), prologue.size(), u(ie)), 1);
    EXPECT_EQ(C_noisehsinit(&r, suite, false, u(psk), u(prologue), prologue.size(), u(re)), 1);
  }
  ~Pair() {
    C_noisehswipe(&i);
    C_noisehswipe(&r);
    for (C_noisecs *cs : {&isend, &irecv, &rsend, &rrecv}) C_noisecswipe(cs);
  }
  static Bytes write(C_noisehs *hs, const Bytes &payload) {
    Bytes out(payload.size() + C_NOISE_HSOVERHEAD + 8, '\0');
    size_t n = C_noisehswrite(hs, u(payload), payload.size(), u(out), out.size());
    out.resize(n);
    return out;
  }
  // The payload read, or "<failed>".
  static Bytes read(C_noisehs *hs, const Bytes &msg) {
    Bytes payload(msg.size() + 1, '\0');
    size_t plen = 99;
    if (!C_noisehsread(hs, u(msg), msg.size(), u(payload), payload.size(), &plen)) return "<failed>";
    payload.resize(plen);
    return payload;
  }
  bool split() {
    return C_noisehssplit(&i, &isend, &irecv) == 1 && C_noisehssplit(&r, &rsend, &rrecv) == 1;
  }
  // A whole handshake with empty payloads.
  bool run() {
    Bytes m0 = write(&i, "");
    if (m0.empty() || read(&r, m0) != "") return false;
    Bytes m1 = write(&r, "");
    return !m1.empty() && read(&i, m1) == "" && split();
  }
};

Bytes seal(C_noisecs *cs, const Bytes &plain) {
  Bytes out(plain.size() + C_NOISE_TAG, '\0');
  if (!C_noiseseal(cs, nullptr, 0, u(plain), plain.size(), u(out))) return "<failed>";
  return out;
}

Bytes open(C_noisecs *cs, const Bytes &msg) {
  Bytes out = msg;  // opened in place
  if (!C_noiseopen(cs, nullptr, 0, u(out), out.size(), u(out))) return "<failed>";
  out.resize(msg.size() - C_NOISE_TAG);
  return out;
}

struct Suite {
  C_noisesuite id;
  const char *name;
};
const Suite SUITES[] = {{C_NOISE_AESGCM, "Noise_NNpsk0_25519_AESGCM_SHA256"},
                        {C_NOISE_CHACHAPOLY, "Noise_NNpsk0_25519_ChaChaPoly_SHA256"}};

Bytes psk_of(const Bytes &key16) {
  Bytes psk(32, '\0');
  EXPECT_EQ(C_noisepsk(key16.data(), u(psk)), 1);
  return psk;
}

// Every entry of both suites, both roles, every message, byte for byte.
TEST(NoiseVectors, EveryNNpsk0Entry) {
  for (const Suite &s : SUITES) {
    SCOPED_TRACE(s.name);
    std::vector<Fields> entries = vector_entries(s.name);
    // 4 entries per suite: with and without payloads and prologue.
    ASSERT_EQ(entries.size(), 4u) << "Noise vectors missing or changed: " << NOISE_VECTORS
                                  << " (Debian package golang-github-flynn-noise-dev)";
    int with_prologue = 0;
    for (Fields &v : entries) {
      with_prologue += v.count("prologue") ? 1 : 0;
      Pair p(s.id, v["preshared_key"], v["prologue"], v["gen_init_ephemeral"], v["gen_resp_ephemeral"]);
      Bytes m0 = Pair::write(&p.i, v["msg_0_payload"]);
      EXPECT_EQ(tk::hexof(m0), tk::hexof(v["msg_0_ciphertext"]));
      EXPECT_EQ(Pair::read(&p.r, v["msg_0_ciphertext"]), v["msg_0_payload"]);
      Bytes m1 = Pair::write(&p.r, v["msg_1_payload"]);
      EXPECT_EQ(tk::hexof(m1), tk::hexof(v["msg_1_ciphertext"]));
      EXPECT_EQ(Pair::read(&p.i, v["msg_1_ciphertext"]), v["msg_1_payload"]);
      ASSERT_TRUE(p.split());
      // Transport: the initiator's message, then the responder's.
      EXPECT_EQ(tk::hexof(seal(&p.isend, v["msg_2_payload"])), tk::hexof(v["msg_2_ciphertext"]));
      EXPECT_EQ(open(&p.rrecv, v["msg_2_ciphertext"]), v["msg_2_payload"]);
      EXPECT_EQ(tk::hexof(seal(&p.rsend, v["msg_3_payload"])), tk::hexof(v["msg_3_ciphertext"]));
      EXPECT_EQ(open(&p.irecv, v["msg_3_ciphertext"]), v["msg_3_payload"]);
    }
    EXPECT_EQ(with_prologue, 2);
  }
}

// A flipped bit anywhere in either handshake message or a transport
// message fails it; a transport message that failed leaves the counter
// where it was, so the genuine one still opens.
TEST(Noise, EveryFlippedBitFails) {
  for (const Suite &s : SUITES) {
    SCOPED_TRACE(s.name);
    Bytes psk = psk_of(REF_KEY16);
    Bytes m0, m1;
    {
      Pair p(s.id, psk, REF_PROLOGUE, ref_init_e(), ref_resp_e());
      m0 = Pair::write(&p.i, "one");
      ASSERT_EQ(Pair::read(&p.r, m0), "one");
      m1 = Pair::write(&p.r, "two");
      ASSERT_EQ(Pair::read(&p.i, m1), "two");
    }
    for (size_t bit = 0; bit < m0.size() * 8; bit++) {
      Pair p(s.id, psk, REF_PROLOGUE, ref_init_e(), ref_resp_e());
      Bytes bad = m0;
      bad[bit / 8] ^= static_cast<char>(1 << (bit % 8));
      ASSERT_EQ(Pair::read(&p.r, bad), "<failed>") << "message 1, bit " << bit;
    }
    for (size_t bit = 0; bit < m1.size() * 8; bit++) {
      Pair p(s.id, psk, REF_PROLOGUE, ref_init_e(), ref_resp_e());
      ASSERT_EQ(Pair::write(&p.i, "one"), m0);
      Bytes bad = m1;
      bad[bit / 8] ^= static_cast<char>(1 << (bit % 8));
      ASSERT_EQ(Pair::read(&p.i, bad), "<failed>") << "message 2, bit " << bit;
      // The failed handshake stays failed: the genuine message is refused too.
      ASSERT_EQ(Pair::read(&p.i, m1), "<failed>");
    }
    // A different prologue or PSK fails the first message.
    for (int which = 0; which < 2; which++) {
      Pair p(s.id, which ? psk_of("0123456789abcdeF") : psk, which ? REF_PROLOGUE : REF_PROLOGUE + "!",
             ref_init_e(), ref_resp_e());
      EXPECT_EQ(Pair::read(&p.r, m0), "<failed>") << (which ? "psk" : "prologue");
    }

    Pair p(s.id, psk, REF_PROLOGUE, ref_init_e(), ref_resp_e());
    ASSERT_TRUE(p.run());
    Bytes t = seal(&p.isend, "transport message");
    for (size_t bit = 0; bit < t.size() * 8; bit++) {
      Bytes bad = t;
      bad[bit / 8] ^= static_cast<char>(1 << (bit % 8));
      ASSERT_EQ(open(&p.rrecv, bad), "<failed>") << "transport, bit " << bit;
    }
    EXPECT_EQ(p.rrecv.n, 0u);
    EXPECT_EQ(open(&p.rrecv, t.substr(0, C_NOISE_TAG - 1)), "<failed>");
    EXPECT_EQ(open(&p.rrecv, t), "transport message");
    // Replayed: the counter moved on, so the same message fails.
    EXPECT_EQ(open(&p.rrecv, t), "<failed>");
  }
}

// Messages that are short, or come out of turn, fail and end the handshake.
TEST(Noise, OutOfTurnAndShortMessagesFail) {
  Bytes psk = psk_of(REF_KEY16);
  for (const Suite &s : SUITES) {
    SCOPED_TRACE(s.name);
    {
      Pair p(s.id, psk, "", ref_init_e(), ref_resp_e());
      EXPECT_EQ(Pair::write(&p.r, ""), "");  // the responder does not write first
      EXPECT_EQ(Pair::read(&p.i, Bytes(48, 'x')), "<failed>");  // nor does the initiator read first
    }
    {
      Pair p(s.id, psk, "", ref_init_e(), ref_resp_e());
      Bytes m0 = Pair::write(&p.i, "");
      EXPECT_EQ(Pair::read(&p.r, m0.substr(0, 47)), "<failed>");
      EXPECT_EQ(Pair::read(&p.r, m0), "<failed>");  // ended by the short one
    }
    {
      Pair p(s.id, psk, "", ref_init_e(), ref_resp_e());
      C_noisecs a{}, b{};
      EXPECT_EQ(C_noisehssplit(&p.i, &a, &b), 0);  // not complete
      EXPECT_EQ(a.ctx, nullptr);
      Bytes out(64, '\0');
      EXPECT_EQ(C_noiseseal(&a, nullptr, 0, u(out), 1, u(out)), 0);  // no key
    }
  }
}

// A handshake whose other side sends a low-order public key is refused:
// here a responder that knows the PSK forges message 2 with such a point
// (so every tag verifies and only the all-zero DH result gives it away),
// and an initiator's low-order key makes the responder refuse to go on.
TEST(Noise, LowOrderPointRefused) {
  for (const Suite &s : SUITES) {
    SCOPED_TRACE(s.name);
    Fields ref = reference(s.id, 4, 1);
    ASSERT_TRUE(ref.count("lowmsg0") && ref.count("lowmsg1"));
    Bytes psk = psk_of(REF_KEY16);
    {
      Pair p(s.id, psk, REF_PROLOGUE, ref_init_e(), ref_resp_e());
      ASSERT_EQ(Pair::write(&p.i, ""), ref["msg0"]);
      EXPECT_EQ(Pair::read(&p.i, ref["lowmsg1"]), "<failed>");
    }
    {
      // The genuine message 2 goes through (the reference checks that its
      // forging, given the genuine key, makes exactly this message).
      Pair p(s.id, psk, REF_PROLOGUE, ref_init_e(), ref_resp_e());
      ASSERT_EQ(Pair::write(&p.i, ""), ref["msg0"]);
      EXPECT_EQ(Pair::read(&p.i, ref["msg1"]), "");
    }
    {
      Pair p(s.id, psk, REF_PROLOGUE, ref_init_e(), ref_resp_e());
      EXPECT_EQ(Pair::read(&p.r, ref["lowmsg0"]), "");  // no DH in message 1
      EXPECT_EQ(Pair::write(&p.r, ""), "");             // ee with it: refused
    }
  }
}

// Rekey, the PSK and the handshake against the reference: two transport
// messages, Rekey, two more; the other side opens them across its own Rekey.
TEST(Noise, RekeyAndPskMatchReference) {
  for (const Suite &s : SUITES) {
    SCOPED_TRACE(s.name);
    Fields ref = reference(s.id, 4, 1);
    Bytes psk = psk_of(REF_KEY16);
    EXPECT_EQ(tk::hexof(psk), tk::hexof(ref["psk"]));
    Pair p(s.id, psk, REF_PROLOGUE, ref_init_e(), ref_resp_e());
    Bytes m0 = Pair::write(&p.i, "");
    EXPECT_EQ(tk::hexof(m0), tk::hexof(ref["msg0"]));
    ASSERT_EQ(Pair::read(&p.r, m0), "");
    Bytes m1 = Pair::write(&p.r, "");
    EXPECT_EQ(tk::hexof(m1), tk::hexof(ref["msg1"]));
    ASSERT_EQ(Pair::read(&p.i, m1), "");
    ASSERT_TRUE(p.split());
    for (int j = 0; j < 4; j++) {
      if (j == 2) {
        C_noiserekey(&p.isend);
        C_noiserekey(&p.rrecv);
        EXPECT_EQ(p.isend.n, 2u);  // Rekey leaves the counter
      }
      Bytes plain = "message " + std::to_string(j);
      Bytes t = seal(&p.isend, plain);
      EXPECT_EQ(tk::hexof(t), tk::hexof(ref["t" + std::to_string(j)])) << j;
      EXPECT_EQ(open(&p.rrecv, t), plain) << j;
    }
  }
}

// The counter never reaches 2^64 - 1: the last usable value is 2^64 - 2.
TEST(Noise, CounterStopsBeforeReserved) {
  Bytes psk = psk_of(REF_KEY16);
  for (const Suite &s : SUITES) {
    SCOPED_TRACE(s.name);
    Pair p(s.id, psk, "", ref_init_e(), ref_resp_e());
    ASSERT_TRUE(p.run());
    p.isend.n = p.rrecv.n = UINT64_MAX - 1;
    Bytes t = seal(&p.isend, "last");
    ASSERT_NE(t, "<failed>");
    EXPECT_EQ(open(&p.rrecv, t), "last");
    EXPECT_EQ(p.isend.n, UINT64_MAX);
    EXPECT_EQ(seal(&p.isend, "one more"), "<failed>");
    EXPECT_EQ(open(&p.rrecv, t), "<failed>");
    EXPECT_EQ(p.isend.n, UINT64_MAX);
  }
}

TEST(Noise, WipedStatesRefuseAndWipeTwice) {
  Bytes psk = psk_of(REF_KEY16);
  Pair p(C_NOISE_AESGCM, psk, "", ref_init_e(), ref_resp_e());
  ASSERT_TRUE(p.run());
  C_noisecswipe(&p.isend);
  EXPECT_EQ(p.isend.ctx, nullptr);
  EXPECT_EQ(Bytes(reinterpret_cast<char *>(p.isend.k), 32), Bytes(32, '\0'));
  EXPECT_EQ(seal(&p.isend, "x"), "<failed>");
  C_noisecswipe(&p.isend);
  C_noisehswipe(&p.i);  // already wiped by the split
  C_noisecs zero{};
  C_noisecswipe(&zero);
  C_noiserekey(&zero);
  EXPECT_EQ(zero.ctx, nullptr);
  // Two fresh ephemeral keys differ; the public key matches the handshake's.
  unsigned char a[32], b[32], pub[32];
  ASSERT_EQ(C_noisekeygen(a), 1);
  ASSERT_EQ(C_noisekeygen(b), 1);
  EXPECT_NE(memcmp(a, b, 32), 0);
  C_noisehs hs{};
  ASSERT_EQ(C_noisehsinit(&hs, C_NOISE_AESGCM, true, u(psk), nullptr, 0, a), 1);
  ASSERT_EQ(C_noisepubkey(a, pub), 1);
  Bytes m0 = Pair::write(&hs, "");
  EXPECT_EQ(m0.substr(0, 32), Bytes(reinterpret_cast<char *>(pub), 32));
  C_noisehswipe(&hs);
}

// ---- Records ----

// A pair of transport states of one direction (sender, receiver).
struct Link {
  Pair p;
  explicit Link(C_noisesuite s = C_NOISE_AESGCM)
      : p(s, psk_of(REF_KEY16), REF_PROLOGUE, ref_init_e(), ref_resp_e()) {
    EXPECT_TRUE(p.run());
  }
  C_noisecs *tx() { return &p.rsend; }
  C_noisecs *rx() { return &p.irecv; }
};

Bytes recseal(C_noisecs *cs, C_rectype t, const Bytes &content, uint64_t rekey = C_REC_REKEY) {
  Bytes out(content.size() + C_REC_OVERHEAD, '\0');
  size_t n = C_recseal(cs, t, u(content), content.size(), u(out), rekey);
  out.resize(n);
  return out;
}

struct Opened {
  C_recstatus st;
  C_rectype t;
  Bytes content;
  size_t used;
};
Opened recopen(C_noisecs *cs, Bytes buf, uint64_t rekey = C_REC_REKEY) {
  Opened o{C_REC_PARTIAL, C_REC_DATA, "", 0};
  unsigned char *content = nullptr;
  size_t clen = 0;
  o.st = C_recopen(cs, u(buf), buf.size(), &o.t, &content, &clen, &o.used, rekey);
  if (o.st == C_REC_OK) o.content.assign(reinterpret_cast<char *>(content), clen);
  return o;
}

TEST(Records, RoundTripEveryTypeAndSize) {
  for (const Suite &s : SUITES) {
    SCOPED_TRACE(s.name);
    Link l(s.id);
    struct Case {
      C_rectype t;
      Bytes content;
    };
    std::vector<Case> cases = {{C_REC_DATA, "x"},
                               {C_REC_DATA, tk::pattern(1000)},
                               {C_REC_DATA, tk::pattern(C_REC_DATA_MAX, 3)},
                               {C_REC_HALF, ""},
                               {C_REC_DATA, "after half"},
                               {C_REC_END, ""}};
    // All in one buffer, taken off the front one by one.
    Bytes wire;
    for (const Case &c : cases) {
      Bytes r = recseal(l.tx(), c.t, c.content);
      ASSERT_EQ(r.size(), c.content.size() + 19);
      EXPECT_EQ((static_cast<unsigned char>(r[0]) << 8 | static_cast<unsigned char>(r[1])) + 2u, r.size());
      wire += r;
    }
    for (const Case &c : cases) {
      Opened o = recopen(l.rx(), wire);
      ASSERT_EQ(o.st, C_REC_OK);
      EXPECT_EQ(o.t, c.t);
      EXPECT_EQ(o.content, c.content);
      ASSERT_EQ(o.used, c.content.size() + 19);
      wire.erase(0, o.used);
    }
    EXPECT_EQ(recopen(l.rx(), wire).st, C_REC_PARTIAL);
    // What may not be sealed: nothing is written and the counter stays.
    uint64_t n = l.tx()->n;
    unsigned char big[C_REC_DATA_MAX + 1 + C_REC_OVERHEAD] = {};
    EXPECT_EQ(C_recseal(l.tx(), C_REC_DATA, big, 0, big), 0u);
    EXPECT_EQ(C_recseal(l.tx(), C_REC_DATA, big, C_REC_DATA_MAX + 1, big), 0u);
    EXPECT_EQ(C_recseal(l.tx(), C_REC_HALF, big, 1, big), 0u);
    EXPECT_EQ(C_recseal(l.tx(), C_REC_END, big, 1, big), 0u);
    EXPECT_EQ(C_recseal(l.tx(), static_cast<C_rectype>(3), big, 0, big), 0u);
    EXPECT_EQ(l.tx()->n, n);
  }
}

// Every proper prefix of a record is PARTIAL (never OK, never BAD) and
// leaves the receiver as it was; the whole record then opens.
TEST(Records, EveryTruncationIsPartial) {
  Link l;
  Bytes r = recseal(l.tx(), C_REC_DATA, "truncated record");
  for (size_t n = 0; n < r.size(); n++) {
    Opened o = recopen(l.rx(), r.substr(0, n));
    ASSERT_EQ(o.st, C_REC_PARTIAL) << n;
  }
  EXPECT_EQ(l.rx()->n, 0u);
  Opened o = recopen(l.rx(), r);
  EXPECT_EQ(o.st, C_REC_OK);
  EXPECT_EQ(o.content, "truncated record");
}

// Every flipped bit of a record is BAD: the length's bits too, as the
// buffer holds enough bytes after it for any length to be whole.
TEST(Records, EveryFlippedBitIsBad) {
  for (const Suite &s : SUITES) {
    SCOPED_TRACE(s.name);
    Link l(s.id);
    Bytes r = recseal(l.tx(), C_REC_DATA, "flip");
    Bytes buf = r + Bytes(C_REC_HEAD + C_REC_MAX - r.size(), '\0');
    for (size_t bit = 0; bit < r.size() * 8; bit++) {
      Bytes bad = buf;
      bad[bit / 8] ^= static_cast<char>(1 << (bit % 8));
      ASSERT_EQ(recopen(l.rx(), bad).st, C_REC_BAD) << "bit " << bit;
    }
    EXPECT_EQ(recopen(l.rx(), r).content, "flip");
  }
}

// Well-sealed records whose type, content or length break the rules: BAD,
// with the opened bytes wiped.
TEST(Records, BadTypeAndLengthAreBad) {
  struct Case {
    const char *what;
    Bytes plain;  // type byte and content, sealed as they are
  };
  const Case cases[] = {{"type 3", Bytes("\x03", 1)},
                        {"type 255 with content", Bytes("\xff" "abc", 4)},
                        {"empty DATA", Bytes("\x00", 1)},
                        {"HALF with content", Bytes("\x01x", 2)},
                        {"END with content", Bytes("\x02xyz", 4)}};
  for (const Case &c : cases) {
    Link l;
    Bytes body = seal(l.tx(), c.plain);
    Bytes rec = Bytes{static_cast<char>(body.size() >> 8), static_cast<char>(body.size())} + body;
    Bytes buf = rec;
    unsigned char *content = nullptr;
    size_t clen = 0, used = 0;
    C_rectype t;
    EXPECT_EQ(C_recopen(l.rx(), u(buf), buf.size(), &t, &content, &clen, &used), C_REC_BAD) << c.what;
    EXPECT_EQ(buf.substr(2, c.plain.size()), Bytes(c.plain.size(), '\0')) << c.what;
  }
  // Lengths below the type and tag: BAD at once, however few bytes follow.
  for (unsigned L : {0u, 1u, 16u}) {
    Link l;
    Bytes head{static_cast<char>(L >> 8), static_cast<char>(L)};
    EXPECT_EQ(recopen(l.rx(), head).st, C_REC_BAD) << L;
  }
}

// The proof record (the first after a declined message 2) alone may be an
// empty DATA record; the rest of the rules hold for it too, and nowhere
// else does an empty DATA record pass, sealed or opened.
TEST(Records, OnlyTheProofRecordMayBeEmptyData) {
  struct Case {
    const char *what;
    Bytes plain;  // type byte and content, sealed as they are
    bool proof_ok;
  };
  const Case cases[] = {{"empty DATA", Bytes("\x00", 1), true},
                        {"DATA", Bytes("\x00" "GET /", 6), true},
                        {"HALF", Bytes("\x01", 1), true},
                        {"END", Bytes("\x02", 1), true},
                        {"HALF with content", Bytes("\x01x", 2), false},
                        {"type 3", Bytes("\x03", 1), false}};
  for (const Case &c : cases) {
    Link l;
    Bytes body = seal(l.tx(), c.plain);
    Bytes rec = Bytes{static_cast<char>(body.size() >> 8), static_cast<char>(body.size())} + body;
    unsigned char *content = nullptr;
    size_t clen = 9, used = 0;
    C_rectype t;
    EXPECT_EQ(C_recopenproof(l.rx(), u(rec), rec.size(), &t, &content, &clen, &used),
              c.proof_ok ? C_REC_OK : C_REC_BAD)
        << c.what;
    if (!c.proof_ok) continue;
    EXPECT_EQ(t, static_cast<C_rectype>(c.plain[0])) << c.what;
    EXPECT_EQ(Bytes(reinterpret_cast<char *>(content), clen), c.plain.substr(1)) << c.what;
    EXPECT_EQ(used, rec.size()) << c.what;
  }
  // Sealed: an empty DATA record only as the proof, which opens as such.
  Link l;
  unsigned char out[C_REC_OVERHEAD];
  EXPECT_EQ(C_recseal(l.tx(), C_REC_DATA, nullptr, 0, out), 0u);
  ASSERT_EQ(C_recsealproof(l.tx(), nullptr, 0, out), C_REC_OVERHEAD);
  Bytes rec(reinterpret_cast<char *>(out), sizeof out);
  Bytes again = rec;
  unsigned char *content = nullptr;
  size_t clen = 9, used = 0;
  C_rectype t;
  EXPECT_EQ(C_recopen(l.rx(), u(again), again.size(), &t, &content, &clen, &used), C_REC_BAD);
  Link m;  // the same record toward a fresh receiver
  ASSERT_EQ(C_recsealproof(m.tx(), nullptr, 0, out), C_REC_OVERHEAD);
  EXPECT_EQ(C_recopenproof(m.rx(), out, sizeof out, &t, &content, &clen, &used), C_REC_OK);
  EXPECT_EQ(clen, 0u);
}

// Makes tarnel's message 1 (the handshake `ini`, with the early data
// `early`) and opens it as radidez into `resp`; false when either fails.
bool first_pair(C_noisehs *ini, C_noisehs *resp, const unsigned char *psk, C_noisesuite suite,
                const Bytes &early) {
  Bytes first(C_FIRST_HEAD + C_FIRST_MSGMAX, '\0');
  size_t n = C_firstmake(ini, psk, suite, 1, u(early), early.size(), u(first));
  uint64_t ms;
  unsigned char *got;
  size_t ngot;
  unsigned char key[8];
  return n == C_FIRST_HEAD + C_FIRST_MSGMIN + early.size() &&
         C_firstopen(resp, psk, u(first) + C_AUTH_TAGLEN, u(first) + C_FIRST_HEAD,
                     n - C_FIRST_HEAD, &ms, &got, &ngot, key) == 1 &&
         Bytes(reinterpret_cast<char *>(got), ngot) == early;
}

// tarnel -A takes a message 2 whose payload is empty (early data
// forwarded) or the one byte 0x01 (declined), and nothing else, even
// sealed right.
TEST(ClientFirst, MessageTwoPayloadIsEmptyOrTheDecline) {
  struct Case {
    Bytes payload;
    int ok;
    bool declined;
  } cases[] = {{"", 1, false},
               {Bytes("\x01", 1), 1, true},
               {Bytes("\x00", 1), 0, false},
               {Bytes("\x02", 1), 0, false},
               {Bytes("\x01\x01", 2), 0, false},
               {Bytes("\x01\x00", 2), 0, false}};
  const Bytes pskb = psk_of(REF_KEY16);
  const unsigned char *psk = u(pskb);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.payload));
    C_noisehs ini{}, resp{};
    ASSERT_TRUE(first_pair(&ini, &resp, psk, C_NOISE_CHACHAPOLY, "hi"));
    Bytes msg2(C_AUTH_MSG + c.payload.size(), '\0');
    ASSERT_EQ(C_noisehswrite(&resp, u(c.payload), c.payload.size(), u(msg2), msg2.size()),
              msg2.size());
    C_noisehswipe(&resp);
    C_authchan ac{};
    bool declined = !c.declined;
    EXPECT_EQ(C_firstfinish(&ini, u(msg2), msg2.size(), &ac, &declined), c.ok);
    EXPECT_EQ(declined, c.declined);
    C_authwipe(&ac);
  }
  // What radidez writes: L, then message 2 of 48 or 49 bytes.
  for (bool decline : {false, true}) {
    C_noisehs ini{}, resp{};
    ASSERT_TRUE(first_pair(&ini, &resp, psk, C_NOISE_AESGCM, ""));
    unsigned char answer[C_FIRST_ANSWERMAX];
    C_authchan sac{}, cac{};
    size_t alen = C_firstreply(&resp, decline, answer, &sac);
    ASSERT_EQ(alen, decline ? 2u + 49 : 2u + 48);
    EXPECT_EQ(answer[0], 0);
    EXPECT_EQ(answer[1], alen - 2);
    bool declined = !decline;
    EXPECT_EQ(C_firstfinish(&ini, answer + 2, alen - 2, &cac, &declined), 1);
    EXPECT_EQ(declined, decline);
    C_authwipe(&sac);
    C_authwipe(&cac);
  }
}

// Both ends rekey at the agreed count: records sealed with an interval of
// 4 are those of the reference byte for byte, open with the same interval,
// and fail right after the first rekey with any other.
TEST(Records, RekeyAtTheAgreedCount) {
  for (const Suite &s : SUITES) {
    SCOPED_TRACE(s.name);
    const int count = 10;
    Fields ref = reference(s.id, 4, count);
    Link l(s.id), other(s.id);
    Bytes wire, otherwire;
    for (int j = 0; j < count; j++) {
      wire += recseal(l.tx(), C_REC_DATA, "record " + std::to_string(j), 4);
      otherwire += recseal(other.tx(), C_REC_DATA, "record " + std::to_string(j), 4);
    }
    EXPECT_EQ(tk::hexof(wire), tk::hexof(ref["records"]));
    for (int j = 0; j < count; j++) {
      Opened o = recopen(l.rx(), wire, 4);
      ASSERT_EQ(o.st, C_REC_OK) << j;
      EXPECT_EQ(o.content, "record " + std::to_string(j));
      wire.erase(0, o.used);
    }
    for (int j = 0; j < count; j++) {
      Opened o = recopen(other.rx(), otherwire, 5);
      if (j < 4) {
        ASSERT_EQ(o.st, C_REC_OK) << j;
        otherwire.erase(0, o.used);
      } else {
        EXPECT_EQ(o.st, C_REC_BAD) << j;
        break;
      }
    }
  }
}

// The programs' interval: a rekey once the counter reaches 2^20, which a
// receiver that never rekeys cannot follow.
TEST(Records, DefaultIntervalIsTwoToTheTwenty) {
  EXPECT_EQ(C_REC_REKEY, 1048576u);
  Link l, never;
  for (Link *k : {&l, &never}) k->tx()->n = k->rx()->n = C_REC_REKEY - 2;
  for (int j = 0; j < 3; j++) {
    Bytes a = recseal(l.tx(), C_REC_DATA, "around");
    Bytes b = recseal(never.tx(), C_REC_DATA, "around");
    EXPECT_EQ(recopen(l.rx(), a).st, C_REC_OK) << j;
    EXPECT_EQ(recopen(never.rx(), b, 0).st, j < 2 ? C_REC_OK : C_REC_BAD) << j;
  }
  EXPECT_EQ(l.tx()->n, C_REC_REKEY + 1);
}

}  // namespace
