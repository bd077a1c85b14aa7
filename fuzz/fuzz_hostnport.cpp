// SPDX-License-Identifier: BSD-2-Clause
// hostnport on arbitrary text: the host is the text before the first colon,
// or, after a leading '[', the text up to the closing bracket, which must be
// followed by the colon.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzkit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.c_str();  // the word ends at its first 0 byte, as argv words do
  char keep[] = "keep";
  char *host = keep;
  int port = 42;
  int r = hostnport(text.c_str(), &host, &port);
  // Where the host starts and ends, and the result this text must give.
  size_t begin = 0, end = text.find(':');
  int want = end == std::string::npos ? 0 : 1;
  if (!text.empty() && text[0] == '[') {
    begin = 1;
    end = text.find(']');
    want = end == std::string::npos ? -1 : text.compare(end + 1, 1, ":") == 0 ? 1 : 0;
  }
  if (want != 1) {
    if (r != want || host != keep || port != 42) __builtin_trap();
  } else {
    if (r != 1 || text.compare(begin, end - begin, host) != 0 || strlen(host) != end - begin)
      __builtin_trap();
    free(host);
  }
  return 0;
}
