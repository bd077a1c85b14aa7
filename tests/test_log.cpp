// SPDX-License-Identifier: BSD-2-Clause
// Levelled logging: console lines on standard output, records in the system
// log once daemonized, the warning when there is no system log, and the
// fatal exits.
#include <gtest/gtest.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "testkit.h"

namespace {

// One row of the console table: the DEBUG and VERBOSE values set before the call, the call itself
// (returning what its logging functions return), and the exact standard output expected, "" when
// the gate must hold the line back.
struct ConsoleCase {
  const char *name;
  int debug, verbose;
  std::function<int()> call;
  const char *expected;
};

TEST(Log, ConsoleLinesHaveTheirPrefixesAndGates) {
  const ConsoleCase cases[] = {
      {"debug off", 0, 1, [] { return pDebug("Reading key file."); }, ""},
      {"debug on", 1, 0, [] { return pDebug("Reading key file."); }, "Debug: Reading key file.\n"},
      {"message off", 1, 0, [] { return pMessage("Not going into daemon mode"); }, ""},
      {"message on", 0, 1, [] { return pMessage("Not going into daemon mode"); },
       "Not going into daemon mode\n"},
      {"warn ungated", 0, 0, [] { return pWarn("w %d", 4); }, "Warning: w 4\n"},
      {"error ungated", 0, 0, [] { return pError("e %s", "x"); }, "Error: e x\n"},
      {"fatal reports only", 0, 0, [] { return pFerror("f") + pError("after"); },
       "Fatal Error: f\nError: after\n"},
      {"own newline kept", 0, 1, [] { return pMessage("SIGTERM or SIGINT\n"); },
       "SIGTERM or SIGINT\n\n"},
      {"percent as argument", 0, 0, [] { return pError("%s", "100% %s"); }, "Error: 100% %s\n"},
  };
  // Each row runs through tk::in_child, so its settings of the DEBUG and VERBOSE globals and its
  // redirection of stderr go no further than that row.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    tk::TempDir dir;
    std::string errfile = dir.path() + "/stderr";
    tk::Outcome o = tk::in_child([&] {
      // Standard error goes to a file so the check below can show that every level, warnings and
      // errors included, writes only to standard output.
      FILE *e = freopen(errfile.c_str(), "w", stderr);
      DEBUG = c.debug;
      VERBOSE = c.verbose;
      int r = c.call();
      if (e) fclose(e);
      return r;  // every logging function returns 0
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, c.expected);
    EXPECT_EQ(tk::read_all(tk::Fd(open(errfile.c_str(), O_RDONLY)).get()), "");
  }
}

TEST(Log, LongTextIsWrittenWhole) {
  std::string text(5000, 'a');
  // The "|" after the 5000-byte argument shows that the text following a long argument still
  // arrives, with the newline after it.
  tk::Outcome o = tk::in_child([&] { return pError("%s|", text.c_str()); });
  EXPECT_EQ(o.out, "Error: " + text + "|\n");
}

TEST(Log, DieAndChdieReportAndExitOne) {
  // The unary plus turns each capture-less lambda into a plain function pointer, so both fit one
  // initializer list of a single type.
  for (auto fn : {+[] { die("Error reading key."); }, +[] { chdie("Error reading key."); }}) {
    tk::Outcome o = tk::in_child([&] {
      printf("buffered ");  // normal exit: buffered output is written out
      fn();
      return 0;
    });
    // Exit status 1 with the fatal line after the earlier printf text shows that both functions
    // end the process with status 1 and keep the order of the output.
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "buffered Fatal Error: Error reading key.\n");
  }
}

TEST(Log, DaemonRecordsReachTheSystemLog) {
  // The callback's returned string comes back as the first record, prefixed "BODY:"; the records
  // that follow are the system log's, in the order they were sent.
  auto records = tk::with_devlog([] {
    openlog("tarnel", LOG_PID, LOG_LOCAL0);
    C_opensiglog("tarnel");
    daemonized = 1;
    DEBUG = 0;
    VERBOSE = 0;
    // With both gates at zero these two lines must send nothing: the list of expected records has
    // no entry for them, and the count check below would fail if they were sent.
    pDebug("hidden debug");
    pMessage("hidden message");
    DEBUG = 1;
    VERBOSE = 1;
    pDebug("d %d", 7);
    pMessage("m %s", "x");
    pWarn("w");
    pError("makesockto(): Couldn't connect make connection: %s", "Connection refused");
    pFerror("f");
    // A format passed as an argument must reach the log verbatim, with its %s, %n and % left as
    // they are.
    pError("%s", "raw %s %n 100%");
    C_siglog(LOG_INFO, "SIGTERM or SIGINT\n");
    return std::to_string(getpid());
  });
  ASSERT_FALSE(records.empty());
  ASSERT_EQ(records[0].rfind("BODY:", 0), 0u) << records[0];
  // Every record must carry the pid of the process that did the logging, which the callback
  // returned.
  long pid = std::stol(records[0].substr(5));
  struct Want {
    int priority;
    const char *text;
  };
  const Want want[] = {
      {LOG_DEBUG, "d 7"},
      {LOG_INFO, "m x"},
      {LOG_WARNING, "w"},
      {LOG_ERR, "makesockto(): Couldn't connect make connection: Connection refused"},
      {LOG_ERR, "f"},
      {LOG_ERR, "raw %s %n 100%"},
      {LOG_INFO, "SIGTERM or SIGINT\n"},
  };
  ASSERT_EQ(records.size(), 1 + std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    tk::Record r;
    ASSERT_TRUE(tk::parse_record(records[i + 1], &r)) << records[i + 1];
    EXPECT_EQ(r.facility, LOG_LOCAL0);
    EXPECT_EQ(r.priority, want[i].priority) << i;
    EXPECT_EQ(r.ident, "tarnel");
    EXPECT_EQ(r.pid, pid);
    EXPECT_EQ(r.text, want[i].text);
  }
}

TEST(Log, DaemonWithoutASystemLogIsWarnedAboutBeforeItDetaches) {
  const std::string warning =
      "Warning: No system log at /dev/log: the daemon's messages will be lost. Under a service "
      "manager, run in the foreground with -F to keep them.\n";
  enum Devlog { PRESENT, MISSING, STALE };  // STALE: a socket nobody reads
  const struct {
    Devlog devlog;
    std::string out;
  } cases[] = {{PRESENT, ""}, {MISSING, warning}, {STALE, warning}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.devlog);
    tk::TempDir dir;
    std::string keyfile = dir.file("key", tk::pattern(16, 9));
    auto records = tk::with_devlog([&] {
      // MISSING removes the socket; STALE then binds a fresh one at the same path that nobody ever
      // reads.
      if (c.devlog != PRESENT) unlink("/dev/log");
      if (c.devlog == STALE) {
        tk::Fd s(socket(AF_UNIX, SOCK_DGRAM, 0));
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, "/dev/log");
        // Returning "bind" as the body makes a failed setup show up in the comparison.
        if (bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) return std::string("bind");
      }
      std::string outs;
      for (const char *bin : {TARNEL_BIN, RADIDEZ_BIN}) {
        tk::Port kept;  // the daemon binds it itself
        tk::Proc p({bin, "-f", "-k", keyfile, "-t", "127.0.0.1:1", "-p", std::to_string(kept.port())});
        // Each binary adds "status:output|", so the expected string is the same piece twice.
        outs += std::to_string(p.wait()) + ":" + p.out() + "|";
        // Every daemon is stopped and waited for, so the next binary and the next case start with
        // none running.
        for (pid_t daemon : tk::children_of(getpid())) {  // adopted
          kill(daemon, SIGTERM);
          tk::wait_gone(daemon);
        }
      }
      return outs;
    });
    ASSERT_FALSE(records.empty());
    // Both commands still start their daemon and return 0.
    EXPECT_EQ(records[0], "BODY:0:" + c.out + "|0:" + c.out + "|");
  }
}

TEST(Log, PrintableEscapesControlBytes) {
  // ESC, BEL and DEL each become \x and two lowercase hex digits, while printable bytes such as
  // '[' and '~' stay; the result is heap memory the caller frees.
  char *s = C_printable("ok \x1b[31mred\x07\x7f~");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "ok \\x1b[31mred\\x07\\x7f~");
  free(s);
}

}  // namespace
