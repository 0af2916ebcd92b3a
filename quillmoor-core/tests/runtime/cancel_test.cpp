/*
 * Checks that a cancelled request and a stored change exclude each other. A CommitScope ties a
 * CancelFlag to the work done inside it, and pairing a client serves as the commit. The test first
 * cancels before committing, then commits before cancelling, and last looks at work with no flag
 * and at nested scopes.
 */
#include <gtest/gtest.h>

#include "quillmoor/core/config.h"
#include "quillmoor/core/core.h"
#include "quillmoor/runtime/cancel.h"
#include <nlohmann/json.hpp>
#include "support/test_support.h"

namespace quillmoor::runtime {
namespace {

Core open_core(const std::filesystem::path& dir) {
  Config config;
  config.data_dir = dir;
  return *Core::open(std::move(config));
}

// The window approves a pairing of `origin`: one commit of a client to the
// stored state. The answer is collected, so that the origin may ask again.
Status commit_one_client(const Core& core, const std::string& origin) {
  auto request = core.request_pairing(origin);
  if (!request) return fail(request.error());
  const std::string id = (*request)["requestId"];
  // The decision is kept while the answer is collected, because the caller wants the outcome of
  // the commit. The test pairs kWww twice, which relies on that collecting.
  auto decided = core.decide_pairing(id, true);
  (void)core.pairing_result(origin, id, (*request)["pollSecret"].get<std::string>());
  return decided;
}

const std::string kSite = "https://tarnwick.app";
const std::string kWww = "https://www.tarnwick.app";
const std::string kStrandel = "https://strandel.tarnwick.app";

TEST(RuntimeCancel, TimedOutRequestNeverCommitsAndCommittedOneNeverTimesOut) {
  quillmoor::test::TempDir dir;
  const Core core = open_core(dir.path());
  const auto state = dir.path() / "state.json";

  auto cancelled = std::make_shared<CancelFlag>();
  ASSERT_TRUE(cancelled->try_cancel());
  {
    CommitScope scope(cancelled);
    auto refused = commit_one_client(core, kSite);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), Error::timeout());
  }
  // Neither the file nor the core's own view may show the refused client.
  EXPECT_FALSE(std::filesystem::exists(state));
  EXPECT_TRUE(core.snapshot()["clients"].empty());

  auto running = std::make_shared<CancelFlag>();
  {
    CommitScope scope(running);
    EXPECT_TRUE(commit_one_client(core, kWww).has_value());
    EXPECT_TRUE(commit_one_client(core, kStrandel).has_value()) << "a second commit of the same work is its own";
  }
  EXPECT_TRUE(std::filesystem::exists(state));
  EXPECT_FALSE(running->try_cancel()) << "a request that committed gets its real answer";

  // Outside any request scope commits go ahead; scopes nest and restore.
  EXPECT_TRUE(commit_one_client(core, kWww).has_value());
  {
    // The null inner scope lifts the refusal for its own length; once it ends, the cancelled outer
    // flag counts again.
    CommitScope outer(cancelled);
    { CommitScope inner(nullptr); EXPECT_TRUE(commit_allowed()); }
    EXPECT_FALSE(commit_allowed());
  }
}

}  // namespace
}  // namespace quillmoor::runtime
