/*
 * Follows an edit of clip tags from its JSON text to the stored state. parse_edit reads the body
 * and validate checks its limits; the first cases run these two alone. The ClipTagsTest cases send
 * edits through a paired core with a granted folder, where the revision in the edit has to match
 * the stored one and the entry is kept under a key made from origin, grant and file name. The last
 * two fill the store almost to its limits and check that the edit crossing them is refused.
 */
#include <gtest/gtest.h>

#include "support/core_fixture.h"
#include "quillmoor/core/security.h"
#include "quillmoor/grants/tags.h"

namespace quillmoor::test {
namespace {

using ojson = nlohmann::ordered_json;

// Joins both steps into one result, so the table below need not say which of them refuses a body.
Status check(const std::string& body) {
  auto edit = tags::parse_edit(body);
  if (!edit) return fail(edit.error());
  return tags::validate(*edit);
}

std::string shots(std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::string(R"({"start":0,"end":1})");
  return s + "]";
}

// texts(2, 3) gives ["ttt","ttt"], so the number of tags and their length can be pushed over their
// limits separately.
std::string texts(std::size_t n, std::size_t bytes) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"" : "\"") + std::string(bytes, 't') + "\"";
  return s + "]";
}

TEST(TagsValidate, EveryMessage) {
  // Ends in a comma: each row's rest adds the field under test and the closing brace, so only that
  // field can cause the refusal. The rows stand on both sides of a limit where they can, such as
  // 100 tags of 128 bytes against 101 tags or 129 bytes, or a shot ending at 86400 against
  // 86400.5.
  const std::string head = R"({"file":"a.mp4","revision":0,)";
  struct Case {
    std::string rest;
    std::string_view message;  // empty: accepted
  } cases[] = {
      {R"("aiTags":)" + texts(100, 128) + "}", ""},
      {R"("aiTags":)" + texts(101, 1) + "}", "Invalid clip tags"},
      {R"("aiTags":)" + texts(1, 129) + "}", "Invalid clip tags"},
      {R"("aiKind":")" + std::string(129, 'k') + "\"}", "Invalid clip tags"},
      {R"("shots":)" + shots(1000) + "}", ""},
      {R"("shots":)" + shots(1001) + "}", "Too many shots"},
      {R"("shots":[[0,1]]})", "Invalid shot"},
      {R"("shots":[{"start":0,"end":1,"note":"x"}]})", "Unknown shot field"},
      {R"("shots":[{"start":10,"end":10}]})", "Invalid shot time"},
      {R"("shots":[{"start":-1,"end":10}]})", "Invalid shot time"},
      {R"("shots":[{"start":0,"end":86400.5}]})", "Invalid shot time"},
      {R"("shots":[{"start":0}]})", "Invalid shot time"},
      {R"("shots":[{"start":"0","end":1}]})", "Invalid shot time"},
      {R"("shots":[{"start":0,"end":86400,"desc":null,"description":"d","tags":null}]})", ""},
      {R"("shots":[{"start":0.5,"end":1,"desc":")" + std::string(4097, 'd') + "\"}]}", "Invalid shot description"},
      {R"("shots":[{"start":0,"end":1,"description":5}]})", "Invalid shot description"},
      {R"("shots":[{"start":0,"end":1,"tags":[1]}]})", "Invalid shot tags"},
      {R"("shots":[{"start":0,"end":1,"tags":)" + texts(101, 1) + "}]}", "Invalid shot tags"},
      {R"("shots":[{"start":0,"end":1,"tags":"x"}]})", "Invalid shot tags"},
      // The reader's refusals.
      {R"("tags":[]})", "Invalid clip tags"},
      {R"("aiKind":5})", "Invalid clip tags"},
      {R"("aiTags":[1]})", "Invalid clip tags"},
      {R"("shots":{}})", "Invalid clip tags"},
      {R"("aiKind":"a","aiKind":"b"})", "Invalid clip tags"},
  };
  for (const auto& c : cases) {
    auto got = check(head + c.rest);
    if (c.message.empty()) {
      EXPECT_TRUE(got) << c.rest.substr(0, 80) << " " << got.error().diagnostic();
    } else {
      ASSERT_FALSE(got) << c.rest.substr(0, 80);
      EXPECT_EQ(got.error(), Error::invalid(c.message)) << c.rest.substr(0, 80);
    }
  }
  // Both file and revision are required, and the revision has to be a whole number of at least 0.
  for (std::string body : {R"({"revision":0})", R"({"file":"a"})", R"({"file":"a","revision":-1})",
                           R"({"file":"a","revision":1.5})", R"(["a"])", "[]", "5"})
    EXPECT_EQ(tags::parse_edit(body).error(), Error::invalid("Invalid clip tags")) << body;
  // An edit may also come as an array. A null tag list reads as "no change", while a null kind is
  // a value of its own: the outer optional is set and the inner one is empty.
  auto array = tags::parse_edit(R"(["a.mp4",3,null,null])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->revision, 3u);
  EXPECT_FALSE(array->ai_tags);
  ASSERT_TRUE(array->ai_kind);
  EXPECT_FALSE(*array->ai_kind);
}

TEST(TagsKey, HashOfOriginGrantAndName) {
  EXPECT_EQ(tags::key("http://a", "g", "n.mp4"), security::hash("http://a\ng\nn.mp4"));
  // The grant is part of the key, so the same file name under another grant has tags of its own.
  EXPECT_NE(tags::key("http://a", "g", "n.mp4"), tags::key("http://a", "h", "n.mp4"));
}

class ClipTagsTest : public CoreTest {
 protected:
  // The base SetUp has to run first, as pairing and granting below need its core. The token's hash
  // is what the calls to the core pass along.
  void SetUp() override {
    CoreTest::SetUp();
    hash = security::hash(pair(kDevA));
    auto folder = make_folder("granted");
    write_file(folder / "a.mp4", "a");
    grant_id = core->grant_folder(kDevA, folder, false).value_or("");
  }
  Result<nlohmann::json> edit(const std::string& body) {
    auto e = tags::parse_edit(body);
    if (!e) return fail(e.error());
    return core->edit_tags(kDevA, hash, *e);
  }
  std::string hash;
  std::string grant_id;
};

TEST_F(ClipTagsTest, RevisionsMergeAndRestart) {
  // A file without tags reads as revision 0 with null data, so 0 is the revision a first edit has
  // to name.
  EXPECT_EQ(core->tags(kDevA, hash, "a.mp4").value(), nlohmann::json::parse(R"({"data":null,"revision":0})"));
  EXPECT_EQ(edit(R"({"file":"a.mp4","revision":0,"aiTags":["x"],"aiKind":"talk"})").value(),
            nlohmann::json::parse(R"({"ok":true,"revision":1})"));
  // The stored revision is now 1, so this edit is stale. It is refused whole: the data read
  // further down still has the tag "x" and not "y".
  EXPECT_EQ(edit(R"({"file":"a.mp4","revision":0,"aiTags":["y"]})").error(), Error::revision_conflict());
  // Only shots: the rest stays; aiTags null changes nothing.
  EXPECT_TRUE(edit(R"({"file":"a.mp4","revision":1,"aiTags":null,"shots":[{"start":1,"end":2,"tags":["s"]}]})"));
  auto got = core->tags(kDevA, hash, "a.mp4").value();
  EXPECT_EQ(got["revision"], 2);
  EXPECT_EQ(got["data"], nlohmann::json::parse(
                             R"({"aiKind":"talk","aiTags":["x"],"shots":[{"end":2,"start":1,"tags":["s"]}]})"));
  // aiKind null stores null; absent keeps it.
  EXPECT_TRUE(edit(R"({"file":"a.mp4","revision":2,"aiKind":null})"));
  EXPECT_TRUE(core->tags(kDevA, hash, "a.mp4").value()["data"]["aiKind"].is_null());

  auto stored = nlohmann::json::parse(state_text())["tags"];
  // The stored key can be computed again from origin, grant id and file name.
  ASSERT_TRUE(stored.contains(tags::key(kDevA, grant_id, "a.mp4")));
  open();
  // Three accepted edits make revision 3 and the refused one did not count; the number is still
  // there after opening again.
  EXPECT_EQ(core->tags(kDevA, hash, "a.mp4").value()["revision"], 3);

  // Wrong token, unknown names, revoked grant: refused; the entry stays stored.
  EXPECT_EQ(core->tags(kDevA, security::hash("x"), "a.mp4").error(), Error::access_denied());
  EXPECT_EQ(core->tags(kDevA, hash, "b.mp4").error(), Error::access_denied());
  ASSERT_TRUE(core->revoke_grant(grant_id));
  EXPECT_EQ(core->tags(kDevA, hash, "a.mp4").error(), Error::access_denied());
  EXPECT_EQ(nlohmann::json::parse(state_text())["tags"].size(), 1u);
}

TEST_F(ClipTagsTest, EntryQuota) {
  // Fill the stored file to the limit; the 2049th entry is refused, an
  // existing one may still change.
  edit_and_reopen([](Store& s) {
    // With these 2047 entries, a.mp4 takes the 2048th and last place, which leaves none for b.mp4.
    for (int i = 0; i < 2047; ++i) s.tags[security::hash(std::to_string(i))] = tags::Entry{1, ojson::object()};
  });
  write_file(home.path() / "granted/b.mp4", "b");
  // An edit that carries no tags at all still creates an entry and uses up a place.
  EXPECT_TRUE(edit(R"({"file":"a.mp4","revision":0})"));
  const std::string before = state_text();
  EXPECT_EQ(edit(R"({"file":"b.mp4","revision":0})").error(), Error::invalid("Metadata storage quota exceeded"));
  // The stored text is the same to the byte, so a refused edit must not write anything.
  EXPECT_EQ(state_text(), before);
  EXPECT_TRUE(edit(R"({"file":"a.mp4","revision":1,"aiKind":"k"})"));
}

TEST_F(ClipTagsTest, SizeQuota) {
  // About 8 MiB of stored tags; the edit that crosses the limit is refused.
  const std::string big(4000, 'd');
  edit_and_reopen([&](Store& s) {
    // Two entries of 1000 shots with 4000 bytes each make 8,000,000 bytes of descriptions, a
    // little under 8 MiB (8,388,608).
    for (int i = 0; i < 2; ++i) {
      ojson shots = ojson::array();
      for (int j = 0; j < 1000; ++j) shots.push_back({{"start", 0}, {"end", 1}, {"desc", big}});
      s.tags[security::hash(std::to_string(i))] = tags::Entry{1, ojson{{"shots", shots}}};
    }
  });
  std::string body = R"({"file":"a.mp4","revision":0,"shots":[)";
  // These 120 shots add 480,000 bytes and pass the limit. Their number and length are within what
  // validate accepts, so only the quota can refuse them.
  for (int j = 0; j < 120; ++j) body += (j ? "," : "") + std::string(R"({"start":0,"end":1,"desc":")") + big + "\"}";
  EXPECT_EQ(edit(body + "]}").error(), Error::invalid("Metadata storage quota exceeded"));
  // Still revision 0, because the refused edit left no entry for a.mp4; a small edit fits in the
  // room that remains.
  EXPECT_TRUE(edit(R"({"file":"a.mp4","revision":0,"aiKind":"small"})"));
}

}  // namespace
}  // namespace quillmoor::test
