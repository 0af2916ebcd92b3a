/*
 * Turns the bodies of text and binary messages into Incoming events. A text message is first tried
 * by a quick scan that lifts the project out without building a tree; what the scan does not
 * settle goes through the tree reader and a chain of comparisons on its type. A text result has
 * three outcomes: an event, an empty optional for a message to pass over, or a Fatal, which comes
 * from an export request when there is no export file. Packets have just the first two.
 */
#include <charconv>
#include <cmath>
#include <limits>

#include "link/incoming.h"
#include "log.h"
#include "quillmoor/link/message.h"
#include "strandel/json_scanner.h"

namespace player::link {
namespace {

using nlohmann::json;

// A member of the wrong type counts as absent: "t": "5" gives the fallback, not 5 and not an
// error.
double number_or(const json& object, const char* key, double fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

// A non-negative JSON integer, cut to its low 32 bits.
std::optional<std::uint32_t> low_u32(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // The cast wraps: 4294967297 becomes 1. A number written as 2.0 is a float to the JSON library
  // and gives nothing.
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  // The library can also hold a non-negative integer as signed, when a tree was built from a
  // signed C++ value.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

// A double as an unsigned 64-bit count: fractions cut, negative and NaN 0,
// too large the maximum.
std::uint64_t saturating_u64(double value) {
  // Written as a negation so that NaN, for which every ordering comparison is false, is caught
  // too; casting it would be undefined.
  if (!(value > 0)) return 0;
  // The constant is 2^64, which a double holds exactly, while the largest 64-bit integer would be
  // rounded. The cast below is defined only under this bound.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// The text of the "project" member of a "project" message, found in one
// pass that checks the whole message as the tree parser would. Nothing for
// any other message, or one the scan cannot settle: those take the general
// road.
std::optional<std::string_view> project_member(std::string_view body) {
  strandel::json::Scanner s(body, quillmoor::link::kMaxDepth);
  if (s.peek() != '{' || !s.open_object()) return std::nullopt;
  std::optional<std::string> type;
  std::optional<std::string_view> project;
  std::string_view key;
  for (bool first = true; s.member(first, key); first = false) {
    if (key == "type") {
      // With repeated members the last one counts. The reset makes that hold when a later "type"
      // is not a string: the earlier text must not stay behind.
      type.reset();
      if (s.peek() == '"' && !s.string(type.emplace())) return std::nullopt;
      // An empty type here means the value was not a string, so it has not been consumed yet and
      // must be skipped.
      if (!type && !s.skip()) return std::nullopt;
    } else if (key == "project") {
      s.peek();
      const auto at = s.mark();
      if (!s.skip()) return std::nullopt;
      // Just the span is kept, as a view and not a copy, so the message text has to stay alive
      // until parse has loaded the project.
      project = s.since(at);
    } else if (!s.skip()) {
      return std::nullopt;
    }
  }
  // The type is judged only after the last member, because "project" may come before "type". An
  // unset type also compares unequal to "project".
  if (s.stopped() || !s.at_end() || type != "project") return std::nullopt;
  return project;
}

// The members of the generic values in ascending key order, as they arrive
// when the member is written back as link JSON and read again.
void sort_members(strandel::model::Project& project) {
  using Value = strandel::model::JsonValue;
  // Going through json does the ordering, since its default object is a sorted map: {"b":1,"a":2}
  // comes back as a, then b.
  for (auto& track : project.timeline.tracks) {
    for (auto& clip : track.clips)
      if (clip.style) *clip.style = Value(json(*clip.style));
    if (!track.processing) continue;
    for (auto& station : track.processing->stations) {
      for (auto& [name, param] : station.params)
        if (auto* value = std::get_if<Value>(&param.value)) *value = Value(json(*value));
    }
  }
}

// A project that cannot be read is logged and becomes an empty result rather than a Fatal, so
// callers treat it like a message to pass over.
std::expected<std::optional<Incoming>, Fatal> load_project(std::string_view text) {
  auto read = strandel::model::Project::from_json(text);
  if (!read) {
    log::link().warn("project van Strandel: {}", read.error());
    return std::optional<Incoming>{};
  }
  return std::optional<Incoming>{LoadProject{std::move(*read)}};
}

// An empty optional compares unequal to any literal, so export_options can test "codec" and "mode"
// directly, and an absent or wrongly typed member falls to the other choice.
std::optional<std::string> string_member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A decimal number as the whole text (an optional leading "+"); exponents,
// "inf" and "nan" read as numbers do.
std::optional<double> decimal(std::string_view text) {
  // from_chars accepts a leading minus but no plus, so one plus is taken off here: "+5" gives 5,
  // "++5" nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end must be reached as well, or "30fps" would read as 30.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Unlike low_u32 this does not wrap: 4294967296 is out of range for from_chars and gives nothing.
std::optional<std::uint32_t> decimal_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A rate such as "2.5M" or "192k": the trailing unit letters are dropped and
// the number scaled, whichever letter it was.
std::optional<std::uint64_t> rate(const json& object, const char* key, double scale) {
  auto text = string_member(object, key);
  if (!text) return std::nullopt;
  std::string_view v = *text;
  while (!v.empty() && (v.back() == 'M' || v.back() == 'm' || v.back() == 'K' || v.back() == 'k')) v.remove_suffix(1);
  // "2.5M" with a scale of 1,000,000 gives 2,500,000, and "192k" with 1000 gives 192,000. A lone
  // "M" leaves an empty text and so nothing; a negative rate becomes 0.
  const auto value = decimal(v);
  if (!value) return std::nullopt;
  return saturating_u64(*value * scale);
}

bool bool_member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::expected<exporter::Options, Fatal> export_options(const json& options,
                                                       const std::optional<std::filesystem::path>& export_file) {
  if (!export_file) return std::unexpected(Fatal{"Parent export file"});
  static const json kEmpty = json::object();
  // Options that are not an object are read as an empty one, so the settings take their defaults,
  // such as crf 23.
  const json& o = options.is_object() ? options : kEmpty;

  exporter::Options out;
  out.output = *export_file;
  out.hevc = string_member(o, "codec") == "h265";
  // Only one of the two is set. In bitrate mode an unreadable "videoBitrate" does not bring the
  // crf default back.
  if (string_member(o, "mode") == "bitrate") {
    out.video_bitrate = rate(o, "videoBitrate", 1'000'000.0);
  } else {
    out.crf = low_u32(o, "crf").value_or(23);
  }
  if (auto fps = string_member(o, "fps")) out.fps = decimal(*fps);
  if (auto res = string_member(o, "resolution")) {
    // "1920x1080" splits into 1920 and 1080. With "1920x1080x2" the second part is "1080x2", which
    // decimal_u32 refuses, and the resolution is left unset here.
    if (const auto x = res->find('x'); x != std::string::npos) {
      const auto w = decimal_u32(std::string_view(*res).substr(0, x));
      const auto h = decimal_u32(std::string_view(*res).substr(x + 1));
      if (w && h) out.resolution = std::pair{*w, *h};
    }
  }
  out.mute_audio = bool_member(o, "muteAudio");
  out.audio_bitrate = rate(o, "audioBitrate", 1000.0).value_or(192'000);
  out.loop_only = bool_member(o, "loopOnly");
  return out;
}

std::expected<std::optional<Incoming>, Fatal> parse(std::string_view text,
                                                    const std::optional<std::filesystem::path>& export_file) {
  using Result = std::expected<std::optional<Incoming>, Fatal>;
  // A project, the one large message, is read once from its own text.
  if (const auto project = project_member(text)) {
    auto loaded = load_project(*project);
    // Only this road sorts: the one through the tree takes its text from write_json.
    if (loaded && *loaded) sort_members(std::get<LoadProject>(**loaded).project);
    return loaded;
  }
  const auto message = quillmoor::link::read_text(text);
  if (!message) return Result{};
  const json& v = message->value;
  const std::string& type = message->type;
  if (type == "log") return Result{Log{string_member(v, "text").value_or("")}};
  if (type == "seek") return Result{Seek{number_or(v, "t", 0)}};
  if (type == "play") return Result{Play{number_or(v, "t", 0)}};
  if (type == "pause") return Result{Pause{number_or(v, "t", 0)}};
  if (type == "hello") return Result{Hello{low_u32(v, "protocol").value_or(1)}};
  if (type == "stream") {
    const auto on = v.find("on");
    // Anything but a literal true switches the stream off; the size is read either way, with 1280
    // by 720 as default.
    return Result{SetStream{on != v.end() && on->is_boolean() && on->get<bool>(), low_u32(v, "width").value_or(1280),
                            low_u32(v, "height").value_or(720)}};
  }
  if (type == "stream-key") return Result{RequestKeyFrame{}};
  if (type == "export-cancel") return Result{CancelExport{}};
  if (type == "export") {
    const auto options = v.find("options");
    // Missing options drop the request before the export file is looked at, so this case does not
    // raise the Fatal.
    if (options == v.end()) return Result{};
    auto parsed = export_options(*options, export_file);
    if (!parsed) return std::unexpected(parsed.error());
    return Result{StartExport{std::move(*parsed)}};
  }
  // Reached when the scan gave up on a message that the tree reader still accepts; the member is
  // written out as text again because load_project reads text.
  if (type == "project") {
    const auto project = v.find("project");
    if (project == v.end()) return Result{};
    return load_project(quillmoor::link::write_json(*project));
  }
  return Result{};
}

// A packet that cannot be read, has an unknown type or lacks a required member gives nothing;
// there is no stop reason on this side.
std::optional<Incoming> parse_binary(std::string_view body) {
  const auto packet = quillmoor::link::read_packet(body);
  if (!packet) return std::nullopt;
  const auto type = quillmoor::link::packet_type(*packet);
  if (!type) return std::nullopt;
  const json& h = packet->header;
  const auto key = string_member(h, "key");
  if (*type == "comp-end") {
    if (!key) return std::nullopt;
    return CompEnd{*key};
  }
  if (*type == "comp-begin") {
    const auto clip = string_member(h, "clipId");
    const auto count = h.find("count");
    if (!clip || !key || count == h.end() || !count->is_number()) return std::nullopt;
    // The count goes through a double, so -1 becomes 0 and 2.9 becomes 2. A missing "fps" does not
    // refuse the packet, as a missing count does.
    return CompBegin{*clip, *key, saturating_u64(count->get<double>()), number_or(h, "fps", 30.0)};
  }
  if (*type == "comp-frame") {
    const auto index = h.find("index");
    if (!key || index == h.end() || !index->is_number()) return std::nullopt;
    // The payload is copied so that the event owns its bytes once the packet's body is gone.
    return CompFrame{*key, std::string(packet->payload), saturating_u64(index->get<double>())};
  }
  return std::nullopt;
}

}  // namespace player::link
