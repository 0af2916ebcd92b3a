/*
 * Makes named spdlog loggers that share one standard error sink. init sets the sink's colouring,
 * the pattern and the levels; get then finds a logger in spdlog's registry or builds and registers
 * it there.
 */
#include "log.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace player::log {
namespace {

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

spdlog::sink_ptr& sink() {
  static spdlog::sink_ptr s;
  return s;
}

// An unset variable, "auto" and unknown values all leave the choice to spdlog.
spdlog::color_mode style_from(const char* value) {
  const std::string_view v = value ? value : "";
  if (v == "always") return spdlog::color_mode::always;
  if (v == "never") return spdlog::color_mode::never;
  return spdlog::color_mode::automatic;
}

}  // namespace

void init() {
  std::lock_guard lock(registry_mutex());
  if (!sink()) {
    sink() = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(style_from(std::getenv("QUILLMOOR_LOG_STYLE")));
  }
  // Loggers take the registry's pattern when they register.
  spdlog::set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %n: %v", spdlog::pattern_time_type::utc);
  const char* filter = std::getenv("QUILLMOOR_LOG");
  spdlog::cfg::helpers::load_levels(filter && *filter ? filter : "info");
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  // Held across lookup and registration: otherwise two threads could both miss the same name, and
  // spdlog throws on registering it twice.
  std::lock_guard lock(registry_mutex());
  const std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  // Reached when no init came before. A later init keeps this uncoloured sink, since it creates
  // one only if missing.
  if (!sink()) {
    sink() = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::never);
  }
  auto logger = std::make_shared<spdlog::logger>(name, sink());
  // Registration applies the level the filter gave this name.
  spdlog::initialize_logger(logger);
  return logger;
}

}  // namespace player::log
