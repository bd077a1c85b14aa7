// SPDX-License-Identifier: BSD-2-Clause
// The encrypted channel against known-answer wire vectors from an
// independent Blowfish implementation, and on real sockets.
#include <gtest/gtest.h>
#include <chrono>
#include <cstddef>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "testkit.h"

namespace {

std::string xor8(const std::string &a, const std::string &b) {
  std::string r(8, 0);
  for (int i = 0; i < 8; i++) r[i] = static_cast<char>(a[i] ^ b[i]);
  return r;
}

std::string bytes(const unsigned char *p, size_t n) {
  return std::string(reinterpret_cast<const char *>(p), n);
}

using Pair = tk::SocketPair;

// Two ends of our own code, opened against each other at the same time.
struct Linked {
  Pair p;
  C_cryptosocket x{}, y{};
  bool ok = false;
  explicit Linked(const std::string &key) {
    int rx = 0, ry = 0;
    std::thread t([&] { ry = crsock(&y, key.c_str(), p.b.get()); });
    rx = crsock(&x, key.c_str(), p.a.get());
    t.join();
    ok = rx == 1 && ry == 1;
  }
};

class Vectors : public ::testing::Test {
 protected:
  void SetUp() override {
    sessions = tk::load_vectors();
    ASSERT_GE(sessions.size(), 2u) << "vectors file missing: " << VECTORS_FILE;
  }
  std::vector<tk::Session> sessions;
};

TEST_F(Vectors, OpeningSendsJunkUnderTheZeroVectorKeystream) {
  for (const auto &s : sessions) {
    SCOPED_TRACE(tk::hexof(s.key));
    EXPECT_EQ(xor8(s.c_junk, s.ek0), s.c_open);  // the vectors' own shape
    Pair p;
    ASSERT_TRUE(tk::write_all(p.b.get(), s.s_open));
    C_cryptosocket cs;
    ASSERT_EQ(crsock(&cs, s.key.c_str(), p.a.get()), 1);
    EXPECT_EQ(bytes(cs.divec, 8), s.s_junk);
    EXPECT_EQ(cs.dnum, 0);
    EXPECT_EQ(cs.ennum, 0);
    EXPECT_EQ(cs.sock, p.a.get());
    std::string sent = tk::read_n(p.b.get(), 8);
    EXPECT_EQ(xor8(sent, s.ek0), bytes(cs.eivec, 8));
  }
}

TEST_F(Vectors, ClientFramesMatchTheWireByteForByte) {
  for (const auto &s : sessions) {
    SCOPED_TRACE(tk::hexof(s.key));
    Pair p;
    ASSERT_TRUE(tk::write_all(p.b.get(), s.s_open));
    C_cryptosocket cs;
    ASSERT_EQ(crsock(&cs, s.key.c_str(), p.a.get()), 1);
    tk::read_n(p.b.get(), 8);
    memcpy(cs.eivec, s.c_junk.data(), 8);  // replay the recorded junk
    bool first = true;
    for (const auto &f : s.c2s) {
      std::string payload = f.clear.substr(2);
      if (first) {
        // The first frame is the handshake answer, sent as a string.
        ASSERT_EQ(payload.back(), '\0');
        ASSERT_EQ(crstrsend(&cs, payload.c_str()), 0);
        first = false;
      } else {
        C_block b;
        C_initblock(&b);
        if (!payload.empty()) {
          C_newblock(&b, payload.size());
          memcpy(b.data, payload.data(), payload.size());
        }
        ASSERT_EQ(crblocksend(&cs, &b), 0);
        C_clearblock(&b);
      }
      EXPECT_EQ(tk::hexof(tk::read_n(p.b.get(), f.wire.size())), tk::hexof(f.wire));
    }
  }
}

TEST_F(Vectors, ServerWireDecryptsToTheClearFrames) {
  for (const auto &s : sessions) {
    SCOPED_TRACE(tk::hexof(s.key));
    Pair p;
    std::string wire = s.s_open;
    for (const auto &f : s.s2c) wire += f.wire;
    // One byte at a time: frames arrive in pieces, length and payload apart.
    std::thread writer([&] {
      for (char c : wire) {
        write(p.b.get(), &c, 1);
        if (wire.size() < 200) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    C_cryptosocket cs;
    ASSERT_EQ(crsock(&cs, s.key.c_str(), p.a.get()), 1);
    EXPECT_EQ(bytes(cs.divec, 8), s.s_junk);
    bool first = true;
    for (const auto &f : s.s2c) {
      std::string payload = f.clear.substr(2);
      if (first) {
        char *str = crstrget(&cs);
        ASSERT_NE(str, nullptr);
        EXPECT_STREQ(str, CHANDSHAKE1);
        free(str);
        first = false;
        continue;
      }
      C_block b;
      C_initblock(&b);
      int r = crblockget(&cs, &b);
      if (payload.empty()) {
        EXPECT_EQ(r, 1);
        EXPECT_EQ(b.data, nullptr);
      } else {
        ASSERT_EQ(r, 0);
        EXPECT_EQ(std::string(b.data, b.length), payload);
      }
      C_clearblock(&b);
    }
    writer.join();
  }
}

TEST(Channel, OpeningBothWaysAtOnce) {
  Linked l("0123456789abcdef");
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(bytes(l.x.eivec, 8), bytes(l.y.divec, 8));
  EXPECT_EQ(bytes(l.y.eivec, 8), bytes(l.x.divec, 8));
  EXPECT_NE(bytes(l.x.eivec, 8), bytes(l.y.eivec, 8));
}

TEST(Channel, OpeningFailures) {
  Pair p;
  write(p.b.get(), "abc", 3);  // fewer than 8 bytes, then the end
  shutdown(p.b.get(), SHUT_WR);
  tk::Outcome o = tk::in_child([&] {
    C_prepare();
    C_cryptosocket cs;
    return crsock(&cs, "0123456789abcdef", p.a.get());
  });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "Error: nread(): Error reading from socket, 0 data read from socket.\n"
            "Error:    error: Success\n"
            "Error: crsock(): Couldn't read random cypher junk from port.\n");

  Pair q;
  shutdown(q.a.get(), SHUT_WR);
  o = tk::in_child([&] {
    C_prepare();
    C_cryptosocket cs;
    return crsock(&cs, "0123456789abcdef", q.a.get());
  });
  EXPECT_EQ(o.out,
            "Error: nwrite(): Error writing to socket.\n"
            "Error: crsock(): Couldn't write random junk to port.\n");
}

TEST(Channel, FramesOfEverySizeRoundTrip) {
  Linked l("\x00\r\n\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d");
  ASSERT_TRUE(l.ok);
  const size_t sizes[] = {1, 7, 8, 9, 1024, 65535, 2, 3};
  std::thread sender([&] {
    for (size_t n : sizes) {
      std::string d = tk::pattern(n, static_cast<unsigned>(n));
      C_block b;
      C_initblock(&b);
      C_newblock(&b, n);
      memcpy(b.data, d.data(), n);
      crblocksend(&l.x, &b);
      EXPECT_EQ(std::string(b.data, b.length), d);  // the block stays the caller's, unchanged
      C_clearblock(&b);
    }
    C_block marker;
    C_initblock(&marker);
    crblocksend(&l.x, &marker);
  });
  for (size_t n : sizes) {
    C_block b;
    C_initblock(&b);
    ASSERT_EQ(crblockget(&l.y, &b), 0);
    EXPECT_EQ(std::string(b.data, b.length), tk::pattern(n, static_cast<unsigned>(n))) << n;
    C_clearblock(&b);
  }
  C_block b;
  C_initblock(&b);
  EXPECT_EQ(crblockget(&l.y, &b), 1);
  EXPECT_EQ(b.data, nullptr);
  sender.join();
}

TEST(Channel, ReceiveFailures) {
  // The peer closes between frames, inside the length, inside the payload.
  for (size_t cut : {size_t(0), size_t(1), size_t(5)}) {
    SCOPED_TRACE(cut);
    Linked l("0123456789abcdef");
    ASSERT_TRUE(l.ok);
    std::string frame = tk::frame_wire(&l.x, std::string(10, 'q'));
    write(l.p.a.get(), frame.data(), cut);
    l.p.a.reset();
    tk::Outcome o = tk::in_child([&] {
      C_block r;
      C_initblock(&r);
      int res = crblockget(&l.y, &r);
      return res == 2 && r.data == nullptr && r.length == 0 ? 0 : 1;
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out,
              "Error: nread(): Error reading from socket, 0 data read from socket.\n"
              "Error:    error: Success\n"
              "Error: crblockget(): Error reading from socket.\n");
  }
}

TEST(Channel, FilledBlockIsRefusedWithoutReading) {
  Linked l("0123456789abcdef");
  ASSERT_TRUE(l.ok);
  ASSERT_EQ(crstrsend(&l.x, "after"), 0);
  tk::Outcome o = tk::in_child([&] {
    C_block b;
    C_initblock(&b);
    C_newblock(&b, 4);
    int r = crblockget(&l.y, &b);
    C_clearblock(&b);
    return r;
  });
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "Error: crblockget(): block not empty\n");
  char *s = crstrget(&l.y);  // the frame is still there, and the stream in step
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "after");
  free(s);
}

TEST(Channel, StringMessages) {
  Linked l("0123456789abcdef");
  ASSERT_TRUE(l.ok);
  // The empty string is a 3-byte frame holding only the 0 byte.
  ASSERT_EQ(crstrsend(&l.x, ""), 0);
  int avail = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(ioctl(l.p.b.get(), FIONREAD, &avail), 0);
  EXPECT_EQ(avail, 3);
  char *s = crstrget(&l.y);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "");
  free(s);

  // Bytes after the terminator travel along and are not looked at.
  std::string with_tail("You still there?\0tail", 21);
  tk::Channel sender;
  sender.cs = l.x;
  sender.cs.sock = l.p.a.get();
  ASSERT_TRUE(sender.send(with_tail));
  s = crstrget(&l.y);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, CHANDSHAKE1);
  EXPECT_EQ(memcmp(s, with_tail.data(), with_tail.size()), 0);
  free(s);

  // A payload without a terminator gets one; nothing is read past its end.
  ASSERT_TRUE(sender.send("abc"));
  s = crstrget(&l.y);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "abc");
  free(s);

  // The end-of-link marker where a string is expected.
  ASSERT_TRUE(sender.send_marker());
  EXPECT_EQ(crstrget(&l.y), nullptr);
  sender.sock.release();  // owned by the pair
}

TEST(Junk, SourcesAndFallbacks) {
  unsigned char a[8], b[8];
  EXPECT_EQ(C_devjunk("/nonexistent/urandom", a), 0);
  EXPECT_EQ(C_devjunk("/dev/null", a), 0);  // a short read counts as none
  EXPECT_EQ(C_devjunk("/dev/urandom", a), 1);
  EXPECT_EQ(C_kerneljunk(b), 1);
  EXPECT_NE(bytes(a, 8), bytes(b, 8));

  // The last resort, the clock-seeded generator: calls in the same second,
  // in one process or in sibling processes, give different bytes.
  C_timejunk(a);
  C_timejunk(b);
  EXPECT_NE(bytes(a, 8), bytes(b, 8));
  int pipes[2][2];
  for (auto &p : pipes) ASSERT_EQ(pipe(p), 0);
  pid_t kids[2];
  for (int k = 0; k < 2; k++) {
    kids[k] = fork();
    if (kids[k] == 0) {
      unsigned char c[8];
      C_timejunk(c);
      _exit(write(pipes[k][1], c, 8) == 8 ? 0 : 1);
    }
  }
  std::string got[2];
  for (int k = 0; k < 2; k++) {
    close(pipes[k][1]);
    got[k] = tk::read_n(pipes[k][0], 8);
    close(pipes[k][0]);
    waitpid(kids[k], nullptr, 0);
    EXPECT_EQ(got[k].size(), 8u);
  }
  EXPECT_NE(got[0], got[1]);
}

// In a child process: a private mount namespace whose /dev/urandom is an
// empty file. 0 done, else the step that failed.
int hide_urandom() {
  if (unshare(CLONE_NEWNS) < 0) return 90;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) return 91;
  if (mount("/dev/null", "/dev/urandom", nullptr, MS_BIND, nullptr) < 0) return 92;
  unsigned char probe[8];
  return C_devjunk("/dev/urandom", probe) ? 93 : 0;
}

// Two channels opened one after the other: 0 when each direction of each
// starts from its own random bytes, else what went wrong.
int two_openings_differ() {
  Linked one("0123456789abcdef"), two("0123456789abcdef");
  if (!one.ok || !two.ok) return 94;
  if (memcmp(one.x.eivec, two.x.eivec, 8) == 0) return 95;
  if (memcmp(one.x.eivec, one.y.eivec, 8) == 0) return 96;
  return 0;
}

TEST(Junk, HiddenDeviceFallsBackToTheKernel) {
  // /dev/urandom replaced by an empty file in a private mount namespace:
  // openings within one second still get different junk, and the channel
  // still opens.
  tk::Outcome o = tk::in_child([] {
    int hidden = hide_urandom();
    return hidden ? hidden : two_openings_differ();
  });
  EXPECT_EQ(o.status, 0);
}

}  // namespace

namespace {

TEST(Junk, NoRandomSourceAtAll) {
  // Neither /dev/urandom (an empty file bound over it) nor getrandom (a
  // seccomp filter makes it fail with ENOSYS): the clock-seeded fallback
  // still gives every opening its own stream, and says so once.
  tk::Outcome o = tk::in_child([] {
    if (int hidden = hide_urandom()) return hidden;
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) return 93;
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) < 0) return 94;
    unsigned char probe[8];
    if (C_kerneljunk(probe)) return 97;
    return two_openings_differ();
  });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "Warning: No random source (/dev/urandom or getrandom); the channel's random bytes "
            "come from the clock.\n");
}

}  // namespace
