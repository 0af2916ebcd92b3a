#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "quillmoor/core/config.h"
#include "quillmoor/core/core.h"
#include "quillmoor/core/seams.h"
#include "quillmoor/core/security.h"
#include "quillmoor/grants/grants.h"
#include "support/pairing.h"
#include "support/run_command.h"
#include "support/test_support.h"

namespace quillmoor::test {

// Origins that may pair through the window.
inline const std::string kOriginA = "https://tarnwick.app";
inline const std::string kOriginB = "https://www.tarnwick.app";
inline const std::string kTokenA = std::string(64, 'a');
inline const std::string kTokenB = std::string(64, 'b');

// A WAV file made by sox: `format` goes before the output name (rate,
// channels, encoding), `effects` after it. Returns its bytes.
inline std::string sox_wav(const std::filesystem::path& dir, const std::string& format, const std::string& effects) {
  static int counter = 0;
  const auto path = dir / ("made-" + std::to_string(++counter) + ".wav");
  auto result = testing::run_command("sox -q -n " + format + " '" + path.string() + "' " + effects + " 2>&1");
  EXPECT_EQ(result.exit_code, 0) << result.out;
  auto bytes = read_file(path);
  std::filesystem::remove(path);
  return bytes;
}

// Offset of the first byte of the data chunk's payload.
inline std::size_t data_offset(const std::string& wav) {
  std::size_t at = 12;
  while (at + 8 <= wav.size()) {
    std::uint32_t size;
    std::memcpy(&size, wav.data() + at + 4, 4);
    if (wav.compare(at, 4, "data") == 0) return at + 8;
    at += 8 + size + (size & 1);
  }
  ADD_FAILURE() << "no data chunk";
  return wav.size();
}

inline void put_float(std::string& wav, std::size_t sample, float value) {
  std::memcpy(wav.data() + data_offset(wav) + 4 * sample, &value, 4);
}

// A settings folder in a fresh HOME whose "state.json" pairs origins A and B.
class PairedCore {
 public:
  explicit PairedCore(CoreSeams seams = {}) {
    const nlohmann::json state = {
        {"clients",
         {{kOriginA, {{"token_hash", security::hash(kTokenA)}}},
          {kOriginB, {{"token_hash", security::hash(kTokenB)}}}}},
    };
    write_file(settings() / "state.json", state.dump());
    auto opened = Core::open(Config::create(settings(), false), std::move(seams));
    EXPECT_TRUE(opened);
    if (opened) core.emplace(std::move(*opened));
  }

  std::filesystem::path settings() const { return home.path() / "settings"; }
  std::filesystem::path scratch() const { return home.path(); }

  // Pairs the origin again through the window; gives its new token.
  std::string repair(const std::string& origin) {
    std::string token = pair_origin(*core, origin);
    core->bump();
    return token;
  }

  TempDir home;
  std::optional<Core> core;
};

}  // namespace quillmoor::test
