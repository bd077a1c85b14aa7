// SPDX-License-Identifier: BSD-2-Clause
// A program that dies in the middle of a transfer (SIGKILL, a crash, the
// OOM killer) must not let either far end take the cut-short stream for a
// whole one: the kernel closes a dead process's sockets, and each of them
// must reach its peer as a reset, never as an end of file.
#include <gtest/gtest.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "testkit.h"

namespace {

using namespace std::chrono_literals;

// Writes `block` again and again until a write fails (or `limit` bytes
// went); returns the failure's errno (0: the limit was reached).
int write_until_failure(int fd, const std::string &block, size_t limit,
                        std::atomic<size_t> *sent) {
  *sent = 0;
  while (*sent < limit) {
    size_t at = *sent % block.size();
    ssize_t n = send(fd, block.data() + at, block.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EPIPE;
    *sent += static_cast<size_t>(n);
  }
  return 0;
}

// True when `got` is the start of `block` repeated.
bool intact(const std::string &got, const std::string &block) {
  for (size_t i = 0; i < got.size(); i += block.size())
    if (got.compare(i, block.size(), block, 0, std::min(block.size(), got.size() - i)) != 0)
      return false;
  return true;
}

TEST(Kill, ADeadProgramResetsBothFarEndsInsteadOfEndingTheirStreams) {
  enum Victim { TARNEL_CHILD, TARNEL_ONE, RADIDEZ, RADIDEZ_ONE };
  const struct {
    Victim victim;
    const char *name;
    const char *sflag, *cflag;  // radidez's and tarnel's serving mode
  } victims[] = {
      {TARNEL_CHILD, "the serving child of tarnel -s", "-s", "-s"},
      {TARNEL_ONE, "tarnel -S", "-s", "-S"},
      {RADIDEZ, "radidez", "-s", "-s"},
      {RADIDEZ_ONE, "radidez -S", "-S", "-s"},
  };
  const std::string block = tk::pattern(1 << 20, 41);
  const size_t limit = 64u << 20;  // far more than every buffer on the way holds
  for (const auto &v : victims) {
    for (bool up : {true, false}) {
      SCOPED_TRACE(std::string("SIGKILL to ") + v.name + (up ? ", upload" : ", download"));
      int tport = 0;
      tk::Fd tlisten = tk::listen_local(&tport);
      tk::Tunnel t;
      ASSERT_TRUE(t.start_server(tport, {v.sflag}));
      ASSERT_TRUE(t.start_client({v.cflag}));
      tk::Fd app = t.app();
      tk::Fd target = tk::accept_within(tlisten.get(), 15);
      ASSERT_TRUE(app && target);
      tk::set_timeouts(target.get(), 60);
      int from = up ? app.get() : target.get(), to = up ? target.get() : app.get();

      // The sender fills every buffer on the way while the receiver, after
      // its first mebibyte, pauses: the kill finds data in flight in both
      // programs.
      std::atomic<size_t> sent{0};
      int werr = -1;
      std::thread sender([&] { werr = write_until_failure(from, block, limit, &sent); });
      std::string got = tk::read_n(to, 1 << 20);
      ASSERT_EQ(got.size(), 1u << 20);
      // Every buffer is full once the sender has been held for 300 ms.
      size_t last = sent;
      for (int still = 0; still < 3 && last < limit; still++) {
        std::this_thread::sleep_for(100ms);
        if (sent != last) still = -1;
        last = sent;
      }
      pid_t victim = v.victim == TARNEL_ONE ? t.client->pid()
                     : v.victim == TARNEL_CHILD ? 0
                                                : t.server->pid();
      if (v.victim == TARNEL_CHILD) {
        auto kids = tk::children_of(t.client->pid());
        ASSERT_EQ(kids.size(), 1u);
        victim = kids[0];
      }
      ASSERT_EQ(kill(victim, SIGKILL), 0);

      tk::StreamEnd rest = tk::read_to_end(to);
      sender.join();
      got += rest.bytes;
      EXPECT_EQ(rest.err, ECONNRESET) << "the receiver's stream ended with "
                                      << (rest.err ? strerror(rest.err) : "an end of file")
                                      << " after " << got.size() << " bytes";
      EXPECT_LT(got.size(), limit);
      EXPECT_TRUE(intact(got, block));
      EXPECT_EQ(werr, ECONNRESET) << "the sender's write failed with "
                                  << (werr ? strerror(werr) : "nothing");

      app.reset();
      target.reset();
      bool server_gone = v.victim == RADIDEZ || v.victim == RADIDEZ_ONE;
      if (server_gone) {
        EXPECT_EQ(t.server->wait(), 128 + SIGKILL);
      }
      if (v.victim == TARNEL_ONE) {
        EXPECT_EQ(t.client->wait(), 128 + SIGKILL);
      }
      if (!server_gone && v.sflag == std::string("-s")) t.server->signal(SIGTERM);
      if (v.victim != TARNEL_ONE && v.cflag == std::string("-s")) t.client->signal(SIGTERM);
      if (!server_gone) t.server->wait();
      if (v.victim != TARNEL_ONE) t.client->wait();
    }
  }
}

}  // namespace
