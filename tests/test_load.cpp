// Many tunnels through one tarnel -s and one radidez at the same time, each
// moving its bytes both ways, every checksum equal. The size is set by
// TARNEL_LOAD_TUNNELS and TARNEL_LOAD_MIB (scripts/load runs the full size).
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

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

  // tarnel listens with a backlog of 1: the links are opened one after the
  // other, each proven by an echoed byte, then all of them carry data at once.
  std::vector<tk::Fd> apps;
  for (int i = 0; i < tunnels; i++) {
    apps.push_back(t.app());
    ASSERT_TRUE(tk::write_all(apps.back().get(), "!"));
    ASSERT_EQ(tk::read_n(apps.back().get(), 1), "!");
  }
  auto start = std::chrono::steady_clock::now();
  std::atomic<int> intact{0};
  std::vector<std::thread> users;
  for (int i = 0; i < tunnels; i++) {
    users.emplace_back([&, i] {
      std::string data = tk::pattern(bytes, static_cast<unsigned>(1000 + i));
      std::thread up([&] { tk::write_all(apps[i].get(), data); });
      std::string back = tk::read_n(apps[i].get(), data.size());
      up.join();
      apps[i].reset();
      if (back == data) intact++;
    });
  }
  for (auto &u : users) u.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(intact, tunnels);
  printf("load: %d tunnels x %zu MiB each way in %.2f s (%.1f MB/s through the tunnel)\n", tunnels,
         bytes >> 20, secs, 2.0 * tunnels * static_cast<double>(bytes) / secs / 1e6);

  EXPECT_TRUE(tk::settle(t.server->pid(), server_fds));
  EXPECT_TRUE(tk::settle(t.client->pid(), client_fds));
  EXPECT_EQ(tk::count_zombies(t.server->pid()), 0);
  EXPECT_EQ(tk::count_zombies(t.client->pid()), 0);
  EXPECT_EQ(tk::count_fds(t.server->pid()), server_fds);
  EXPECT_EQ(tk::count_fds(t.client->pid()), client_fds);
}

}  // namespace
