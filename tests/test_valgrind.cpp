// SPDX-License-Identifier: BSD-2-Clause
// One whole session of both programs under valgrind's memcheck: no error, no
// leak, and the bytes through the tunnel intact.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fstream>
#include <thread>

#include "testkit.h"

namespace {

TEST(Valgrind, SessionOfBothProgramsIsClean) {
  tk::Target target(tk::echo);
  tk::Tunnel t;
  auto memcheck = [&](const char *who) {
    return std::vector<std::string>{"/usr/bin/valgrind", "--tool=memcheck", "--leak-check=full",
                                    "--errors-for-leak-kinds=definite,indirect",
                                    "--error-exitcode=99", "--child-silent-after-fork=no",
                                    "--log-file=" + t.dir.path() + "/" + who + ".%p.log"};
  };
  ASSERT_TRUE(t.start_server(target.port(), {"-S", "-v"}, memcheck("radidez")));
  ASSERT_TRUE(t.start_client({"-S", "-v"}, "", 0, memcheck("tarnel")));
  tk::Fd app = t.app();
  std::string data = tk::pattern(1 << 20, 3);
  std::thread up([&] { tk::write_all(app.get(), data); });
  EXPECT_TRUE(tk::read_n(app.get(), data.size()) == data);
  up.join();
  app.reset();
  // Each program served its one link and ended with status 1: not 99, which
  // valgrind would give after an error or a leak.
  EXPECT_EQ(t.client->wait(120), 1);
  EXPECT_EQ(t.server->wait(120), 1);
  // Every log of each program: valgrind writes one per process.
  for (const char *who : {"tarnel", "radidez"}) {
    SCOPED_TRACE(who);
    std::string logs;
    DIR *d = opendir(t.dir.path().c_str());
    while (struct dirent *e = readdir(d))
      if (std::string(e->d_name).rfind(std::string(who) + ".", 0) == 0) {
        std::ifstream f(t.dir.path() + "/" + e->d_name);
        logs += std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      }
    closedir(d);
    EXPECT_GE(tk::occurrences(logs, "ERROR SUMMARY: "), 1u) << "no valgrind log";
    EXPECT_EQ(tk::occurrences(logs, "ERROR SUMMARY: "),
              tk::occurrences(logs, "ERROR SUMMARY: 0 errors"))
        << logs;
    EXPECT_EQ(tk::occurrences(logs, "definitely lost: "),
              tk::occurrences(logs, "definitely lost: 0 bytes in 0 blocks"))
        << logs;
    EXPECT_EQ(tk::occurrences(logs, "indirectly lost: "),
              tk::occurrences(logs, "indirectly lost: 0 bytes in 0 blocks"))
        << logs;
  }
}

}  // namespace
