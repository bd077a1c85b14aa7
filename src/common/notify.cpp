// SPDX-License-Identifier: BSD-2-Clause
// Notices to the service manager: see notify.h.
#include "notify.h"
#include "log.h"
#include "settings.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Prepared before the handler may use them; `notify_pid` is written last,
// so a handler that sees it set sees the rest complete.
int notify_fd = -1;
struct sockaddr_un notify_addr;
socklen_t notify_len = 0;
volatile sig_atomic_t notify_pid = 0;

constexpr char STOPPING[] = "STOPPING=1\n";

// Fills notify_addr from NOTIFY_SOCKET. 0 for a name that is neither an
// absolute path nor '@' and an abstract name, or too long for sun_path.
int notify_address(const char *name) {
  size_t n = strlen(name);
  if (n < 2 || (name[0] != '/' && name[0] != '@') || n > sizeof notify_addr.sun_path - 1) return 0;
  memset(&notify_addr, 0, sizeof notify_addr);
  notify_addr.sun_family = AF_UNIX;
  memcpy(notify_addr.sun_path, name, n);
  // An abstract name starts with a 0 byte and is exactly as long as given;
  // a path is terminated.
  if (name[0] == '@') notify_addr.sun_path[0] = 0;
  notify_len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + n +
                                      (name[0] == '@' ? 0 : 1));
  return 1;
}

}  // namespace

int C_notifyready(void) {
  const char *name = getenv("NOTIFY_SOCKET");
  if (!name || !name[0]) return 0;
  if (!notify_address(name)) {
    pWarn("NOTIFY_SOCKET is not a socket path: %s", name);
    return 0;
  }
  if (notify_fd < 0) notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (notify_fd < 0) {
    pWarn("Couldn't open the notify socket: %s", strerror(errno));
    return 0;
  }
  char text[64];
  pid_t pid = getpid();
  // The stop notice is armed before READY leaves: a manager may send
  // SIGTERM the moment READY arrives, before sendto(2) has even returned
  // here. A stop that comes before READY is sent then says STOPPING=1
  // alone, which the manager takes as a stop as well.
  std::atomic_signal_fence(std::memory_order_release);
  notify_pid = static_cast<sig_atomic_t>(pid);
  int n = daemonized ? snprintf(text, sizeof text, "READY=1\nMAINPID=%ld\n", static_cast<long>(pid))
                     : snprintf(text, sizeof text, "READY=1\n");
  ssize_t sent;
  do {
    sent = sendto(notify_fd, text, static_cast<size_t>(n), MSG_NOSIGNAL,
                  reinterpret_cast<struct sockaddr *>(&notify_addr), notify_len);
  } while (sent < 0 && errno == EINTR);
  if (sent != n) {
    notify_pid = 0;
    pWarn("Couldn't send READY to %s: %s", name, sent < 0 ? strerror(errno) : "short send");
    return 0;
  }
  return 1;
}

void C_notifystopping(void) {
  if (notify_pid == 0 || notify_pid != static_cast<sig_atomic_t>(getpid())) return;
  int saved = errno;
  // Never waits: a full queue at the manager loses the notice, not the stop.
  (void)!sendto(notify_fd, STOPPING, sizeof STOPPING - 1, MSG_NOSIGNAL | MSG_DONTWAIT,
                reinterpret_cast<const struct sockaddr *>(&notify_addr), notify_len);
  errno = saved;
}
