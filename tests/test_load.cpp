// SPDX-License-Identifier: BSD-2-Clause
// Many tunnels through one tarnel -s and one radidez at the same time, each
// moving its bytes both ways, every checksum equal. The size is set by
// TARNEL_LOAD_TUNNELS and TARNEL_LOAD_MIB (scripts/load runs the full size).
#include <gtest/gtest.h>
#include <chrono>
#include <cstdlib>

#include "testkit.h"

namespace {

int env_int(const char *name, int fallback) {
  const char *v = getenv(name);
  return v && *v ? atoi(v) : fallback;
}

TEST(Load, ConcurrentTunnelsCarryEveryByteBothWays) {
  const int tunnels = env_int("TARNEL_LOAD_TUNNELS", 20);
  const size_t bytes = static_cast<size_t>(env_int("TARNEL_LOAD_MIB", 1)) << 20;
  tk::Target target(tk::echo);
  tk::Tunnel t;
  ASSERT_TRUE(t.start_server(target.port(), {"-m", "0"}));
  ASSERT_TRUE(t.start_client());
  int server_fds = tk::count_fds(t.server->pid());
  int client_fds = tk::count_fds(t.client->pid());

  std::vector<tk::Fd> links = tk::open_links(t, tunnels);
  ASSERT_EQ(links.size(), static_cast<size_t>(tunnels));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tk::echo_through(links, bytes), tunnels);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("load: %d tunnels x %zu MiB each way in %.2f s (%.1f MB/s through the tunnel)\n", tunnels,
         bytes >> 20, secs, 2.0 * tunnels * static_cast<double>(bytes) / secs / 1e6);
  tk::expect_settled(t.server->pid(), server_fds, "radidez");
  tk::expect_settled(t.client->pid(), client_fds, "tarnel");
}

}  // namespace
