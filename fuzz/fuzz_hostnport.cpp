// hostnport on arbitrary text: the host is the text before the first colon.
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
  size_t colon = text.find(':');
  if (colon == std::string::npos) {
    if (r != 0 || host != keep || port != 42) __builtin_trap();
  } else {
    if (r != 1 || text.compare(0, colon, host) != 0 || strlen(host) != colon) __builtin_trap();
    free(host);
  }
  return 0;
}
