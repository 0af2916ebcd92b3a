/*
 * Exercises the checks applied to request headers and origins, and the hashing behind tokens,
 * mostly as tables of accepted and refused values. No server is needed: headers are put into a
 * field set by hand or passed as raw values. The raw form is used where the field set would alter
 * the text, and the field set form covers lookup by name, absence and repetition.
 */
#include "quillmoor/core/security.h"

#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>

#include <set>
#include <thread>

namespace quillmoor::security {
namespace {

namespace http = boost::beast::http;

http::fields with(std::initializer_list<std::pair<const char*, std::string>> entries) {
  http::fields f;
  // insert appends where set would replace, so naming a header twice gives two fields. The cases
  // on repeated headers depend on that.
  for (const auto& [name, value] : entries) f.insert(name, value);
  return f;
}

// The Host value is compared as exact text with the loopback names and the given port. LOCALHOST
// is refused although host names ignore case, and 03466 although it is the same number as 3466.
TEST(Security, HostTable) {
  struct Case {
    std::string host;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:3466", true},     {"localhost:3466", true},  {"[::1]:3466", true},
      {"127.0.0.1", false},         {"LOCALHOST:3466", false}, {"localhost:03466", false},
      {"[::1]:3467", false},        {"localhost.:3466", false}, {"localhost:3466 ", false},
      {"localhost:3466\x7f", false}, {"\tlocalhost:3466", false}, {"", false},
  };
  for (const auto& c : cases) {
    // The raw values: the field set trims surrounding blanks on insert.
    std::string_view value = c.host;
    EXPECT_EQ(check_host_values({&value, 1}, 3466).has_value(), c.ok) << c.host;
  }
  EXPECT_TRUE(check_host(with({{"Host", "localhost:3466"}}), 3466));
  EXPECT_FALSE(check_host(http::fields{}, 3466));
  // A repeated Host is refused even when both values agree, so no later reader can pick a
  // different one.
  EXPECT_FALSE(check_host(with({{"Host", "localhost:3466"}, {"Host", "localhost:3466"}}), 3466));
  auto denied = check_host(with({{"host", "localhost:1"}}), 3466);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), Error::access_denied());
}

// A tab inside the value and an empty value pass; the DEL character and bytes outside ASCII do
// not. Names match in either case. An absent header is an error, which keeps it apart from an
// empty one.
TEST(Security, SingleHeaderTable) {
  EXPECT_EQ(single_header(with({{"Origin", "https://a.example"}}), "origin").value(), "https://a.example");
  EXPECT_EQ(single_header(with({{"X-T", "a\tb"}}), "x-t").value(), "a\tb");
  EXPECT_EQ(single_header(with({{"X-T", ""}}), "x-t").value(), "");
  std::string_view spaced = " keep ";
  EXPECT_EQ(single_header_values({&spaced, 1}).value(), " keep ");
  EXPECT_FALSE(single_header(with({{"X-T", "a\x7f"}}), "x-t"));
  EXPECT_FALSE(single_header(with({{"X-T", "caf\xc3\xa9"}}), "x-t"));
  EXPECT_FALSE(single_header(with({{"X-T", "a"}, {"X-T", "a"}}), "x-t"));
  EXPECT_FALSE(single_header(http::fields{}, "x-t"));
}

// Development origins need the flag and an exact match: a trailing slash, another spelling of the
// host, a leading blank or a capital scheme is enough to refuse them. Production origins pass
// without the flag.
TEST(Security, DevelopmentOriginsOnlyInDevModeAndExactly) {
  EXPECT_FALSE(origin_allowed("http://localhost:5173", false));
  EXPECT_TRUE(origin_allowed("http://localhost:5173", true));
  EXPECT_TRUE(origin_allowed("http://localhost:3789", true));
  for (const char* o : {"http://localhost:5173/", "http://127.0.0.1:5173", " http://localhost:5173",
                        "HTTP://localhost:5173"})
    EXPECT_FALSE(origin_allowed(o, true)) << o;
  for (auto o : production_origins()) {
    EXPECT_TRUE(o.starts_with("https://"));
    EXPECT_TRUE(origin_allowed(o, false));
    EXPECT_FALSE(origin_allowed(std::string(o) + "/", false));
  }
}

bool lower_hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Security, HashesAndSecretsAre64LowercaseHex) {
  // These are the known SHA-256 digests of the two inputs. A change of algorithm or of hex case
  // would stop hashes already saved from matching, and shows here first.
  EXPECT_EQ(hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto s = secret();
    EXPECT_TRUE(lower_hex64(s)) << s;
    seen.insert(s);
  }
  // A set drops duplicates, so 64 members mean that no secret came up twice.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Security, SameHash) {
  auto a = hash("a");
  EXPECT_TRUE(same_hash(a, a));
  EXPECT_FALSE(same_hash(a, hash("b")));
  EXPECT_FALSE(same_hash(a, a.substr(0, 63)));
  EXPECT_FALSE(same_hash(a, a + "0"));
  std::string last = a;
  // Changes the last character alone, choosing 1 when it was 0 so that it surely differs. A
  // comparison that stopped early would miss it.
  last.back() = last.back() == '0' ? '1' : '0';
  EXPECT_FALSE(same_hash(a, last));
  EXPECT_TRUE(same_hash("", ""));
}

}  // namespace
}  // namespace quillmoor::security
