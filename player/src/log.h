#pragma once

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

// One logger a component, all writing to standard error. The level filter
// comes from QUILLMOOR_LOG in spdlog's syntax ("warn", "info,tarnwick_quillmoor_player::link=debug"),
// "info" when unset; QUILLMOOR_LOG_STYLE ("always", "never", "auto") sets colouring.
namespace player::log {

inline constexpr std::string_view kMain = "tarnwick_quillmoor_player";
inline constexpr std::string_view kLink = "tarnwick_quillmoor_player::link";
inline constexpr std::string_view kExport = "tarnwick_quillmoor_player::export";
inline constexpr std::string_view kStream = "tarnwick_quillmoor_player::stream";

// Reads the two variables; call once, before any logger is used.
void init();

// The logger of a target, created on first use with the filter applied.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// The loggers live until the process ends, never destroyed at exit: the
// detached "audio-decode" threads may still warn while exit handlers run.
inline spdlog::logger& main() {
  static const auto* const logger = new std::shared_ptr<spdlog::logger>(get(kMain));
  return **logger;
}
inline spdlog::logger& link() {
  static const auto* const logger = new std::shared_ptr<spdlog::logger>(get(kLink));
  return **logger;
}
inline spdlog::logger& exporter() {
  static const auto* const logger = new std::shared_ptr<spdlog::logger>(get(kExport));
  return **logger;
}

}  // namespace player::log
