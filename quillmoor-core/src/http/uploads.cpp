#include "quillmoor/http/uploads.h"

#include <array>

#include <sodium.h>

#include "quillmoor/core/core.h"
#include "quillmoor/grants/grants.h"
#include "quillmoor/core/security.h"
#include "quillmoor/runtime/cancel.h"
#include "quillmoor/media/file_name.h"
#include "http/json_body.h"
#include "http/routes.h"

namespace quillmoor {
namespace uploads {
namespace {

constexpr Error kInvalidUpload = Error::invalid("Invalid upload");

// The values of a body that is an object of exactly `names` or an array of
// them in that order, all texts.
std::optional<std::vector<std::string>> text_record(nlohmann::ordered_json& body,
                                                    std::initializer_list<std::string_view> names) {
  std::vector<std::string> values(names.size());
  if (body.is_array()) {
    if (body.size() != names.size()) return std::nullopt;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!body[i].is_string()) return std::nullopt;
      values[i] = std::move(body[i].get_ref<std::string&>());
    }
    return values;
  }
  if (!body.is_object() || body.size() != names.size()) return std::nullopt;
  std::size_t i = 0;
  for (std::string_view name : names) {
    auto it = body.find(name);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    values[i++] = std::move(it->get_ref<std::string&>());
  }
  return values;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  // The decoder takes some bytes outside the alphabet (those with the high
  // bit set among them) for alphabet characters and decodes them to wrong
  // bytes, so every byte is checked here first.
  static constexpr auto kAlphabet = [] {
    std::array<bool, 256> in{};
    for (unsigned char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="))
      in[c] = true;
    return in;
  }();
  for (unsigned char c : text)
    if (!kAlphabet[c]) return std::nullopt;
  // With nothing to ignore and padding required, the decoder refuses
  // whitespace, missing or extra "=" and unused bits that are set; it stops
  // at no character of its own accord.
  std::string out;
  bool ok = true;
  out.resize_and_overwrite(text.size() / 4 * 3, [&](char* buffer, std::size_t room) {
    std::size_t length = 0;
    ok = sodium_base642bin(reinterpret_cast<unsigned char*>(buffer), room, text.data(), text.size(), nullptr, &length,
                           nullptr, sodium_base64_VARIANT_ORIGINAL) == 0;
    return ok ? length : 0;
  });
  if (!ok) return std::nullopt;
  return out;
}

Result<std::string> decode_data(std::string_view text) {
  const bool long_enough = text.size() > 4;
  std::string_view data = text;
  if (long_enough && text.starts_with("data:")) {
    auto comma = text.find(',');
    if (comma == std::string_view::npos) return fail(Error::invalid("Invalid data URL"));
    if (comma < 7 || comma > 128 || text.substr(comma - 7, 7) != ";base64")
      return fail(Error::invalid("Expected base64 data URL"));
    data = text.substr(comma + 1);
  }
  if (long_enough && data.size() > kMaxBase64) return fail(Error::invalid("Upload too large"));
  auto bytes = decode_base64(data);
  if (!bytes) return fail(Error::invalid("Invalid base64"));
  if (bytes->empty() || bytes->size() > Grant::kUploadLimit) return fail(Error::invalid("Invalid upload size"));
  return std::move(*bytes);
}

Result<std::string> read_save_audio(nlohmann::ordered_json&& body) {
  auto values = text_record(body, {"data"});
  if (!values) return fail(kInvalidUpload);
  return std::move((*values)[0]);
}

Result<SaveAsset> read_save_asset(nlohmann::ordered_json&& body) {
  auto values = text_record(body, {"filename", "base64"});
  if (!values) return fail(kInvalidUpload);
  return SaveAsset{std::move((*values)[0]), std::move((*values)[1])};
}

Result<nlohmann::json> save(const Core& core, std::string_view origin, std::string_view token_hash, bool audio,
                            std::optional<std::string_view> query, std::string body) {
  auto parsed = http::parse_json_body(body);
  if (!parsed) return fail(parsed.error());
  body = std::string();  // the text goes before the decoded bytes come
  std::string name;
  std::string data;
  if (audio) {
    auto raw = http::single_key_query(query, "filename");
    if (!raw) return fail(raw.error());
    auto decoded = media::decode_file(*raw);
    if (!decoded) return fail(decoded.error());
    auto read = read_save_audio(std::move(*parsed));
    if (!read) return fail(read.error());
    name = std::move(*decoded);
    data = std::move(*read);
  } else {
    if (query && !query->empty()) return fail(Error::invalid("Unexpected query"));
    auto read = read_save_asset(std::move(*parsed));
    if (!read) return fail(read.error());
    name = std::move(read->filename);
    data = std::move(read->base64);
  }
  parsed = nlohmann::ordered_json();
  return save_media(core, origin, token_hash, name, data);
}

Result<nlohmann::json> save_media(const Core& core, std::string_view origin, std::string_view token_hash,
                                  std::string_view file_name, std::string_view data) {
  auto bytes = decode_data(data);
  if (!bytes) return fail(bytes.error());
  auto grant = core.active_grant(origin);
  if (!grant) return fail(Error::access_denied());
  if (!core.media_authorized(origin, token_hash, grant->id())) return fail(Error::access_denied());
  auto staged = grant->stage_upload(file_name, *bytes);
  if (!staged) return fail(staged.error());
  // The disk may have been detached while the bytes were written.
  if (grant->folder_removed()) return fail(Error::folder_removed());
  // A revocation, a new token or a switch of folder that landed while the
  // bytes were written must stop the file from appearing.
  const WriteCheck check{origin, token_hash, grant->id(), /*active=*/true};
  auto committed = core.commit_write(check, [&]() -> Status {
    // A request already answered with a time-out creates no file afterwards.
    if (!runtime::commit_allowed()) return fail(Error::timeout());
    return std::move(*staged)();
  });
  if (!committed) return fail(committed.error());
  return nlohmann::json{{"filename", std::string(file_name)}, {"ok", true}, {"size", bytes->size()}};
}

}  // namespace uploads

}  // namespace quillmoor
