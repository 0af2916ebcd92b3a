#include <gtest/gtest.h>

#include "quillmoor/core/config.h"
#include "quillmoor/core/core.h"
#include "core/state.h"
#include "quillmoor/runtime/cancel.h"
#include "support/test_support.h"

namespace quillmoor::runtime {
namespace {

Core open_core(const std::filesystem::path& dir) {
  Config config;
  config.data_dir = dir;
  return *Core::open(std::move(config));
}

Status commit_one_client(const Core& core) {
  return core.with_state([&](Inner& inner) {
    Store next = inner.store;
    next.clients["https://tarnwick.app"] = Client{std::string(64, 'a'), {}, {}};
    return core.commit_store(inner, std::move(next));
  });
}

TEST(RuntimeCancel, TimedOutRequestNeverCommitsAndCommittedOneNeverTimesOut) {
  quillmoor::test::TempDir dir;
  const Core core = open_core(dir.path());
  const auto state = dir.path() / "state.json";

  auto cancelled = std::make_shared<CancelFlag>();
  ASSERT_TRUE(cancelled->try_cancel());
  {
    CommitScope scope(cancelled);
    auto refused = commit_one_client(core);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), Error::timeout());
  }
  EXPECT_FALSE(std::filesystem::exists(state));
  EXPECT_TRUE(core.with_state([](Inner& in) { return in.store.clients.empty(); }));

  auto running = std::make_shared<CancelFlag>();
  {
    CommitScope scope(running);
    EXPECT_TRUE(commit_one_client(core).has_value());
    EXPECT_TRUE(commit_one_client(core).has_value()) << "a second commit of the same work is its own";
  }
  EXPECT_TRUE(std::filesystem::exists(state));
  EXPECT_FALSE(running->try_cancel()) << "a request that committed gets its real answer";

  // Outside any request scope commits go ahead; scopes nest and restore.
  EXPECT_TRUE(commit_one_client(core).has_value());
  {
    CommitScope outer(cancelled);
    { CommitScope inner(nullptr); EXPECT_TRUE(commit_allowed()); }
    EXPECT_FALSE(commit_allowed());
  }
}

}  // namespace
}  // namespace quillmoor::runtime
