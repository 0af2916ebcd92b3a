/*
 * Drives a pairing from request through decision to pickup of the token, and checks the rate log
 * that limits how often origins may ask. A request yields an id, a code and a poll secret;
 * decide_pairing settles the id, and pairing_result gives the outcome to a caller with the
 * matching origin, id and secret. Time moves only when a test advances the manual clock, so rate
 * windows and lifetimes are reached without waiting. Comparing bumps() before and after a step
 * shows whether it announced a change.
 */
#include <regex>

#include "core/pairing_log.h"
#include "support/core_fixture.h"

namespace quillmoor {
namespace {

using namespace std::chrono_literals;
using test::CoreTest;
using test::kDevA;
using test::kDevB;

// Two limits over the same 60 s are covered: 16 entries from any mix of origins, and 3 from a
// single one. The first loop uses a new origin each time, so the limit per origin cannot be what
// refuses the 17th.
TEST(PairingLog, RateTable) {
  ManualClock clock;
  PairingLog log;
  const MonoTime start = clock.now();
  for (int i = 0; i < 16; ++i) {
    const std::string origin = "https://o" + std::to_string(i) + ".example";
    ASSERT_TRUE(pairing_log_admits(log, clock.now(), origin)) << i;
    log.emplace_back(clock.now(), origin);
    clock.advance(1s);
  }
  EXPECT_FALSE(pairing_log_admits(log, clock.now(), "https://o16.example")) << "a 17th within 60 s";
  // The entries were made at start + 0 s to start + 15 s. At start + 60 s the oldest is exactly 60
  // s old and still counts, leaving 16; one nanosecond later it no longer does.
  EXPECT_FALSE(pairing_log_admits(log, start + 60s, "https://o16.example")) << "an entry exactly 60 s old stays";
  EXPECT_TRUE(pairing_log_admits(log, start + 60s + 1ns, "https://o16.example"));
  // The admitting call dropped the stale entry, 16 to 15, and did not record the request it let
  // through. Callers must append the entry themselves, as the loop above does.
  EXPECT_EQ(log.size(), 15u);

  PairingLog one;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pairing_log_admits(one, start, "https://a.example"));
    one.emplace_back(start, "https://a.example");
  }
  // Three entries from one origin fill its own share while the log as a whole is far from 16, so
  // b.example still passes. At 61 s the three have aged out together.
  EXPECT_FALSE(pairing_log_admits(one, start + 10s, "https://a.example"));
  EXPECT_TRUE(pairing_log_admits(one, start + 10s, "https://b.example"));
  EXPECT_TRUE(pairing_log_admits(one, start + 61s, "https://a.example"));
}

// A denial frees the origin's place in the table, but its request stays in the rate log. The
// fourth request is therefore refused by the rate and not by a pending pairing, though both answer
// busy. The refused repeat in each round must not be logged, or the third round would already
// fail.
TEST_F(CoreTest, PairingRequestsPerOriginAndOnePendingAtATime) {
  const std::regex six_digits("^[0-9]{6}$");
  for (int i = 0; i < 3; ++i) {
    auto request = core->request_pairing(kDevA);
    ASSERT_TRUE(request) << i;
    EXPECT_TRUE(std::regex_match((*request)["code"].get<std::string>(), six_digits));
    EXPECT_EQ((*request)["pollSecret"].get<std::string>().size(), 64u);
    auto again = core->request_pairing(kDevA);
    ASSERT_FALSE(again) << "one pairing per origin in the table";
    EXPECT_EQ(again.error(), Error::busy());
    const std::string id = (*request)["requestId"];
    ASSERT_TRUE(core->decide_pairing(id, false));
    EXPECT_EQ(core->pairing_result(kDevA, id, (*request)["pollSecret"].get<std::string>()).value(),
              nlohmann::json({{"state", "denied"}}));
    // The denial is delivered once and the entry goes with it, so the same id and secret are then
    // unknown.
    EXPECT_EQ(core->pairing_result(kDevA, id, (*request)["pollSecret"].get<std::string>()).error(),
              Error::access_denied());
  }
  auto fourth = core->request_pairing(kDevA);
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error(), Error::busy());
  EXPECT_TRUE(core->request_pairing(kDevB)) << "another origin is not limited by the first";
  // The clock stood still during the loop, so the three logged requests have one time and a single
  // step ages them all out.
  clock->advance(61s);
  EXPECT_TRUE(core->request_pairing(kDevA)) << "accepted again after 60 s";

  // An origin that is not allowed is turned away before anything changes, so no bump may follow.
  const auto before = bumps();
  EXPECT_EQ(core->request_pairing("https://evil.example").error(), Error::access_denied());
  EXPECT_EQ(bumps(), before);
}

TEST_F(CoreTest, ExpiredPairingIsRemovedByTheNextRequest) {
  auto first = core->request_pairing(kDevA);
  ASSERT_TRUE(first);
  // A pairing aged exactly 120 s already counts as expired. If it were still held, the second
  // request would answer busy, because an origin has one pairing at a time.
  clock->advance(120s);
  auto second = core->request_pairing(kDevA);
  ASSERT_TRUE(second);
  EXPECT_EQ(core->pairing_result(kDevA, (*first)["requestId"], (*first)["pollSecret"].get<std::string>()).error(),
            Error::access_denied());
  // The old id must not settle the newer request, so a late approval is refused and not carried
  // over.
  EXPECT_EQ(core->decide_pairing((*first)["requestId"], true).error(), Error::access_denied());
}

// Three steps change state and bump once each: the request, the approval and the pickup of the
// token. Polling while pending and deciding twice leave the count alone.
TEST_F(CoreTest, ApprovedTokenIsHandedOutOnceAndOnlyItsHashIsStored) {
  auto request = core->request_pairing(kDevA);
  ASSERT_TRUE(request);
  const std::string id = (*request)["requestId"];
  const std::string poll = (*request)["pollSecret"];
  EXPECT_EQ(bumps(), 1u);
  EXPECT_EQ(core->pairing_result(kDevA, id, poll).value(), nlohmann::json({{"state", "pending"}}));
  EXPECT_EQ(bumps(), 1u) << "a pending poll changes nothing";

  ASSERT_TRUE(core->decide_pairing(id, true));
  EXPECT_EQ(bumps(), 2u);
  EXPECT_EQ(core->decide_pairing(id, true).error(), Error::access_denied()) << "already decided";

  std::string upper = poll;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Near misses: another origin, a secret one character short, one character long, and in
  // capitals. None may use up the approval, since the correct poll below still has to receive the
  // token.
  for (const auto& [origin, secret] : std::vector<std::pair<std::string, std::string>>{
           {kDevB, poll}, {kDevA, poll.substr(0, 63)}, {kDevA, poll + "0"}, {kDevA, upper}})
    EXPECT_EQ(core->pairing_result(origin, id, secret).error(), Error::access_denied()) << origin << " " << secret;

  auto result = core->pairing_result(kDevA, id, poll);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["state"], "approved");
  const std::string token = (*result)["token"];
  EXPECT_EQ(bumps(), 3u);
  EXPECT_EQ(core->pairing_result(kDevA, id, poll).error(), Error::access_denied());

  EXPECT_TRUE(core->authenticated(kDevA, token));
  const std::string text = state_text();
  // The search is for the member as it is written in the file, including the space after the
  // colon, so a change in the JSON layout breaks it too.
  EXPECT_NE(text.find("\"token_hash\": \"" + security::hash(token) + "\""), std::string::npos);
  EXPECT_EQ(text.find(token), std::string::npos) << "the token itself is never stored";

  // Pairing again replaces the hash: the old token stops working at once.
  const std::string newer = pair(kDevA);
  EXPECT_TRUE(core->authenticated(kDevA, newer));
  EXPECT_FALSE(core->authenticated(kDevA, token));
}

// Approving an origin that is already a client must replace the token hash within its record.
// Building a fresh record would lose active_grant, and the folder would have to be granted again.
TEST_F(CoreTest, ApprovalKeepsTheClientsActiveFolderAndPicks) {
  pair(kDevA);
  auto folder = make_folder("videos");
  ASSERT_TRUE(core->grant_folder(kDevA, folder, false));
  const std::string newer = pair(kDevA);
  auto active = core->active_grant(kDevA);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->path(), folder);
  EXPECT_TRUE(core->authenticated(kDevA, newer));
}

TEST_F(CoreTest, ApprovalThatCannotBeSavedLeavesThePairingPending) {
  auto request = core->request_pairing(kDevA);
  ASSERT_TRUE(request);
  const std::string id = (*request)["requestId"];
  test::break_saves(data());
  // The request above bumped already, so the count is taken after it and covers just the failed
  // decision.
  const auto before = bumps();
  auto decided = core->decide_pairing(id, true);
  ASSERT_FALSE(decided);
  EXPECT_EQ(decided.error(), Error::storage());
  EXPECT_EQ(bumps(), before);
  // The approval has to reach disk before the pairing changes state. With the save failing, the
  // poll still says pending and the snapshot still lists the entry.
  EXPECT_EQ(core->pairing_result(kDevA, id, (*request)["pollSecret"].get<std::string>()).value(),
            nlohmann::json({{"state", "pending"}}));
  EXPECT_EQ(core->snapshot()["pairings"].size(), 1u);
  EXPECT_EQ(test::temp_files_in(data()), 0);

  test::mend_saves(data());
  // The same id can be approved once saving works again, so a storage failure does not force the
  // client to start over.
  ASSERT_TRUE(core->decide_pairing(id, true));
  auto result = core->pairing_result(kDevA, id, (*request)["pollSecret"].get<std::string>());
  ASSERT_TRUE(result);
  EXPECT_TRUE(core->authenticated(kDevA, (*result)["token"].get<std::string>()));
}

// The client is stored at the decision, not at the pickup. A poll at 120 s gets expired and no
// token, and the entry is gone for the next poll, yet the origin remains a client. Dropping the
// entry does not bump.
TEST_F(CoreTest, PollAfterTheLifetimeAnswersExpiredOnceButTheApprovalStays) {
  auto request = core->request_pairing(kDevA);
  ASSERT_TRUE(request);
  const std::string id = (*request)["requestId"];
  const std::string poll = (*request)["pollSecret"];
  ASSERT_TRUE(core->decide_pairing(id, true));
  clock->advance(120s);
  const auto before = bumps();
  EXPECT_EQ(core->pairing_result(kDevA, id, poll).value(), nlohmann::json({{"state", "expired"}}));
  EXPECT_EQ(core->pairing_result(kDevA, id, poll).error(), Error::access_denied());
  EXPECT_EQ(bumps(), before);
  EXPECT_EQ(core->snapshot()["clients"], nlohmann::json::array({test::kDevA}));
}

}  // namespace
}  // namespace quillmoor
