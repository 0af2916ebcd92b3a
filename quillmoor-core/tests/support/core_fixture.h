#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "quillmoor/core/config.h"
#include "quillmoor/core/core.h"
#include "quillmoor/core/seams.h"
#include "core/state.h"
#include "quillmoor/core/security.h"
#include "quillmoor/runtime/watched.h"
#include "support/test_support.h"

namespace quillmoor::test {

inline const std::string kDevA = "http://localhost:5173";
inline const std::string kDevB = "http://localhost:3789";

// A Core on a fresh settings folder, with a clock the test moves by hand.
class CoreTest : public ::testing::Test {
 protected:
  void open(std::chrono::milliseconds recheck = std::chrono::milliseconds(1000)) {
    core.reset();
    Config config = Config::create(data(), /*dev=*/true);
    if (ffmpeg_dir) config.ffmpeg_dir = ffmpeg_dir;
    if (player_binary) config.player_binary = player_binary;
    if (pictures_helper) config.pictures_helper = pictures_helper;
    auto opened = Core::open(std::move(config), CoreSeams{clock, recheck});
    ASSERT_TRUE(opened);
    core.emplace(std::move(*opened));
  }
  void SetUp() override { open(); }

  std::filesystem::path data() const { return home.path() / "settings"; }
  std::string state_text() const { return read_file(data() / "state.json"); }
  std::uint64_t bumps() const { return core->changes().value(); }

  // Pairs `origin` the way a page and the window do; gives the token.
  std::string pair(const std::string& origin) {
    auto request = core->request_pairing(origin);
    EXPECT_TRUE(request) << origin;
    if (!request) return {};
    const std::string id = (*request)["requestId"];
    EXPECT_TRUE(core->decide_pairing(id, true));
    auto result = core->pairing_result(origin, id, (*request)["pollSecret"].get<std::string>());
    EXPECT_TRUE(result);
    return result ? (*result)["token"].get<std::string>() : std::string();
  }

  // Adds paired clients straight to the stored state, for tests that need
  // more origins than may pair; returns the token hash they share.
  std::string seed_clients(const std::vector<std::string>& origins) {
    const std::string hash = security::hash(std::string(64, 'c'));
    EXPECT_TRUE(core->with_state([&](Inner& in) {
      Store next = in.store;
      for (const auto& o : origins) next.clients[o] = Client{hash, std::nullopt, {}};
      return core->commit_store(in, std::move(next));
    }));
    return hash;
  }

  std::filesystem::path make_folder(const std::string& name) {
    auto p = home.path() / name;
    std::filesystem::create_directories(p);
    return p;
  }

  TempDir home;
  // The core's tools folder; none unless a fixture sets it before `open`.
  std::optional<std::filesystem::path> ffmpeg_dir;
  std::optional<std::filesystem::path> player_binary;
  std::optional<std::filesystem::path> pictures_helper;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::optional<Core> core;
};

}  // namespace quillmoor::test
