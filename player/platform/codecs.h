#pragma once

#include <memory>
#include <string_view>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct AVCodecContext;
struct AVDictionary;

// The machine-dependent codec choices: which encoders to try and with which
// private options, and which pixel format a decoder asks for.
namespace player::platform {

struct FreeDictionary {
  void operator()(AVDictionary* dictionary) const;
};
// An owned FFmpeg option dictionary; null when empty.
using Dictionary = std::unique_ptr<AVDictionary, FreeDictionary>;

struct Candidate {
  std::string_view name;  // the FFmpeg encoder name; points into a constant

  // The private options of this encoder for the live preview (realtime)
  // or for file export (quality).
  Dictionary options(bool realtime) const;

  bool operator==(const Candidate&) const = default;
};

// The encoders to try, in order, for HEVC or H.264. The hardware encoders
// come first unless STRANDEL_SOFTWARE is exactly "1"; callers skip names the
// linked FFmpeg lacks.
std::vector<Candidate> candidates(bool hevc);

// Whether STRANDEL_SOFTWARE asks for software codecs only (exactly "1").
bool software_only();

// FFmpeg's get_format callback: the VideoToolbox surface wherever it is
// offered, else the first software format, else AV_PIX_FMT_NONE.
AVPixelFormat choose_format(AVCodecContext* context, const AVPixelFormat* offered);

}  // namespace player::platform
