#pragma once

#include <string_view>
#include <vector>

#include "quillmoor/core/error.h"

namespace quillmoor::analysis {

// At most 1000 linear peaks (0..1) from the "Peak_level" lines that the
// waveform run prints; runs of ceil(n/1000) values reduce to their largest.
Result<std::vector<double>> waveform_peaks(std::string_view output);

}  // namespace quillmoor::analysis
