// SPDX-License-Identifier: BSD-2-Clause
// The command-line scanner on fuzzed argument vectors (words separated by 0
// bytes). The scanner may end the process (-h, a missing value, an
// unreadable key), so each input runs in a forked child.
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "fuzzkit.h"

namespace {
void usage_stub(void) { fputs("usage\n", stdout); }
// The scanner's own exit(1) must end the child quietly: libFuzzer's exit
// hook, which runs after this one, would count it as a finding.
void leave(int status, void *) { _exit(status); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fz::quiet();
  std::vector<std::string> words(1, "tarnel");
  std::string cur;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0) {
      words.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  if (!cur.empty()) words.push_back(cur);
  pid_t pid = fork();
  if (pid == 0) {
    on_exit(leave, nullptr);
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    static const C_cline cl{usage_stub, nullptr, nullptr};
    int r = C_scancline(static_cast<int>(words.size()), argv.data(), &cl);
    if (r == 1 && (!keyfilename[0] || !key || !rname || MainPortNo == 0 || rport == 0))
      __builtin_trap();  // success only with every setting present
    _exit(r == 1 ? 0 : 3);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // Only the scanner's own statuses: 0 ready, 3 refused, 1 exit through usage
  // or die. Anything else (a signal, a sanitizer report) is a finding.
  if (!WIFEXITED(st) || (WEXITSTATUS(st) != 0 && WEXITSTATUS(st) != 1 && WEXITSTATUS(st) != 3))
    __builtin_trap();
  return 0;
}
