#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "quillmoor/core/config.h"
#include "quillmoor/core/core.h"
#include "quillmoor/core/seams.h"
#include "quillmoor/core/security.h"
#include "quillmoor/grants/grants.h"
#include "quillmoor/grants/open_media.h"
#include "quillmoor/grants/picks.h"
#include "quillmoor/runtime/watched.h"
#include "support/pairing.h"
#include "support/test_support.h"

namespace quillmoor::test {

inline const std::string kDevA = "http://localhost:5173";
inline const std::string kDevB = "http://localhost:3789";

// A Core on a fresh settings folder, with a clock the test moves by hand.
class CoreTest : public ::testing::Test {
 protected:
  void open(std::chrono::milliseconds recheck = std::chrono::milliseconds(1000)) {
    recheck_ = recheck;
    reopen();
  }
  // Opens the core again on what it stored, as a restart of the app would.
  void reopen() {
    core.reset();
    Config config = Config::create(data(), /*dev=*/true);
    if (ffmpeg_dir) config.ffmpeg_dir = ffmpeg_dir;
    if (player_binary) config.player_binary = player_binary;
    if (pictures_helper) config.pictures_helper = pictures_helper;
    auto opened = Core::open(std::move(config), CoreSeams{clock, recheck_});
    ASSERT_TRUE(opened);
    core.emplace(std::move(*opened));
  }
  void SetUp() override { open(); }

  std::filesystem::path data() const { return home.path() / "settings"; }
  std::string state_text() const { return read_file(data() / "state.json"); }
  std::uint64_t bumps() const { return core->changes().value(); }

  // Pairs `origin` the way a page and the window do; gives the token.
  std::string pair(const std::string& origin) { return pair_origin(*core, origin); }

  // Adds paired clients to "state.json" and opens the core again on it, for
  // tests that need more origins than may pair; returns the token hash they
  // share. What the core held only in memory is gone, as after a restart.
  std::string seed_clients(const std::vector<std::string>& origins) {
    const std::string hash = security::hash(std::string(64, 'c'));
    edit_and_reopen([&](Store& s) {
      for (const auto& o : origins) s.clients[o] = Client{hash, std::nullopt, {}};
    });
    return hash;
  }

  // Changes "state.json" and opens the core again on it, as a restart of the
  // app on a file an earlier run left would.
  void edit_and_reopen(const std::function<void(Store&)>& edit) {
    core.reset();
    edit_stored(data(), edit);
    reopen();
  }
  Store stored() const { return test::stored(data()); }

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

 private:
  std::chrono::milliseconds recheck_{1000};
};

}  // namespace quillmoor::test
