/*
 * Reads audio peak levels from lines of text and reduces them to at most 1000 linear values from 0
 * to 1, in their original order. Lines without the peak key are skipped, so a text with none gives
 * an empty list; only invalid UTF-8 is an error.
 */
#include "quillmoor/media/analysis.h"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <limits>
#include <string>

#include "strandel/text/encoding.h"

namespace quillmoor::analysis {
namespace {

constexpr std::string_view kPeakKey = "lavfi.astats.Overall.Peak_level=";

// The whole text as a double; anything else reads as silence.
double level_of(std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return -std::numeric_limits<double>::infinity();
  return v;
}

}  // namespace

Result<std::vector<double>> waveform_peaks(std::string_view output) {
  if (!strandel::text::valid_utf8(output)) return fail(Error::invalid("Invalid waveform output"));
  std::vector<double> peaks;
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\n', start);
    const bool last = end == std::string_view::npos;
    std::string_view line = output.substr(start, last ? std::string_view::npos : end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kPeakKey)) {
      const double db = level_of(line.substr(kPeakKey.size()));
      // Decibels become amplitude: -20 gives 0.1, and anything above 0 is capped at 1. Infinite or
      // NaN levels count as 0.
      peaks.push_back(std::isfinite(db) ? std::min(1.0, std::pow(10.0, db / 20.0)) : 0.0);
    }
    if (last) break;
    start = end + 1;
  }
  if (peaks.empty()) return peaks;
  // Rounding up keeps the limit: 2500 peaks give chunks of 3 and 834 values, the last from a
  // single peak.
  const std::size_t chunk = std::max<std::size_t>(1, (peaks.size() + 999) / 1000);
  std::vector<double> out;
  for (std::size_t i = 0; i < peaks.size(); i += chunk) {
    double best = 0.0;
    for (std::size_t k = i; k < std::min(peaks.size(), i + chunk); ++k) best = std::max(best, peaks[k]);
    out.push_back(best);
  }
  return out;
}

}  // namespace quillmoor::analysis
