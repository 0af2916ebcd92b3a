#include <gtest/gtest.h>

#include "quillmoor/app/lifecycle.h"
#include "quillmoor/player/state.h"

namespace player::testing {
namespace {

// The app looks for the player beside its own program and reports it.
TEST(Companion, TheAppFindsTheBuiltPlayer) {
  quillmoor::Config config;
  quillmoor::app::find_companions(config, std::filesystem::path(QUILLMOOR_BINARY_DIR) / "app" / "tarnwick-quillmoor");
  ASSERT_TRUE(config.player_binary);
  EXPECT_EQ(*config.player_binary, std::filesystem::path(PLAYER_PROGRAM));
  const quillmoor::Player player(config.player_binary);
  EXPECT_EQ(player.status().at("available"), true);
}

}  // namespace
}  // namespace player::testing
