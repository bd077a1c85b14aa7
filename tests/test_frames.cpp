// SPDX-License-Identifier: BSD-2-Clause
// The frame codec against the channel's own blocking frame operations and
// the known-answer wire vectors: the same bytes on the wire whichever way
// they are produced, and the same frames whichever way they arrive.
#include <gtest/gtest.h>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "frames.h"
#include "testkit.h"

namespace {

using Pair = tk::SocketPair;

const unsigned char *u(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

// A channel state for one direction without any socket: `junk` starts both
// the sending and the receiving stream.
C_cryptosocket state(const std::string &key16, const std::string &junk) {
  C_cryptosocket cs{};
  C_bfkey(&cs.sched, u(key16));
  memcpy(cs.eivec, junk.data(), 8);
  memcpy(cs.divec, junk.data(), 8);
  cs.sock = -1;
  return cs;
}

// What crblocksend puts on the wire for each block, one after the other.
std::string blocksend_wire(C_cryptosocket *cs, const std::vector<std::string> &payloads) {
  Pair p;
  std::string wire;
  std::thread reader([&] { wire = tk::read_all(p.b.get()); });
  cs->sock = p.a.get();
  for (const auto &pl : payloads) {
    C_block b;
    C_initblock(&b);
    if (!pl.empty()) {
      C_newblock(&b, pl.size());
      memcpy(b.data, pl.data(), pl.size());
    }
    EXPECT_EQ(crblocksend(cs, &b), 0);
    C_clearblock(&b);
  }
  cs->sock = -1;
  p.a.reset();
  reader.join();
  return wire;
}

// Takes received wire bytes apart as the relay does: each chunk decrypted
// as it arrives, whole frames peeled off the front. Returns the payloads
// (a marker as "<marker>"), and leaves the tail not yet whole in *tail.
std::vector<std::string> decode(C_cryptosocket *cs, const std::string &wire,
                                const std::vector<size_t> &cuts, std::string *tail) {
  std::vector<std::string> frames;
  std::string buf;
  size_t at = 0;
  for (size_t i = 0; at < wire.size(); i++) {
    size_t n = i < cuts.size() ? cuts[i] : cuts.back();
    n = std::min(n, wire.size() - at);
    std::string chunk = wire.substr(at, n);
    at += n;
    C_framedecrypt(cs, reinterpret_cast<unsigned char *>(chunk.data()), chunk.size());
    buf += chunk;
    for (;;) {
      size_t len = 0;
      C_framekind k = C_framepeek(u(buf), buf.size(), &len);
      if (k == C_FRAME_PARTIAL) break;
      if (k == C_FRAME_MARKER) {
        frames.push_back("<marker>");
        buf.erase(0, C_FRAME_HEAD);
      } else {
        frames.push_back(buf.substr(C_FRAME_HEAD, len));
        buf.erase(0, C_FRAME_HEAD + len);
      }
    }
  }
  *tail = buf;
  return frames;
}

const std::string KEY = tk::pattern(16, 31);
const std::string JUNK = tk::pattern(8, 32);

TEST(Frames, EncodingCutsAt1024AndMatchesBlocksendOnTheWire) {
  const struct {
    const char *name;
    std::vector<size_t> chunks;  // plain bytes handed to the encoder at once
  } cases[] = {
      {"one byte", {1}},
      {"exactly one frame", {1024}},
      {"one byte over", {1025}},
      {"2500 bytes", {2500}},
      {"positions carry over", {1, 7, 8, 9, 1023}},
      {"a large read", {65536 + 100}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    C_cryptosocket enc = state(KEY, JUNK), ref = state(KEY, JUNK);
    std::string wire, all;
    std::vector<std::string> blocks;
    unsigned seed = 1;
    for (size_t n : c.chunks) {
      std::string plain = tk::pattern(n, seed++);
      all += plain;
      std::string out(C_framewire(n), '\0');
      size_t got = C_frameencode(&enc, u(plain), n, reinterpret_cast<unsigned char *>(out.data()));
      EXPECT_EQ(got, out.size());
      wire += out.substr(0, got);
      for (size_t at = 0; at < n; at += 1024) blocks.push_back(plain.substr(at, 1024));
    }
    std::string marker(2, '\0');
    EXPECT_EQ(C_markerencode(&enc, reinterpret_cast<unsigned char *>(marker.data())), 2u);
    wire += marker;
    blocks.push_back("");
    EXPECT_EQ(tk::hexof(wire), tk::hexof(blocksend_wire(&ref, blocks)));
    EXPECT_EQ(memcmp(enc.eivec, ref.eivec, 8), 0);
    EXPECT_EQ(enc.ennum, ref.ennum);

    // Decoded again: every frame at most 1024 bytes, in order, then the marker.
    C_cryptosocket dec = state(KEY, JUNK);
    std::string tail;
    std::vector<std::string> frames = decode(&dec, wire, {wire.size()}, &tail);
    ASSERT_EQ(frames.size(), blocks.size());
    EXPECT_EQ(frames.back(), "<marker>");
    std::string joined;
    for (size_t i = 0; i + 1 < frames.size(); i++) {
      EXPECT_GE(frames[i].size(), 1u);
      EXPECT_LE(frames[i].size(), 1024u);
      joined += frames[i];
    }
    EXPECT_TRUE(joined == all);
    EXPECT_EQ(tail, "");
  }
}

TEST(Frames, FitIsTheLargestInputWhoseFramesFit) {
  for (size_t space : {0u, 1u, 2u, 3u, 1025u, 1026u, 1027u, 1028u, 2052u, 2053u, 65536u, 131070u}) {
    SCOPED_TRACE(space);
    size_t fit = C_framefit(space);
    EXPECT_LE(C_framewire(fit), space);
    EXPECT_GT(C_framewire(fit + 1), space);
  }
}

TEST(Frames, ClientVectorsEncodeToTheRecordedWire) {
  auto sessions = tk::load_vectors();
  ASSERT_GE(sessions.size(), 2u) << "vectors file missing: " << VECTORS_FILE;
  for (const auto &s : sessions) {
    SCOPED_TRACE(tk::hexof(s.key));
    C_cryptosocket cs = state(s.key, s.c_junk);
    size_t checked = 0;
    for (const auto &f : s.c2s) {
      std::string payload = f.clear.substr(2);
      std::string out(C_framewire(payload.size()) + 2, '\0');
      auto *o = reinterpret_cast<unsigned char *>(out.data());
      size_t n = payload.empty() ? C_markerencode(&cs, o) : C_frameencode(&cs, u(payload), payload.size(), o);
      if (payload.size() <= 1024) {
        EXPECT_EQ(tk::hexof(out.substr(0, n)), tk::hexof(f.wire));
        checked++;
      } else {
        break;  // a longer frame is cut by the encoder: the streams part here
      }
    }
    EXPECT_GE(checked, 2u);
  }
}

TEST(Frames, DecodingAnyCutGivesTheFramesCrblockgetGives) {
  // Frames as the server may send them: any length up to 65535, the marker,
  // and bytes after it.
  const std::vector<std::string> sent = {"a", tk::pattern(7, 2), tk::pattern(8, 3), tk::pattern(9, 4),
                                         tk::pattern(65535, 5), tk::pattern(1024, 6), "",
                                         "after the marker"};
  C_cryptosocket enc = state(KEY, JUNK);
  const std::string wire = blocksend_wire(&enc, sent);
  ASSERT_EQ(wire.size(), 1 + 7 + 8 + 9 + 65535 + 1024 + 16 + 2u * sent.size());

  // The channel's blocking reader, frame by frame.
  std::vector<std::string> want;
  {
    Pair p;
    std::thread writer([&] { tk::write_all(p.b.get(), wire); });
    C_cryptosocket cs = state(KEY, JUNK);
    cs.sock = p.a.get();
    for (size_t i = 0; i < sent.size(); i++) {
      C_block b;
      C_initblock(&b);
      int r = crblockget(&cs, &b);
      want.push_back(r == 1 ? "<marker>" : std::string(b.data, b.length));
      C_clearblock(&b);
    }
    writer.join();
  }
  ASSERT_EQ(want.size(), sent.size());

  const struct {
    const char *name;
    std::vector<size_t> cuts;
  } cases[] = {
      {"all at once", {wire.size()}},
      {"byte at a time", {1}},
      {"header apart from payload", {1, 2, 1, 5}},
      {"odd chunks", {7, 1000, 13}},
      {"mid-frame in the large one", {30, 40000, 30000}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    C_cryptosocket dec = state(KEY, JUNK);
    std::string tail;
    EXPECT_EQ(decode(&dec, wire, c.cuts, &tail), want);
    EXPECT_EQ(tail, "");
  }

  // A chunk ending inside a frame: the whole frames come out, the rest waits
  // with its announced length.
  C_cryptosocket dec = state(KEY, JUNK);
  size_t cut = 2 + 1 + 2 + 7 + 2 + 8 + 2 + 9 + 2 + 100;  // 100 bytes into the large frame
  std::string tail;
  auto frames = decode(&dec, wire.substr(0, cut), {cut}, &tail);
  EXPECT_EQ(frames, std::vector<std::string>(want.begin(), want.begin() + 4));
  size_t len = 0;
  EXPECT_EQ(C_framepeek(u(tail), tail.size(), &len), C_FRAME_PARTIAL);
  EXPECT_EQ(len, 65535u);
  EXPECT_EQ(tail.size(), 102u);
}

}  // namespace
