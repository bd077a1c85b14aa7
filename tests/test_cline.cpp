// SPDX-License-Identifier: BSD-2-Clause
// The command line: option words and values, validation order, the usage
// text, and what the real tarnel binary prints and returns for each case.
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "testkit.h"

namespace {

// Checks tarnel's command-line handling in two ways. The built binary is run as a child process,
// and its collected output and exit status are compared with exact expected text. The parser entry
// points C_scancline and hostnport are also called directly inside a child process, so a parser
// that ends its process cannot end the test run. run_tarnel drives the binary cases. parse drives
// the in-process cases and prints the resulting globals on one line, so one string comparison
// covers every setting at once.
const std::string USAGE_LINE =
    "Use: tarnel [options] -k keyfile -t targethostname:port -p localport\n";
// Expected in full for -h, and also when an option such as -k, -t, -p, -l or -a is the last word
// with no value after it.
const std::string FULL_USAGE =
    USAGE_LINE +
    "\n"
    "  -k keyfile          specifies a blowfish key file\n"
    "  -t targethost:port  specifies a tarneld host to connect to\n"
    "  -p port             specifies a local port to listen to\n"
    "\noptions:\n"
    "  -h       help: display this screen\n"
    "  -v       verbose\n"
    "  -d       debug output (very verbose)\n"
    "  -f       become a daemon (default under *NIX)\n"
    "  -F       don't become a daemon (default under windows)\n"
    "  -s       fork each new connection (default under *NIX)\n"
    "  -S       don't fork (default under windows)\n"
    "  -l addr  listen on this local address only (default: every IPv4 address)\n"
    "  -a list  serve only these addresses and networks (comma-separated, CIDR)\n"
    "  -A       require the authenticated channel, and speak first (early data)\n"
    "This build's defaults: -F -S, one connection then exit; -s serves every connection.\n";
// Every "Error:" line in the cases is followed by this usage line plus the pointer to -h. A bare
// "-" prints only this text, with no error line.
const std::string SHORT = USAGE_LINE + " -h for help\n";

// The status returned by p.wait(20) becomes o.status. The failure cases expect it to be 1.
tk::Outcome run_tarnel(const std::vector<std::string> &args) {
  // The binary path goes first as argv[0]. The arguments follow as separate words, so empty
  // strings and values with spaces reach tarnel unchanged.
  std::vector<std::string> argv = {TARNEL_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  tk::Proc p(argv);
  tk::Outcome o;
  o.status = p.wait(20);
  o.out = p.out();
  return o;
}

TEST(Cline, UsageTextColumns) {
  // In what tarnel -h prints, the descriptions of -k, -t and -p start at
  // column 23, the others at column 12.
  std::istringstream is(run_tarnel({"-h"}).out);
  std::string line;
  int checked = 0;
  while (std::getline(is, line)) {
    // Only option lines, which start with two spaces and a dash, are measured. The "Use:" line,
    // blank lines and "options:" are skipped.
    if (line.rfind("  -", 0) != 0) continue;
    // For "  -h       help", find("  ", 3) returns 4, the first non-space is at index 11, and the
    // column is 12. For "  -k keyfile          specifies", the gap after "keyfile" starts at 12
    // and the text at 22, which gives column 23.
    size_t col = line.find_first_not_of(' ', line.find("  ", 3)) + 1;
    // Index 3 holds the option letter, just after the two leading spaces and the dash.
    if (line[3] == 'k' || line[3] == 't' || line[3] == 'p')
      EXPECT_EQ(col, 23u) << line;
    else
      EXPECT_EQ(col, 12u) << line;
    checked++;
  }
  // There are thirteen option lines: -k, -t and -p, plus the ten lines under "options:". A dropped
  // or added line changes this count.
  EXPECT_EQ(checked, 13);
}

TEST(Cline, BinaryReportsEachFailureExactly) {
  tk::TempDir dir;
  // A 16-byte key. The short key written just below has 15 bytes, matching the "15 bytes long, a
  // key needs 16" message its case expects.
  std::string k = dir.file("key", "0123456789abcdef");
  // This path is never created, so opening it fails with "No such file or directory".
  std::string missing = dir.path() + "/missing";
  std::string shortkey = dir.file("short", std::string(15, 'k'));
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Each case pairs the arguments with the whole expected output. Several cases supply all but one
  // setting, to show which missing setting is reported first.
  std::vector<Case> cases = {
      {{}, "Error: A key file must be specified.\n" + SHORT},
      {{"-h"}, FULL_USAGE},
      {{"-x", "-h"}, "Error: I don't understand x\n" + SHORT},
      {{"-k", k, "-t", "s:1", "-p", "9", "-x"}, "Error: I don't understand x\n" + SHORT},
      {{"--"}, "Error: I don't understand -\n" + SHORT},
      {{"-"}, SHORT},
      {{"-v", "-", "-h"}, SHORT},
      {{"-k", k, "-p", "8000"}, "Error: A remote port must be specified.\n" + SHORT},
      {{"-k", k, "-t", "server", "-p", "8000"}, "Error: A remote port must be specified.\n" + SHORT},
      {{"-k", k, "-t", "server:", "-p", "8000"}, "Error: A remote port must be specified.\n" + SHORT},
      {{"-k", k, "-t", "server:abc", "-p", "8000"},
       "Error: A remote port must be specified.\n" + SHORT},
      // A bracketed host needs "]:" before its port.
      {{"-k", k, "-t", "[::1]", "-p", "8000"}, "Error: A remote port must be specified.\n" + SHORT},
      {{"-k", k, "-t", "[::1]7000", "-p", "8000"},
       "Error: A remote port must be specified.\n" + SHORT},
      {{"-k", k, "-t", "[::1:7000", "-p", "8000"},
       "Error: Missing ']' after the address in -t '[::1:7000'.\n" + SHORT},
      // An empty host name is refused after the four required settings,
      // each checked in its order first.
      {{"-t", ":7000", "-k", k}, "Error: A local port number must be specified.\n" + SHORT},
      {{"-t", ":7000", "-p", "1"}, "Error: A key file must be specified.\n" + SHORT},
      {{"-k", k, "-t", ":7000", "-p", "8000"}, "Error: Empty host name in -t ':7000'.\n" + SHORT},
      {{"-k", k, "-t", "[]:7000", "-p", "8000"}, "Error: Empty host name in -t '[]:7000'.\n" + SHORT},
      {{"-k", k, "-t", ":", "-p", "8000"}, "Error: A remote port must be specified.\n" + SHORT},
      {{"-k", k, "-t", ":abc", "-p", "8000"}, "Error: A remote port must be specified.\n" + SHORT},
      // An unbracketed IPv6 address splits at its first colon: no port.
      {{"-k", k, "-t", "::1:7000", "-p", "8000"},
       "Error: A remote port must be specified.\n"
       "Error: Write an IPv6 address in -t in brackets: [::1]:7000.\n" + SHORT},
      {{"-k", k, "-t", ":1:7000", "-p", "8000"},
       "Error: Empty host name in -t ':1:7000'. Write an IPv6 address in brackets: [::1]:7000.\n" +
           SHORT},
      // A later -t replaces an earlier one, an empty host name too.
      {{"-k", k, "-t", ":7000", "-t", "s:7", "-p", "8000", "-h"}, FULL_USAGE},
      {{"-k", k, "-t", "s:7", "-t", ":7000", "-p", "8000"},
       "Error: Empty host name in -t ':7000'.\n" + SHORT},
      {{"-k", k, "-t", "s:7", "-p", "8", "-l", "[::1"},
       "Error: Missing ']' after the address in -l '[::1'.\n" + SHORT},
      {{"-k", k, "-t", "s:7", "-p", "8", "-l"}, FULL_USAGE},
      {{"-k", k, "-t", "s:7", "-p", "0"}, "Error: A local port number must be specified.\n" + SHORT},
      {{"-k", k, "-t", "s:7", "-p", "x"}, "Error: A local port number must be specified.\n" + SHORT},
      // Only the low 16 bits are used: these would be port 0.
      {{"-k", k, "-t", "s:7", "-p", "65536"}, "Error: A local port number must be specified.\n" + SHORT},
      {{"-k", k, "-t", "s:7", "-p", "-131072"},
       "Error: A local port number must be specified.\n" + SHORT},
      {{"-k", k, "-t", "s:65536", "-p", "8"}, "Error: A remote port must be specified.\n" + SHORT},
      {{"-t", "s:7", "-p", "1"}, "Error: A key file must be specified.\n" + SHORT},
      {{"-k", k, "-t", "s:7", "-p"}, FULL_USAGE},
      {{"-k"}, FULL_USAGE},
      {{"-t"}, FULL_USAGE},
      {{"-k", k, "abcd"}, "Error: Unexpected argument: abcd\n" + SHORT},
      {{"abcd", "-h"}, "Error: Unexpected argument: abcd\n" + SHORT},
      {{"-k", std::string(1024, 'a'), "-h"}, "Error: Key file name too long.\n" + SHORT},
      {{"-k", missing, "-t", "s:7", "-p", "8"},
       "Error: Couldn't open keyfile, " + missing +
           ".\n\nFatal Error: Error reading key.\nError: Key file " + missing +
           ": No such file or directory.\n"},
      {{"-d", "-k", missing, "-t", "s:7", "-p", "8"},
       // -d comes after the parser's first debug line: only the second shows.
       "Debug: Reading key file.\nError: Couldn't open keyfile, " + missing +
           ".\n\nFatal Error: Error reading key.\nError: Key file " + missing +
           ": No such file or directory.\n"},
      {{"-k", shortkey, "-t", "s:7", "-p", "8"},
       "Error: Error reading key file.\n\nFatal Error: Error reading key.\nError: Key file " +
           shortkey + ": 15 bytes long, a key needs 16.\n"},
      {{"-k", dir.path(), "-t", "s:7", "-p", "8"},
       "Error: Error reading key file.\n\nFatal Error: Error reading key.\nError: Key file " +
           dir.path() + ": Is a directory.\n"},
  };
  // The loop variable is built as a std::string from each literal. Each value is refused with the
  // same message naming it, including a bracketed address that carries a port.
  for (const std::string bad : {"", "[]", "[::1]x", "[::1]:8000", "127.0.0.1:8000", "host:8000",
                                "::1::2"})
    cases.push_back({{"-k", k, "-t", "s:7", "-p", "8", "-l", bad},
                     "Error: Bad address in -l '" + bad +
                         "': an IPv4 or IPv6 address or a host name, without a port.\n" + SHORT});
  // -a: a bad entry is named, and ends the parse at once.
  for (const auto &[list, bad] : std::vector<std::pair<std::string, std::string>>{
           {"10.0.0.0/33", "10.0.0.0/33"}, {"127.0.0.1,", ""}, {"::1,1.2.3", "1.2.3"}})
    cases.push_back({{"-a", list, "-k", k},
                     "Error: -a needs addresses or networks (address/bits), separated by commas, "
                     "not '" + bad + "'.\n" + SHORT});
  // -a with no value prints the full usage, like the other value-taking options.
  cases.push_back({{"-k", k, "-t", "s:7", "-p", "8", "-a"}, FULL_USAGE});
  for (const auto &c : cases) {
    std::string shown;
    // Arguments longer than 40 characters, such as the 1024-character key name, are cut short, so
    // the trace stays readable.
    for (const auto &a : c.args) shown += (a.size() > 40 ? a.substr(0, 40) + "..." : a) + " ";
    SCOPED_TRACE(shown);
    tk::Outcome o = run_tarnel(c.args);
    // Every case, -h included, expects exit status 1.
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, c.out);
  }
}

// Parses in a child (the parser may end the process) and prints the
// settings it produced.
tk::Outcome parse(std::vector<std::string> args) {
  return tk::in_child([&] {
    // A program name comes first, as in a real argv, so the words to parse start at index 1.
    std::vector<char *> argv = {const_cast<char *>("tarnel")};
    // data() gives writable pointers into args, which outlives the call because the lambda
    // captures it by reference.
    for (auto &a : args) argv.push_back(a.data());
    // The unary plus turns the captureless lambda into a plain function pointer. Any call to the
    // usage callback would put "USAGE" into the compared output. The other two members are null.
    static const C_cline cl{+[] { fputs("USAGE\n", stdout); }, nullptr, nullptr};
    // r is printed below. The "[::2" case shows it is 0 when the scan stops at an error, with the
    // settings read so far kept and p still 0.
    int r = C_scancline(static_cast<int>(argv.size()), argv.data(), &cl);
    // rname may be null, and "(none)" is printed in its place, so printf never gets a null %s.
    printf("r=%d k=%s t=%s:%d p=%d v=%d d=%d nofork=%d nodaemon=%d\n", r, keyfilename,
           rname ? rname : "(none)", rport, MainPortNo, VERBOSE, DEBUG, nofork, nodaemon);
    // The l= line appears only when -l was given. Cases without -l expect just the one settings
    // line.
    if (lname) printf("l=%s\n", lname);
    return 0;
  });
}

TEST(Cline, SettingsFromWords) {
  tk::TempDir dir;
  std::string k = dir.file("key", "0123456789abcdef");
  // A key file literally named "-v". In the last case, "-k -v" takes "-v" as the file name rather
  // than the verbose flag, so v stays 0.
  dir.file("-v", "fedcba9876543210");
  const struct {
    std::vector<std::string> args;
    std::string settings;
  } cases[] = {
      {{"-k" + k, "-t", "server:7000", "-p", "8000"},
       "r=1 k=" + k + " t=server:7000 p=8000 v=0 d=0 nofork=1 nodaemon=1"},
      {{"-k", k, "-tserver:7000", "-p8000"},
       "r=1 k=" + k + " t=server:7000 p=8000 v=0 d=0 nofork=1 nodaemon=1"},
      {{"-vd", "-k", k, "-t", "s:1", "-p", "2"}, "r=1 k=" + k + " t=s:1 p=2 v=1 d=0 nofork=1 nodaemon=1"},
      {{"-verbose", "-d", "-k", k, "-t", "s:1", "-p", "2"},
       "Debug: Reading key file.\nr=1 k=" + k + " t=s:1 p=2 v=1 d=1 nofork=1 nodaemon=1"},
      {{"-s", "-f", "-k", k, "-t", "s:1", "-p", "2"}, "r=1 k=" + k + " t=s:1 p=2 v=0 d=0 nofork=0 nodaemon=0"},
      {{"-s", "-f", "-S", "-F", "-k", k, "-t", "s:1", "-p", "2"},
       "r=1 k=" + k + " t=s:1 p=2 v=0 d=0 nofork=1 nodaemon=1"},
      {{"-k", k, "-t", "[::1]:7000", "-p", "2"}, "r=1 k=" + k + " t=::1:7000 p=2 v=0 d=0 nofork=1 nodaemon=1"},
      {{"-k", k, "-t[fe80::1%lo]:7000x", "-p", "2"},
       "r=1 k=" + k + " t=fe80::1%lo:7000 p=2 v=0 d=0 nofork=1 nodaemon=1"},
      {{"-k", k, "-t", "[::1]:7000", "-t", "[::2", "-p", "2"},
       "Error: Missing ']' after the address in -t '[::2'.\nr=0 k=" + k +
           " t=::1:7000 p=0 v=0 d=0 nofork=1 nodaemon=1"},  // the scan stops there
      // -l: an address or a name; brackets are taken off; the last one counts.
      {{"-k", k, "-t", "s:1", "-p", "2", "-l", "127.0.0.1"},
       "r=1 k=" + k + " t=s:1 p=2 v=0 d=0 nofork=1 nodaemon=1\nl=127.0.0.1"},
      {{"-l::1", "-k", k, "-t", "s:1", "-p", "2"},
       "r=1 k=" + k + " t=s:1 p=2 v=0 d=0 nofork=1 nodaemon=1\nl=::1"},
      {{"-k", k, "-t", "s:1", "-p", "2", "-l", "[fe80::1%lo]"},
       "r=1 k=" + k + " t=s:1 p=2 v=0 d=0 nofork=1 nodaemon=1\nl=fe80::1%lo"},
      {{"-k", k, "-t", "s:1", "-p", "2", "-l", "::1", "-l", "localhost"},
       "r=1 k=" + k + " t=s:1 p=2 v=0 d=0 nofork=1 nodaemon=1\nl=localhost"},
      {{"-k", k, "-t", "server:7000abc", "-p", "2"},
       "r=1 k=" + k + " t=server:7000 p=2 v=0 d=0 nofork=1 nodaemon=1"},
      {{"-k", k, "-t", "server:80:90", "-p", "2"},
       "r=1 k=" + k + " t=server:80 p=2 v=0 d=0 nofork=1 nodaemon=1"},
      {{"-k", k, "-t", "a:1", "-t", "b:2", "-t", "nocolon", "-p", "2"},
       "r=1 k=" + k + " t=b:2 p=2 v=0 d=0 nofork=1 nodaemon=1"},
      {{"-k", k, "-t", "s: 12", "-p", " +70000"}, "r=1 k=" + k + " t=s:12 p=70000 v=0 d=0 nofork=1 nodaemon=1"},
      {{"-k", k, "-t", "s:1", "-p", "-1"}, "r=1 k=" + k + " t=s:1 p=-1 v=0 d=0 nofork=1 nodaemon=1"},
      // strtol saturates at LONG_MAX; reduced to int that is -1.
      {{"-k", k, "-t", "s:1", "-p", "99999999999999999999999"},
       "r=1 k=" + k + " t=s:1 p=-1 v=0 d=0 nofork=1 nodaemon=1"},
      {{"-k", k, "-t", "s:1", "-p", "4294967297"}, "r=1 k=" + k + " t=s:1 p=1 v=0 d=0 nofork=1 nodaemon=1"},
      {{"-k", k, "-k", "-v", "-t", "s:1", "-p", "2"}, "r=1 k=-v t=s:1 p=2 v=0 d=0 nofork=1 nodaemon=1"},
  };
  for (const auto &c : cases) {
    // The cases show that only an option word's first letter counts: "-vd" sets verbose only, and
    // "-verbose" sets it too. They also show that a value may be joined to its option, that the
    // later of -s/-S and -f/-F wins, and that ports keep whatever strtol and the int conversion
    // give. For example, 4294967297 is 2^32+1 and becomes 1.
    SCOPED_TRACE(c.settings);
    // The key named "-v" is relative: parse from inside the directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The child inherits this working directory, which the relative key name "-v" needs. The
    // directory is restored before any EXPECT, so a failed case leaves later ones unaffected.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    tk::Outcome o = parse(c.args);
    ASSERT_EQ(chdir(cwd), 0);
    // The child always returns 0 after printing, so the parser's own result is checked only
    // through r in the output.
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, c.settings + "\n");
  }
}

// hostnport returns 1 when it splits host and port. It returns 0 for no colon, a bracket without
// "]:", or text between "]" and ":", and -1 for a missing "]". In the 0 and -1 cases it leaves
// both outputs untouched.
TEST(Cline, Hostnport) {
  const struct {
    const char *in;
    int result;
    const char *host;
    int port;
  } cases[] = {
      {"server:7000", 1, "server", 7000}, {"server:", 1, "server", 0},
      {"server:abc", 1, "server", 0},     {":7000", 1, "", 7000},
      {"a:80:90", 1, "a", 80},            {"nocolon", 0, "keep", 42},
      // A leading bracket: the host is what it encloses, the port follows "]:".
      {"[::1]:7000", 1, "::1", 7000},     {"[a:b]:80:90", 1, "a:b", 80},
      {"[]:7000", 1, "", 7000},           {"[::1]", 0, "keep", 42},
      {"[::1]x:7000", 0, "keep", 42},     {"[::1:7000", -1, "keep", 42},
      // Only a leading bracket counts: otherwise the first colon splits.
      {"x[::1]:7000", 1, "x[", 0},
  };
  for (const auto &c : cases) {
    char keep[] = "keep";
    char *host = keep;
    // "keep" and 42 are sentinels: when they survive, the output arguments were left as they were.
    int port = 42;
    // A port that fails to parse, as in "server:abc", still gives result 1, with port set to 0.
    EXPECT_EQ(hostnport(c.in, &host, &port), c.result) << c.in;
    EXPECT_STREQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
    // Any host pointer hostnport replaced is released with free, but never the stack sentinel.
    if (host != keep) free(host);
  }
}

}  // namespace

namespace {

TEST(Cline, KeyFilesOthersMayReadOrWriteAreWarnedAbout) {
  tk::TempDir dir;
  std::string k = dir.file("key", "0123456789abcdef");
  const struct {
    mode_t mode;
    bool warns;
  } cases[] = {{0600, false}, {0400, false}, {0700, false}, {0640, true},
               {0620, true},  {0604, true},  {0644, true},  {0666, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    // The same key file is re-moded on each pass, so each case sees only its own mode.
    ASSERT_EQ(chmod(k.c_str(), c.mode), 0);
    tk::Outcome o = parse({"-k", k, "-t", "s:7", "-p", "8"});
    char mode[8];
    // %04o prints 0640 as "0640", which is the form the warning quotes.
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    std::string warning = "Warning: Key file " + k +
                          " may be read or written by group or others (mode " + mode +
                          "); chmod 600 it.\n";
    // The key is read and used either way.
    EXPECT_EQ(o.out, (c.warns ? warning : "") + "r=1 k=" + k +
                         " t=s:7 p=8 v=0 d=0 nofork=1 nodaemon=1\n");
  }
}

}  // namespace
