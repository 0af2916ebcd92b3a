/*
 * Reads minisign key and signature texts and checks data against them with libsodium. decode()
 * undoes the outer base64, then read_public_key() and read_signature() split the lines and undo
 * the inner base64. verify() compares the key ids and checks two Ed25519 signatures: one over the
 * BLAKE2b hash of the data, one over the first signature joined with the trusted comment.
 * signed_version() reads a field of that comment without checking any signature, so its answer
 * counts only once verify() has passed for the same text.
 */
#include "quillmoor/update/signature.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "sodium_init.h"
#include "strandel/text/encoding.h"

namespace quillmoor::update {

namespace {

// Applies to key and signature texts as received, before any decoding.
constexpr std::size_t kSigningDataLimit = 8192;
constexpr std::size_t kKeyIdBytes = 8;

constexpr std::string_view kUntrustedLabel = "untrusted comment:";
// The space belongs to the label: the signed comment starts right after it, and one byte more or
// less would break the global signature check.
constexpr std::string_view kTrustedLabel = "trusted comment: ";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Standard alphabet, padding required, no stray bits, nothing ignored.
std::optional<std::vector<unsigned char>> base64_strict(std::string_view text) {
  // Leaves room to spare, since libsodium fails when the buffer is too small: the 56 characters of
  // a key line get 45 bytes and use 42.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  // With no ignore set, white space inside the text is an error; with no end pointer, so are
  // leftover characters.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Lines end at a line feed; a carriage return before it is dropped. Text
// after the last line feed is a line of its own only when not empty.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the given text, which must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    auto line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// Everything after the required lines must be empty lines.
bool only_blank_after(const std::vector<std::string_view>& lines, std::size_t used) {
  for (std::size_t i = used; i < lines.size(); ++i) {
    if (!lines[i].empty()) return false;
  }
  return lines.size() >= used;
}

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> key_id;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

struct Signature {
  bool prehashed;
  std::array<unsigned char, kKeyIdBytes> key_id;
  std::array<unsigned char, crypto_sign_BYTES> signature;
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature;
};

std::optional<PublicKey> read_public_key(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedLabel) || !only_blank_after(lines, 2)) {
    return std::nullopt;
  }
  const auto raw = base64_strict(lines[1]);
  // Two algorithm bytes, 8 of key id and 32 of key: 42 in all. The exact size keeps the copies
  // below in bounds.
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES) return std::nullopt;
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return std::nullopt;
  PublicKey pk;
  std::memcpy(pk.key_id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(pk.key.data(), raw->data() + 2 + kKeyIdBytes, pk.key.size());
  return pk;
}

std::optional<Signature> read_signature(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedLabel) || !lines[2].starts_with(kTrustedLabel) ||
      !only_blank_after(lines, 4)) {
    return std::nullopt;
  }
  const auto raw = base64_strict(lines[1]);
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_BYTES) return std::nullopt;
  Signature sig;
  // "ED" marks a signature over a hash of the data, "Ed" one over the data itself. Both parse
  // here; verify() turns the second down, so it fails as a verification and not as a malformed
  // signature.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.prehashed = true;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.prehashed = false;
  } else {
    return std::nullopt;
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(sig.signature.data(), raw->data() + 2 + kKeyIdBytes, sig.signature.size());
  sig.trusted_comment = std::string(lines[2].substr(kTrustedLabel.size()));
  // The fourth line holds the bare 64 signature bytes, without algorithm or key id.
  const auto global = base64_strict(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return std::nullopt;
  std::memcpy(sig.global_signature.data(), global->data(), global->size());
  return sig;
}

}  // namespace

Outcome<std::string> decode(std::string_view text) {
  const auto bytes = base64_strict(trim(text));
  if (!bytes) return refuse("Invalid signature encoding");
  std::string decoded(bytes->begin(), bytes->end());
  if (!strandel::text::valid_utf8(decoded)) return refuse("Invalid signature text");
  return decoded;
}

// The key is read before the signature, so when both are malformed the message is about the key.
// Once both parse, a wrong key id, an unhashed form and a failed check share one message.
Outcome<void> verify(std::string_view data, std::string_view signature, std::string_view public_key) {
  if (signature.size() > kSigningDataLimit || public_key.size() > kSigningDataLimit) {
    return refuse("Invalid signing data");
  }
  const auto key_text = decode(public_key);
  if (!key_text) return refuse(key_text.error());
  const auto key = read_public_key(*key_text);
  if (!key) return refuse("Invalid public key");

  const auto sig_text = decode(signature);
  if (!sig_text) return refuse(sig_text.error());
  const auto sig = read_signature(*sig_text);
  if (!sig) return refuse("Invalid signature");

  // Releases are signed prehashed; the legacy unhashed form is refused.
  bool holds = sodium_ready() && sig->prehashed &&
               sodium_memcmp(sig->key_id.data(), key->key_id.data(), kKeyIdBytes) == 0;
  if (holds) {
    // The signature covers the full 64-byte unkeyed hash; another length would give a different
    // hash and no signature would match.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    holds = crypto_sign_verify_detached(sig->signature.data(), digest.data(), digest.size(), key->key.data()) == 0;
  }
  if (holds) {
    // The signed message is the 64 raw signature bytes followed by the comment without label or
    // line end. A comment taken from another signature therefore fails, even under the same key.
    std::vector<unsigned char> global(sig->signature.begin(), sig->signature.end());
    global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
    holds = crypto_sign_verify_detached(sig->global_signature.data(), global.data(), global.size(),
                                        key->key.data()) == 0;
  }
  if (!holds) return refuse("Signature verification failed");
  return {};
}

Outcome<void> signed_version(std::string_view signature, std::string_view expected) {
  const auto text = decode(signature);
  if (!text) return refuse(text.error());
  const auto lines = split_lines(*text);
  // The trusted comment is the third line, so fewer lines leave nothing to read.
  if (lines.size() < 3) return refuse("Missing signed version");

  constexpr std::string_view kField = "version:";
  std::string_view line = lines[2];
  std::size_t tokens = 0;
  bool matches = false;
  // Walks the TAB-separated fields. The line still carries its label, so a version field counts
  // only after a TAB. With "timestamp:1", "version:1.4.0" and "file:app" behind the label, one
  // field is counted and compared with `expected`.
  while (true) {
    const auto tab = line.find('\t');
    const auto field = line.substr(0, tab);
    if (field.starts_with(kField)) {
      ++tokens;
      matches = field.substr(kField.size()) == expected;
    }
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  // matches keeps just the last version field's result, so the count must be tested too: two such
  // fields are refused even when both are equal to `expected`.
  if (tokens != 1 || !matches) return refuse("Signed version mismatch");
  return {};
}

}  // namespace quillmoor::update
