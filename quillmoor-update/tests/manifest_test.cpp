/*
 * Exercises manifest(), newer() and artifact() with documents signed on the spot by a test key
 * pair. Most cases start from one valid manifest, change a single thing, sign the result again and
 * compare the exact error text, so both the rules and their order are pinned down. Signing after
 * the edit matters: otherwise the signature check would fail first and hide the rule under test.
 * The artifact tests reuse the same key pair for a three-byte download whose size, hash, signature
 * and URL must agree.
 */
#include "quillmoor/update/manifest.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "support.h"

namespace quillmoor::update {
namespace {

using Json = nlohmann::ordered_json;
using testing::Signer;
using testing::TempDir;

constexpr std::string_view kTarget = "darwin-aarch64";
// SHA-256 of "abc".
constexpr std::string_view kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Builds the trusted comment. The tab matters, because the version counts only as a field of its
// own after a tab.
std::string comment_for(std::string_view version) { return "timestamp:1797300000\tversion:" + std::string(version); }

// The URL lies in the directory of the given version, as manifest() demands. The signature is only
// a placeholder: reading a manifest does not check it against any download.
Json artifact_json(std::string_view version, std::string_view file) {
  return Json{{"url", release_directory_url(version) + std::string(file)},
              {"signature", "c2lnbmF0dXJl"},
              {"sha256", std::string(kAbcSha256)},
              {"size", 3}};
}

// The baseline that the other tests edit. The version appears both as a member and inside each
// artifact URL, so a test that changes it to another valid version must rebuild the artifacts too.
Json good_manifest() {
  return Json{{"version", "1.4.0"},
              {"notes", "Faster exports"},
              {"pub_date", "2026-12-01T00:00:00Z"},
              {"platforms", {{std::string(kTarget), artifact_json("1.4.0", "Tarnwick-Quillmoor.app.tar.gz")}}},
              {"downloads", {{"dmg", artifact_json("1.4.0", "Tarnwick-Quillmoor_1.4.0.dmg")}}}};
}

class ManifestTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order: the signer needs the directory, and the key text
  // needs the signer.
  TempDir dir;
  Signer signer{dir.path()};
  std::string key = signer.public_key_text();

  // Signs exactly the bytes it passes on, so a failure comes from the document's content or from a
  // signed_for that differs from its version.
  Outcome<Manifest> check(const std::string& body, std::string_view signed_for = "1.4.0") {
    return manifest(body, signer.sign(body, comment_for(signed_for)), key);
  }
};

TEST_F(ManifestTest, SignedManifestReads) {
  const auto body = good_manifest().dump(2);
  const auto m = check(body);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->version, "1.4.0");
  EXPECT_EQ(m->notes, "Faster exports");
  EXPECT_EQ(m->pub_date, "2026-12-01T00:00:00Z");
  ASSERT_EQ(m->platforms.count(std::string(kTarget)), 1u);
  const auto& a = m->platforms.at(std::string(kTarget));
  EXPECT_EQ(a.url, release_directory_url("1.4.0") + "Tarnwick-Quillmoor.app.tar.gz");
  EXPECT_EQ(a.signature, "c2lnbmF0dXJl");
  EXPECT_EQ(a.sha256, kAbcSha256);
  EXPECT_EQ(a.size, 3u);
  EXPECT_EQ(m->downloads.size(), 1u);
}

TEST_F(ManifestTest, SignatureIsCheckedOverExactBytesBeforeReading) {
  const auto body = good_manifest().dump();
  const auto sig = signer.sign(body, comment_for("1.4.0"));
  auto flipped = body;
  // Changing "F" to "f" leaves valid JSON of the same length, so nothing but the signature can
  // tell the difference.
  flipped[body.find("Faster")] = 'f';
  EXPECT_EQ(manifest(flipped, sig, key).error(), "Signature verification failed");
  // Trailing white space is allowed in a signed body, but adding it after signing still changes
  // the signed bytes.
  EXPECT_EQ(manifest(body + "\n", sig, key).error(), "Signature verification failed");
  // An unsigned body is never parsed, so its defects go unreported.
  EXPECT_EQ(manifest("{not json", sig, key).error(), "Signature verification failed");
  // The third argument asks for the legacy signature form, which is refused even though it covers
  // this very body.
  EXPECT_EQ(manifest(body, signer.sign(body, comment_for("1.4.0"), true), key).error(),
            "Signature verification failed");
}

TEST_F(ManifestTest, SignatureMustNameTheManifestVersion) {
  const auto body = good_manifest().dump();
  // In turn: no version field, another version, a version with no tab before it, and the right
  // version given twice.
  for (const std::string comment : {"timestamp:1797300000", "timestamp:1\tversion:1.3.9", "version:1.4.0",
                                    "timestamp:1\tversion:1.4.0\tversion:1.4.0"}) {
    const auto r = manifest(body, signer.sign(body, comment), key);
    ASSERT_FALSE(r.has_value()) << comment;
    EXPECT_EQ(r.error(), "Signed version mismatch") << comment;
  }
}

TEST_F(ManifestTest, SizeLimitComesFirst) {
  auto body = good_manifest().dump();
  // Pads to exactly 65536 bytes, the largest accepted size; the single space pushed below makes it
  // 65537.
  body.resize(65536, ' ');  // trailing white space is allowed
  EXPECT_TRUE(check(body).has_value());
  body.push_back(' ');
  // Signature and key are both unusable, so getting the size message shows that the length is
  // checked before either is read.
  EXPECT_EQ(manifest(body, "not even a signature", "nor a key").error(), "Manifest exceeds limit");
}

TEST_F(ManifestTest, MemberRules) {
  const std::string dir140 = release_directory_url("1.4.0");
  using Edit = std::function<void(Json&)>;
  // Captures by copy because the returned Edit runs after the arguments are gone. Assigning
  // through operator[] also adds a member that was not there, which is how the "arch" case gets
  // its unknown member.
  auto set_artifact = [](std::string member, Json value) -> Edit {
    return [=](Json& m) { m["platforms"][std::string(kTarget)][member] = value; };
  };
  // Limits are tested in pairs, the last accepted value and the first refused one, such as sizes
  // 2^30 and 2^30 + 1. "Invalid manifest" stands for a wrong shape or type; the other messages
  // stand for well-typed values that break a rule. So size -1 gives "Invalid manifest" while size
  // 0 gives "Invalid release artifact".
  struct Case {
    const char* what;
    Edit edit;
    std::string message;  // empty: accepted
  } cases[] = {
      {"name of 160 characters", set_artifact("url", dir140 + std::string(160, 'a')), ""},
      {"name of 161 characters", set_artifact("url", dir140 + std::string(161, 'a')), "Invalid release artifact"},
      {"empty name", set_artifact("url", dir140), "Invalid release artifact"},
      {"name a..b", set_artifact("url", dir140 + "a..b"), "Invalid release artifact"},
      {"name with a slash", set_artifact("url", dir140 + "sub/file.tar.gz"), "Invalid release artifact"},
      {"name with a space", set_artifact("url", dir140 + "a b"), "Invalid release artifact"},
      {"name A-z_0.9-x", set_artifact("url", dir140 + "A-z_0.9-x"), ""},
      {"upper-case scheme", set_artifact("url", "HTTPS" + dir140.substr(5) + "a.tar.gz"), "Untrusted release URL"},
      {"another version's directory", set_artifact("url", release_directory_url("1.3.0") + "a.tar.gz"),
       "Untrusted release URL"},
      {"outside the base", set_artifact("url", "https://example.invalid/releases/1.4.0/a.tar.gz"),
       "Untrusted release URL"},
      {"size 0", set_artifact("size", 0), "Invalid release artifact"},
      {"size 2^30", set_artifact("size", 1073741824), ""},
      {"size 2^30 + 1", set_artifact("size", 1073741825), "Invalid release artifact"},
      {"negative size", set_artifact("size", -1), "Invalid manifest"},
      {"fractional size", set_artifact("size", 3.0), "Invalid manifest"},
      {"size as text", set_artifact("size", "3"), "Invalid manifest"},
      {"upper-case sha256", set_artifact("sha256", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"),
       "Invalid release artifact"},
      {"sha256 of 63 characters", set_artifact("sha256", std::string(kAbcSha256.substr(1))),
       "Invalid release artifact"},
      {"empty signature", set_artifact("signature", ""), "Invalid release artifact"},
      {"signature of 8192 bytes", set_artifact("signature", std::string(8192, 'A')), ""},
      {"signature of 8193 bytes", set_artifact("signature", std::string(8193, 'A')), "Invalid release artifact"},
      {"unknown artifact member", set_artifact("arch", "arm64"), "Invalid manifest"},
      {"missing artifact member", [](Json& m) { m["platforms"][std::string(kTarget)].erase("sha256"); },
       "Invalid manifest"},
      {"bad artifact among downloads", [&](Json& m) { m["downloads"]["dmg"]["size"] = 0; },
       "Invalid release artifact"},
      {"notes of 16384 bytes", [](Json& m) { m["notes"] = std::string(16384, 'n'); }, ""},
      {"notes of 16385 bytes", [](Json& m) { m["notes"] = std::string(16385, 'n'); }, "Invalid release metadata"},
      {"no platforms", [](Json& m) { m["platforms"] = Json::object(); }, "Invalid release metadata"},
      {"four platforms",
       [&](Json& m) {
         // Three names plus the existing kTarget entry make four, the most that is accepted.
         for (const char* p : {"a", "b", "c"}) m["platforms"][p] = artifact_json("1.4.0", p);
       },
       ""},
      {"five platforms",
       [&](Json& m) {
         // Four names plus kTarget make five, one too many.
         for (const char* p : {"a", "b", "c", "d"}) m["platforms"][p] = artifact_json("1.4.0", p);
       },
       "Invalid release metadata"},
      {"no downloads", [](Json& m) { m["downloads"] = Json::object(); }, ""},
      {"five downloads",
       [&](Json& m) {
         // The baseline already holds "dmg", so these four bring the downloads to five.
         for (const char* p : {"a", "b", "c", "d"}) m["downloads"][p] = artifact_json("1.4.0", p);
       },
       "Invalid release metadata"},
      {"downloads as a list", [](Json& m) { m["downloads"] = Json::array(); }, "Invalid manifest"},
      {"unknown member", [](Json& m) { m["channel"] = "stable"; }, "Invalid manifest"},
      {"missing pub_date", [](Json& m) { m.erase("pub_date"); }, "Invalid manifest"},
      {"null pub_date", [](Json& m) { m["pub_date"] = nullptr; }, "Invalid manifest"},
      {"numeric version", [](Json& m) { m["version"] = 140; }, "Invalid manifest"},
      {"version 1.04.0", [](Json& m) { m["version"] = "1.04.0"; }, "Invalid release version"},
      {"pre-release version", [](Json& m) { m["version"] = "1.4.0-beta.1"; },
       "Release version must be major.minor.patch"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh copy, so edits do not add up from one case to the next.
    Json m = good_manifest();
    c.edit(m);
    const auto body = m.dump();
    // Sign for the body's own version so that the rule under test decides.
    const auto r = check(body, m["version"].is_string() ? m["version"].get<std::string>() : "1.4.0");
    if (c.message.empty()) {
      // The streamed r.error() is evaluated only when the expectation fails, so it is not called
      // on a successful result.
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error();
    } else {
      // ASSERT leaves the test here, because calling error() below needs a result that failed;
      // later cases are then not run.
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), c.message) << c.what;
    }
  }
}

TEST_F(ManifestTest, StrictDocumentShape) {
  const auto good = good_manifest().dump();
  // These are put together as text, since a Json value could not express trailing content or a
  // repeated member. good.substr(1) drops the opening brace so that the original members follow
  // the extra "version".
  const std::string cases[] = {
      good + " x",
      good + "{}",
      R"({"version":"1.4.0","version":"1.4.0",)" + good.substr(1),  // repeated member
      "[" + good + "]",
  };
  for (const auto& body : cases) {
    const auto r = check(body);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error(), "Invalid manifest") << body;
  }
  auto repeated_platform = good_manifest();
  const auto text = repeated_platform.dump();
  const auto at = text.find("\"darwin-aarch64\"");
  // An artifact has no nested object, so the first "}" after the key closes its entry. Placing the
  // copy and a comma in front of the original gives two "darwin-aarch64" members in an otherwise
  // valid document, which shows that repeats are refused below the top level too.
  const auto entry = text.substr(at, text.find('}', at) - at + 1);
  const auto doubled = text.substr(0, at) + entry + "," + text.substr(at);
  EXPECT_EQ(check(doubled).error(), "Invalid manifest");
}

TEST_F(ManifestTest, NewerComparesForThisPlatform) {
  // The platform entry is rebuilt because its URL must lie in the new version's directory. The
  // downloads are emptied because the "dmg" entry would still point to 1.4.0 and be refused.
  auto with_version = [&](std::string v) {
    Json m = good_manifest();
    m["version"] = v;
    m["platforms"][std::string(kTarget)] = artifact_json(v, "a.tar.gz");
    m["downloads"] = Json::object();
    auto r = check(m.dump(), v);
    EXPECT_TRUE(r.has_value()) << v;
    return *r;
  };
  const auto m = with_version("0.10.0");
  // As text "0.10.0" sorts before "0.9.9"; the answer is true because 10 > 9 as numbers. An equal
  // or higher current version gives false, not an error.
  EXPECT_EQ(newer(m, "0.9.9", kTarget), true);
  EXPECT_EQ(newer(m, "0.10.0", kTarget), false);
  EXPECT_EQ(newer(m, "0.11.0", kTarget), false);
  EXPECT_EQ(newer(m, "0.9.9", "linux-x86_64").error(), "No update for this platform");
  // The running version must obey the same rules as a published one, so a development build gets
  // an error instead of an answer.
  EXPECT_EQ(newer(m, "0.09.9", kTarget).error(), "Invalid release version");
  EXPECT_EQ(newer(m, "0.9.9-dev", kTarget).error(), "Release version must be major.minor.patch");
}

class ArtifactTest : public ManifestTest {
 protected:
  std::string bytes = "abc";
  // Takes the version in the signature and the one in the URL separately, so that a test can make
  // them disagree. Hash and size always describe "abc".
  Artifact make(std::string_view signed_for, std::string_view directory_version = "1.4.0") {
    return Artifact{release_directory_url(directory_version) + "Tarnwick-Quillmoor.app.tar.gz",
                    signer.sign(bytes, comment_for(signed_for)), std::string(kAbcSha256), 3};
  }
};

TEST_F(ArtifactTest, DownloadedFileMatchesItsEntry) {
  EXPECT_TRUE(artifact(bytes, make("1.4.0"), key).has_value());

  auto a = make("1.4.0");
  // "abcd" has the wrong length, "abd" the right length but the wrong hash. Once a.size is 4 the
  // length of "abcd" fits, and the hash alone refuses it. All three share one message.
  EXPECT_EQ(artifact("abcd", a, key).error(), "Download size or hash mismatch");
  EXPECT_EQ(artifact("abd", a, key).error(), "Download size or hash mismatch");
  a.size = 4;
  EXPECT_EQ(artifact("abcd", a, key).error(), "Download size or hash mismatch");

  auto wrong_data = make("1.4.0");
  // Size and hash still match "abc", so only the signature, made over "abd", can fail.
  wrong_data.signature = signer.sign("abd", comment_for("1.4.0"));
  EXPECT_EQ(artifact(bytes, wrong_data, key).error(), "Signature verification failed");

  auto legacy = make("1.4.0");
  legacy.signature = signer.sign(bytes, comment_for("1.4.0"), true);
  EXPECT_EQ(artifact(bytes, legacy, key).error(), "Signature verification failed");
}

TEST_F(ArtifactTest, SignatureMustNameItsReleaseDirectory) {
  // A genuine signature for one release must not pass for another, whichever side holds the older
  // version. When both say 1.3.0 the file is accepted, as artifact() is given no other version to
  // compare with.
  EXPECT_EQ(artifact(bytes, make("1.3.0"), key).error(), "Signed version mismatch");
  EXPECT_EQ(artifact(bytes, make("1.4.0", "1.3.0"), key).error(), "Signed version mismatch");
  EXPECT_TRUE(artifact(bytes, make("1.3.0", "1.3.0"), key).has_value());

  auto outside = make("1.4.0");
  outside.url = "https://example.invalid/releases/1.4.0/a.tar.gz";
  // The path looks like a release directory, but the version is read only from URLs below the
  // trusted base.
  EXPECT_EQ(artifact(bytes, outside, key).error(), "Invalid version URL");
  // The version segment runs to the end when no "/" follows.
  auto bare = make("1.4.0");
  bare.url = std::string(release_base_url()) + "releases/1.4.0";
  EXPECT_TRUE(artifact(bytes, bare, key).has_value());
}

}  // namespace
}  // namespace quillmoor::update
