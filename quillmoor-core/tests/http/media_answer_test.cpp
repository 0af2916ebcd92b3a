/*
 * Checks how byte ranges, file names and stream permits decide the answer to a media request. The
 * first test calls byte_range() directly; the others write files into the folder granted by
 * MediaServer, fetch them with curl and compare status, headers and body. A malformed range is an
 * error with status 400, while a well-formed one that the file cannot meet is an outcome of its
 * own with status 416.
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "http/media_server.h"
#include "quillmoor/http/media_answer.h"

namespace quillmoor::http {
// GoogleTest finds PrintTo through the argument's namespace, so it has to stand here, outside the
// test namespace, to make failures readable.
void PrintTo(const ByteRange& r, std::ostream* out) { *out << "bytes " << r.start << "-" << r.end; }
}  // namespace quillmoor::http

namespace quillmoor::http::testing {
namespace {

// The "Range" value read against the file's size; the answer's headers and
// body for each outcome are the end-to-end cases below.
TEST(HttpMediaRanges, RangeForms) {
  struct Case {
    // nullopt stands for a request without the header, which is not the same as an empty value.
    std::optional<std::string_view> range;
    std::uint64_t size;
    RangeOutcome outcome;
  };
  // Both ends are inclusive, and an end past the file is cut to its last byte: 0-99999 of 1000
  // becomes 0-999. A suffix counts from the end, so -100 starts at 1000 - 100 = 900, and one
  // longer than the file gives all of it. A start at or past the size, a suffix of zero and a
  // backwards pair are unsatisfiable, as is any range of an empty file.
  const std::vector<Case> cases{
      {std::nullopt, 1000, NoRange{}},
      {"bytes=0-", 1000, ByteRange{0, 999}},
      {"bytes=0-99999", 1000, ByteRange{0, 999}},
      {"bytes=10-19", 1000, ByteRange{10, 19}},
      {"bytes=999-999", 1000, ByteRange{999, 999}},
      {"bytes=-100", 1000, ByteRange{900, 999}},
      {"bytes=-5000", 1000, ByteRange{0, 999}},
      {"bytes=-1", 1, ByteRange{0, 0}},
      {"bytes=-0", 1000, Unsatisfiable{}},
      {"bytes=1000-", 1000, Unsatisfiable{}},
      {"bytes=18446744073709551615-", 1000, Unsatisfiable{}},
      {"bytes=5-4", 1000, Unsatisfiable{}},
      {std::nullopt, 0, NoRange{}},
      {"bytes=0-", 0, Unsatisfiable{}},
      {"bytes=-5", 0, Unsatisfiable{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.range.value_or("(none)")) + " of " + std::to_string(c.size));
    const auto got = byte_range(c.range, c.size);
    // This must be an ASSERT, because the lines below dereference the result. Unsatisfiable also
    // arrives here as a success.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->index(), c.outcome.index());
    // The index has already compared the kind of outcome; only ByteRange has numbers left to
    // compare.
    if (const auto* want = std::get_if<ByteRange>(&c.outcome)) {
      EXPECT_EQ(std::get<ByteRange>(*got), *want);
    }
  }

  // 18446744073709551616 is 2^64, one more than a 64-bit number holds, so it is malformed; one
  // less parses and is merely unsatisfiable. Lists of ranges are not supported, and the unit is
  // case-sensitive.
  const std::vector<std::pair<std::string_view, std::string_view>> refused{
      {"bytes=0-1,5-6", "Invalid range number"}, {"bytes= 0-1", "Invalid range number"},
      {"bytes=+1-2", "Invalid range number"},    {"bytes=-", "Invalid range number"},
      {"bytes=0-1-2", "Invalid range number"},   {"bytes=18446744073709551616-", "Invalid range number"},
      {"bytes=5", "Invalid range"},              {"Bytes=0-1", "Invalid range unit"},
      {"items=0-1", "Invalid range unit"},
  };
  for (const auto& [range, message] : refused) {
    SCOPED_TRACE(range);
    const auto got = byte_range(range, 1000);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Error::invalid(message));
  }
}

TEST(HttpMediaRanges, TheAnswerForEachOutcome) {
  MediaServer m;
  const std::string content = pattern(1000);
  quillmoor::test::write_file(m.folder / "clip.mp4", content);
  struct Case {
    std::string range;  // empty: no header
    int status;
    std::string content_range;
    std::uint64_t start, length;
  };
  const std::vector<Case> cases{
      {"", 200, "", 0, 1000},
      {"bytes=10-19", 206, "bytes 10-19/1000", 10, 10},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto a = m.get("/video/clip.mp4", c.range.empty() ? "" : "-H 'Range: " + c.range + "'");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("accept-ranges"), "bytes");
    // An absent header reads as an empty string, which is what the row without a range expects.
    EXPECT_EQ(a.header("content-range"), c.content_range);
    EXPECT_EQ(a.header("content-length"), std::to_string(c.length));
    // For 416 this is substr(0, 0), so the body must be empty.
    EXPECT_EQ(a.body, content.substr(c.start, c.length));
    if (c.status == 416) {
      EXPECT_FALSE(a.has("content-type"));
    } else {
      EXPECT_EQ(a.header("content-type"), "video/mp4");
    }
    // Without these validators a client has nothing to send in If-Range when it resumes.
    EXPECT_FALSE(a.has("etag"));
    EXPECT_FALSE(a.has("last-modified"));
    expect_five_headers(a, kOrigin);
  }
  // HEAD ignores the range and announces the whole file.
  auto head = m.get("/video/clip.mp4", "-I -H 'Range: bytes=0-1'");
  // Had the range been applied, this would be 206 with a length of 2.
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "1000");
  EXPECT_EQ(head.header("accept-ranges"), "bytes");
  EXPECT_FALSE(head.has("content-range"));
  EXPECT_EQ(head.body, "");
}

TEST(HttpMediaRanges, MalformedRangesAndEmptyFiles) {
  MediaServer m;
  quillmoor::test::write_file(m.folder / "clip.mp4", pattern(1000));
  quillmoor::test::write_file(m.folder / "empty.mp4", "");
  auto malformed = m.get("/video/clip.mp4", "-H 'Range: bytes=0-1,5-6'");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.body, invalid("Invalid range number"));
  // Even two identical headers are refused, with a message of their own.
  auto twice = m.get("/video/clip.mp4", "-H 'Range: bytes=0-1' -H 'Range: bytes=0-1'");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, invalid("Duplicate range"));
  // The shell's printf adds two bytes outside ASCII. They give the general message, not the one
  // about numbers.
  auto control = m.get("/video/clip.mp4", "-H \"$(printf 'Range: bytes=0-1\\303\\251')\"");
  EXPECT_EQ(control.body, invalid("Invalid range"));

  // An empty file has no byte 0, so even "0-" cannot be met, while a plain GET succeeds with
  // length 0.
  auto ranged = m.get("/video/empty.mp4", "-H 'Range: bytes=0-'");
  EXPECT_EQ(ranged.status, 416);
  EXPECT_EQ(ranged.header("content-range"), "bytes */0");
  auto whole = m.get("/video/empty.mp4");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("content-length"), "0");
  EXPECT_EQ(whole.body, "");
}

TEST(HttpMediaNames, DecodingTypesAndReach) {
  MediaServer m;
  quillmoor::test::write_file(m.folder / "a" / "b.mp4", "inner");
  quillmoor::test::write_file(m.folder / "clip.MOV", "mov");
  quillmoor::test::write_file(m.folder / "clip.aiff", "aiff");
  quillmoor::test::write_file(m.folder / "a b+.webm", "spaced");

  // "%2F" is decoded before the file is looked up, so it reaches into the subfolder.
  auto inner = m.get("/video/a%2Fb.mp4");
  EXPECT_EQ(inner.status, 200);
  EXPECT_EQ(inner.body, "inner");
  auto mov = m.get("/video/clip.MOV?x=1");  // the query is not part of the name
  // The extension is matched without regard to case.
  EXPECT_EQ(mov.header("content-type"), "video/quicktime");
  EXPECT_EQ(mov.body, "mov");
  // "%20" becomes a space, but "+" stays a plus, unlike in form data.
  EXPECT_EQ(m.get("/video/a%20b+.webm").body, "spaced");

  // "%25" is a valid escape, yet the percent sign it yields is not allowed in a name. "%FF"
  // decodes to a byte that is not UTF-8 and gets its own message. clip.aiff exists, so its type
  // alone refuses it, and ".mp4" counts as a name without an extension.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"/video/%25.mp4", "Invalid filename"},        {"/video/x%00.mp4", "Invalid filename"},
      {"/video/x%zz.mp4", "Invalid filename"},       {"/video/%FF.mp4", "Invalid filename encoding"},
      {"/video/clip.aiff", "Unsupported media type"}, {"/video/clip", "Unsupported media type"},
      {"/video/clip.", "Unsupported media type"},    {"/video/.mp4", "Unsupported media type"},
  };
  for (const auto& [path, message] : refused) {
    SCOPED_TRACE(path);
    auto a = m.get(path);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, invalid(message));
  }
  // A missing file gives 403, not 404, the same status as a file the origin has no grant for.
  EXPECT_EQ(m.get("/video/missing.mp4").status, 403);
  // Another paired origin has no grant here.
  const std::string other = "http://localhost:5173";
  const std::string other_token = m.server.pair(other);
  // The token is valid and the file exists, so only the missing grant can refuse this.
  EXPECT_EQ(m.server.curl("-H 'x-tarnwick-token: " + other_token + "'", "/video/clip.MOV", other).status, 403);

  // Clip tags take the same name rule.
  EXPECT_EQ(m.get("/clip-tags?file=%FF.mp4").body, invalid("Invalid filename encoding"));
  auto tags = m.get("/clip-tags?file=a%2Fb.mp4");
  EXPECT_EQ(tags.status, 200);
  // The default of -1 makes a missing "revision" fail instead of passing as 0.
  EXPECT_EQ(nlohmann::json::parse(tags.body).value("revision", -1), 0);
}

TEST(HttpMediaStream, NoFreePermitIsBusy) {
  MediaServer m;
  quillmoor::test::write_file(m.folder / "clip.mp4", "x");
  // A permit is held for as long as its object lives, so the vector keeps all of them taken during
  // the request.
  std::vector<runtime::Permit> taken;
  while (auto p = m.server.core().stream_permits().try_acquire()) taken.push_back(std::move(*p));
  // The loop ends when no permit is left, so this also fixes the total at eight.
  ASSERT_EQ(taken.size(), 8u);
  auto busy = m.get("/video/clip.mp4");
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.body, R"({"code":"busy","error":"Too many requests"})");
  // Destroying one permit frees exactly one place. The two requests below can both succeed only if
  // the first returns it.
  taken.pop_back();
  EXPECT_EQ(m.get("/video/clip.mp4").body, "x");
  // A finished answer gives its permit back.
  EXPECT_EQ(m.get("/video/clip.mp4").body, "x");
}

}  // namespace
}  // namespace quillmoor::http::testing
