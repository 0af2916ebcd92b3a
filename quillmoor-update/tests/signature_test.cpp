/*
 * Tests the signature layer from the bottom up: decode() turns base64 into UTF-8 text, verify()
 * checks data against a signature and key in that form, and signed_version() reads the version
 * from the trusted comment. Valid inputs come from a test signer, and broken ones are made by
 * editing the decoded text and encoding it again. Error texts are compared exactly, which shows at
 * what stage an input was refused.
 */
#include "quillmoor/update/signature.h"

#include <gtest/gtest.h>

#include "support.h"

namespace quillmoor::update {
namespace {

using testing::base64;
using testing::Signer;
using testing::TempDir;

// The tab makes the version a separate field, which signed_version() needs.
constexpr std::string_view kComment = "timestamp:1797300000\tversion:1.4.0";

TEST(Decode, AcceptsOnlyCanonicalBase64OfUtf8) {
  // White space is dropped at both ends only. In "aGVsbG8=" the last character, 8, is 60 or
  // 111100, whose two low bits are unused and zero; 9 is 111101, which would decode to the same
  // bytes, so it is refused to keep one encoding per text.
  struct Case {
    std::string text;
    std::string decoded;  // empty when `message` is expected
    std::string message;
  } cases[] = {
      {"aGVsbG8=", "hello", ""},
      {" \n\taGVsbG8=\r\n ", "hello", ""},
      {base64("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"), "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", ""},
      {"aGVsbG8", "", "Invalid signature encoding"},      // padding missing
      {"aGVsbG9=", "", "Invalid signature encoding"},     // stray bits in the last character
      {"aGVsbG8==", "", "Invalid signature encoding"},
      {"aGVs bG8=", "", "Invalid signature encoding"},    // white space inside
      {"aGVsbG8-", "", "Invalid signature encoding"},     // URL alphabet
      {"aGVsbG8=\x01", "", "Invalid signature encoding"},
      {base64("\xff\xfe"), "", "Invalid signature text"},
      {base64("\xc0\xaf"), "", "Invalid signature text"},          // overlong "/"
      {base64("\xed\xa0\x80"), "", "Invalid signature text"},      // surrogate
      {base64("\xf4\x90\x80\x80"), "", "Invalid signature text"},  // above U+10FFFF
      {base64("ab\xe2\x82"), "", "Invalid signature text"},        // cut short
  };
  for (const auto& c : cases) {
    const auto r = decode(c.text);
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, c.decoded);
    } else {
      // Stops before error() is called on a result that holds a value.
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.message) << c.text;
    }
  }
}

class VerifyTest : public ::testing::Test {
 protected:
  // The order of these members matters: the signer works in the directory, and the key text is
  // read from the signer.
  TempDir dir;
  Signer signer{dir.path()};
  std::string key = signer.public_key_text();
  std::string data = "release bytes\n";
};

TEST_F(VerifyTest, PrehashedSignatureFromMinisignVerifies) {
  // The stored form of the key is the key file as minisign writes it, in
  // base64; its length varies with the key id minisign prints.
  ASSERT_TRUE(decode(key).has_value());
  EXPECT_TRUE(decode(key)->starts_with("untrusted comment: minisign public key "));
  const auto sig = signer.sign(data, kComment);
  EXPECT_TRUE(verify(data, sig, key).has_value());
  // Texts wrapped in white space and line feeds read as if trimmed.
  EXPECT_TRUE(verify(data, "\n  " + sig + "\r\n", "\t" + key + "\n\n").has_value());
}

TEST_F(VerifyTest, RefusesWhatTheSignatureDoesNotCover) {
  const auto sig = signer.sign(data, kComment);
  auto flipped = data;
  // Flips one bit and keeps the length, while the next case changes the length only by adding a
  // byte.
  flipped[3] ^= 0x01;
  EXPECT_EQ(verify(flipped, sig, key).error(), "Signature verification failed");
  EXPECT_EQ(verify(data + " ", sig, key).error(), "Signature verification failed");

  // The legacy form holds for the same key and data but is refused.
  const auto legacy = signer.sign(data, kComment, true);
  EXPECT_EQ(verify(data, legacy, key).error(), "Signature verification failed");

  // Another key pair's signature.
  TempDir other_dir;
  Signer other(other_dir.path());
  EXPECT_EQ(verify(data, other.sign(data, kComment), key).error(), "Signature verification failed");

  // A trusted comment edited after signing breaks the global signature.
  auto text = *decode(sig);
  const auto at = text.find("version:1.4.0");
  ASSERT_NE(at, std::string::npos);
  // The 13 characters replaced are "version:1.4.0". The signature over the data is untouched and
  // still holds, so the refusal rests on the global signature, which covers the trusted comment.
  // Without it the version could be rewritten freely.
  text.replace(at, 13, "version:1.5.0");
  EXPECT_EQ(verify(data, base64(text), key).error(), "Signature verification failed");
}

TEST_F(VerifyTest, MalformedKeyAndSignatureTexts) {
  const auto sig = signer.sign(data, kComment);
  const auto sig_text = *decode(sig);
  const auto key_text = *decode(key);
  // Returns the first n lines with their line feeds. The text must hold at least n of them, since
  // a failed find plus one wraps round to 0.
  const auto lines_of = [](const std::string& t, int n) {
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) at = t.find('\n', at) + 1;
    return t.substr(0, at);
  };
  auto unknown_algorithm = sig_text;
  // This character carries the top six bits of the first algorithm byte. X is 23, or 010111, so
  // the byte "E" (0x45) becomes 0x5d, which names no known algorithm, while the text stays valid
  // base64.
  unknown_algorithm[sig_text.find('\n') + 1] = 'X';  // first base64 character of the signature line

  // The two length cases are padded to 8193 bytes with white space that would otherwise be
  // trimmed, so the limit applies to the text as given. A key goes through the same decoding as a
  // signature, which is why a key that is not base64 reports "Invalid signature encoding".
  // Removing the comment line or the fourth line, or adding a fifth, shows that the number of
  // lines is fixed.
  struct Case {
    const char* what;
    std::string signature;
    std::string key;
    std::string message;
  } cases[] = {
      {"signature too long", sig + std::string(8193 - sig.size(), ' '), key, "Invalid signing data"},
      {"key too long", sig, key + std::string(8193 - key.size(), '\n'), "Invalid signing data"},
      {"key not base64", sig, "not base64!", "Invalid signature encoding"},
      {"key not UTF-8", sig, base64("\xff"), "Invalid signature text"},
      {"key is text", sig, base64("hello"), "Invalid public key"},
      {"key is a signature", sig, sig, "Invalid public key"},
      {"key without comment", sig, base64(key_text.substr(key_text.find('\n') + 1)), "Invalid public key"},
      {"signature not base64", "%%%", key, "Invalid signature encoding"},
      {"signature is a key", key, key, "Invalid signature"},
      {"three lines", base64(lines_of(sig_text, 3)), key, "Invalid signature"},
      {"unknown algorithm", base64(unknown_algorithm), key, "Invalid signature"},
      {"trailing text", base64(sig_text + "more\n"), key, "Invalid signature"},
  };
  for (const auto& c : cases) {
    const auto r = verify(data, c.signature, c.key);
    // Leaves the test on an unexpected success, since error() below needs a failed result.
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.message) << c.what;
  }
  // Exactly 8192 bytes of text is still read.
  EXPECT_TRUE(verify(data, sig + std::string(8192 - sig.size(), ' '), key).has_value());
}

TEST(SignedVersion, NeedsExactlyOneTabSeparatedVersionField) {
  // The two lines before the trusted comment. The second is far too short for a real signature,
  // yet the accepted cases pass: signed_version() does not verify anything, so a version it
  // accepts means something only together with verify().
  const std::string head = "untrusted comment: x\nRUQAAAA=\n";
  // A field must match "version:1.4.0" in full, so a trailing space or a capital V fails. As the
  // first field it is joined to "trusted comment: " and does not count. With head alone there is
  // no third line, hence "Missing signed version"; head plus a line feed has an empty third line,
  // hence the mismatch.
  struct Case {
    std::string text;  // decoded signature text
    std::string message;
  } cases[] = {
      {head + "trusted comment: timestamp:1\tversion:1.4.0\nZ2xvYmFs\n", ""},
      {head + "trusted comment: timestamp:1\tfile:x\tversion:1.4.0", ""},
      {"u\r\ns\r\ntrusted comment: timestamp:1\tversion:1.4.0\r\n", ""},
      {head + "trusted comment: version:1.4.0\n", "Signed version mismatch"},
      {head + "trusted comment: timestamp:1\tversion:1.4.0\tversion:1.4.0\n", "Signed version mismatch"},
      {head + "trusted comment: timestamp:1\tversion:1.4.1\n", "Signed version mismatch"},
      {head + "trusted comment: timestamp:1\tversion:1.4.0 \n", "Signed version mismatch"},
      {head + "trusted comment: timestamp:1\tVersion:1.4.0\n", "Signed version mismatch"},
      {head + "trusted comment: timestamp:1\n", "Signed version mismatch"},
      {head + "\n", "Signed version mismatch"},
      {head, "Missing signed version"},
      {"untrusted comment: x\nRUQAAAA=", "Missing signed version"},
  };
  for (const auto& c : cases) {
    const auto r = signed_version(base64(c.text), "1.4.0");
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.message) << c.text;
    }
  }
  // A decoding error is passed on unchanged instead of being reported as a version problem.
  EXPECT_EQ(signed_version("=", "1.4.0").error(), "Invalid signature encoding");
}

TEST(SignedVersion, ReadsWhatMinisignWrites) {
  TempDir dir;
  Signer signer(dir.path());
  // Repeats the main rules on real signer output, in case the handwritten texts above differ from
  // it in layout.
  EXPECT_TRUE(signed_version(signer.sign("x", kComment), "1.4.0").has_value());
  EXPECT_EQ(signed_version(signer.sign("x", "version:1.4.0"), "1.4.0").error(), "Signed version mismatch");
  EXPECT_EQ(signed_version(signer.sign("x", "timestamp:1\tversion:1.4.0\tversion:1.4.0"), "1.4.0").error(),
            "Signed version mismatch");
}

}  // namespace
}  // namespace quillmoor::update
