#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "quillmoor/core/core.h"
#include "quillmoor/core/store.h"

namespace quillmoor::test {

// Pairs `origin` the way a page and the window do; gives the token. A paired
// origin pairs again the same way, as a page that paired again elsewhere.
inline std::string pair_origin(const Core& core, const std::string& origin) {
  auto request = core.request_pairing(origin);
  EXPECT_TRUE(request) << origin;
  if (!request) return {};
  const std::string id = (*request)["requestId"];
  EXPECT_TRUE(core.decide_pairing(id, true));
  auto result = core.pairing_result(origin, id, (*request)["pollSecret"].get<std::string>());
  EXPECT_TRUE(result);
  return result ? (*result)["token"].get<std::string>() : std::string();
}

// Changes "state.json" in `data_dir` as an earlier run of the app would have
// left it; the caller then opens a core on it.
inline void edit_stored(const std::filesystem::path& data_dir, const std::function<void(Store&)>& edit) {
  auto stored = Store::load(data_dir);
  ASSERT_TRUE(stored);
  edit(*stored);
  ASSERT_TRUE(stored->save(data_dir));
}

// What the core keeps as "state.json" now.
inline Store stored(const std::filesystem::path& data_dir) {
  auto loaded = Store::load(data_dir);
  EXPECT_TRUE(loaded);
  return loaded.value_or(Store{});
}

// The ids of the snapshot's folder grants that are live (available).
inline std::vector<std::string> live_grant_ids(const Core& core) {
  std::vector<std::string> ids;
  const auto snapshot = core.snapshot();
  for (const auto& grant : snapshot["grants"])
    if (grant["available"].get<bool>()) ids.push_back(grant["id"]);
  return ids;
}

}  // namespace quillmoor::test
