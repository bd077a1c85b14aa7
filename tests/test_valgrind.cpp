// One whole session of both programs under valgrind's memcheck: no error, no
// leak, and the bytes through the tunnel intact.
#include <gtest/gtest.h>
#include <fstream>
#include <sstream>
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
  int logs = 0;
  for (const char *who : {"tarnel", "radidez"}) {
    tk::Outcome o = tk::in_child([&] {
      std::string cmd = "cat " + t.dir.path() + "/" + who + ".*.log";
      return system(cmd.c_str());
    });
    SCOPED_TRACE(who);
    EXPECT_NE(o.out.find("ERROR SUMMARY: 0 errors"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("definitely lost: 0 bytes in 0 blocks"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("indirectly lost: 0 bytes in 0 blocks"), std::string::npos) << o.out;
    logs += static_cast<int>(tk::occurrences(o.out, "ERROR SUMMARY: "));
  }
  EXPECT_GE(logs, 2);
}

}  // namespace
