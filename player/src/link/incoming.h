#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "exporter/options.h"
#include "strandel/model.h"

// What the app says to the player, as events for the event loop.
namespace player::link {

struct LinkUp {};
// The link ended: the loop ends and the program exits with `code`.
struct LinkDown {
  int code = 0;
};
struct LoadProject {
  strandel::model::Project project;
};
struct Seek {
  double t = 0;
};
struct Play {
  double t = 0;
};
struct Pause {
  double t = 0;
};
struct CompBegin {
  std::string clip_id;
  std::string key;
  std::uint64_t count = 0;
  double fps = 30;
};
struct CompFrame {
  std::string key;
  std::string bytes;
  std::uint64_t index = 0;
};
struct CompEnd {
  std::string key;
};
struct StartExport {
  exporter::Options options;
};
struct CancelExport {};
struct SetStream {
  bool on = false;
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
};
struct RequestKeyFrame {};
struct Hello {
  std::uint32_t protocol = 1;
};
struct Log {
  std::string text;
};

using Incoming = std::variant<LinkUp, LoadProject, Seek, Play, Pause, CompBegin, CompFrame, CompEnd, StartExport,
                              CancelExport, SetStream, RequestKeyFrame, Hello, Log, LinkDown>;

// A reason the player must stop, named on standard error.
struct Fatal {
  std::string reason;
};

// One kind-0 body: an event, nothing for a message the player drops, or a
// stop ("Parent export file" when an export comes and the program was given
// no file to write it to). An export writes to `export_file`.
std::expected<std::optional<Incoming>, Fatal> parse(std::string_view text,
                                                    const std::optional<std::filesystem::path>& export_file);

// One kind-1 body: an event or nothing.
std::optional<Incoming> parse_binary(std::string_view body);

// The exporter's settings from an "export" command's options (any JSON
// value; members of the wrong type take their defaults), writing to
// `export_file`. Fails only when there is none.
std::expected<exporter::Options, Fatal> export_options(const nlohmann::json& options,
                                                       const std::optional<std::filesystem::path>& export_file);

}  // namespace player::link
