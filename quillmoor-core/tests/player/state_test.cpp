/*
 * Pins down the state that copies of a Player share: the status JSON, the single session permit,
 * the running flag and the stop counter. Status looks up the helper path at each call, so it
 * follows the file system. The permit and the running flag are held by objects and end with them.
 * Stops are counted, and each subscriber measures change from its own last seen point.
 */
#include "quillmoor/player/state.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace quillmoor {
namespace {

using namespace std::chrono_literals;

std::string status_text(const Player& player) { return player.status().dump(); }

// Compared as text, so key order and the exact set of keys count as well as the values; only
// available and running vary here.
std::string expected_status(bool available, bool running) {
  return std::string("{\"available\":") + (available ? "true" : "false") +
         ",\"compositions\":true,\"export\":true,\"ok\":true,\"preview\":true,\"running\":" +
         (running ? "true" : "false") + ",\"started\":false}";
}

TEST(PlayerStatus, AvailableOnlyForARegularFileLookedUpEachTime) {
  testing::TempFolder dir;
  const auto program = dir.write("tarnwick-quillmoor-player", "#!/bin/sh\n");
  std::filesystem::create_symlink(program, dir / "link-to-player");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  std::filesystem::create_directory(dir / "folder");

  struct Case {
    const char* what;
    std::optional<std::filesystem::path> helper;
    bool available;
  };
  // The last case puts a regular file where a directory is needed, so the lookup itself fails;
  // that must read as unavailable, not throw.
  const Case cases[] = {
      {"none configured", std::nullopt, false},
      {"regular file", program, true},
      {"symlink to a regular file", dir / "link-to-player", true},
      {"dangling symlink", dir / "dangling", false},
      {"folder", dir / "folder", false},
      {"missing", dir / "missing", false},
      {"below a file", program / "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(status_text(Player(c.helper)), expected_status(c.available, false));
  }

  // Deleted while the app runs: every later status says so.
  Player player(program);
  EXPECT_TRUE(player.status()["available"]);
  std::filesystem::remove(program);
  EXPECT_EQ(status_text(player), expected_status(false, false));
}

TEST(PlayerState, OneSessionPermitAndRunningGuard) {
  Player player(std::nullopt);
  const Player shared = player;  // the core's copy and a session's share state

  auto first = shared.try_session();
  ASSERT_TRUE(first);
  EXPECT_FALSE(player.try_session());
  {
    RunningGuard guard = player.mark_running();
    EXPECT_TRUE(shared.running());
    EXPECT_EQ(status_text(shared), expected_status(false, true));
    RunningGuard moved = std::move(guard);  // a moved-from guard clears nothing
    EXPECT_TRUE(shared.running());
  }
  EXPECT_FALSE(shared.running());
  first.reset();
  EXPECT_TRUE(player.try_session());

}

TEST(PlayerState, StopEndsRunningSessionsOnceAndSparesLaterOnes) {
  Player player(std::nullopt);
  auto a = player.subscribe_stop();
  auto b = player.subscribe_stop();
  EXPECT_FALSE(a.changed());

  // A session waiting on another thread is woken by the bump.
  std::atomic<bool> subscribed = false;
  std::atomic<bool> woke = false;
  std::thread waiter([&] {
    auto mine = player.subscribe_stop();
    // Set only after subscribing: a stop that came first would go unseen, and the wait would run
    // out its 10 seconds and return false.
    subscribed = true;
    woke = mine.wait_for(10s);
  });
  while (!subscribed) std::this_thread::yield();
  player.stop();
  waiter.join();
  EXPECT_TRUE(woke);

  const std::uint64_t before = player.stop_counter().value();
  player.stop();
  player.stop();
  EXPECT_EQ(player.stop_counter().value(), before + 2);
  // Each earlier subscriber sees the change and, having seen it, waits again.
  EXPECT_TRUE(a.wait_for(0ms));
  // Three stops have passed since a subscribed, yet one wait takes them all in together.
  EXPECT_FALSE(a.changed());
  EXPECT_FALSE(a.wait_for(1ms));
  // What a has seen does not count for b, which still has its change pending.
  EXPECT_TRUE(b.changed());

  // A new subscription starts from the current count, so the three earlier stops do not end this
  // session.
  auto later = player.subscribe_stop();
  EXPECT_FALSE(later.changed());
  EXPECT_FALSE(later.wait_for(1ms));
}

}  // namespace
}  // namespace quillmoor
