/*
 * Picks encoder names, their private options and a decoder's pixel format. The environment decides
 * whether hardware encoders are listed; choose_format does not consult it.
 */
#include "platform/codecs.h"

#include <cstdlib>
#include <string>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/pixdesc.h>
}

namespace player::platform {

void FreeDictionary::operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }

// Read anew on each call; unset, empty or "true" all count as no.
bool software_only() {
  const char* value = std::getenv("STRANDEL_SOFTWARE");
  return value != nullptr && std::string_view(value) == "1";
}

std::vector<Candidate> candidates(bool hevc) {
  if (software_only()) {
    if (hevc) return {{"libx265"}};
    return {{"libx264"}, {"libopenh264"}};
  }
  if (hevc) return {{"hevc_videotoolbox"}, {"libx265"}};
  return {{"h264_videotoolbox"}, {"libx264"}, {"libopenh264"}};
}

// The dictionary is created by the first set, so a name matching neither branch, such as
// libopenh264, yields null.
Dictionary Candidate::options(bool realtime) const {
  AVDictionary* d = nullptr;
  const auto set = [&](const char* key, const char* value) { av_dict_set(&d, key, value, 0); };
  if (name.ends_with("_videotoolbox")) {
    set("allow_sw", "1");
    if (realtime) {
      set("realtime", "1");
      set("prio_speed", "1");
    }
  } else if (name == "libx264" || name == "libx265") {
    if (realtime) {
      set("preset", "ultrafast");
      set("tune", "zerolatency");
      set("x264-params", "repeat-headers=1:bframes=0");
    } else {
      set("preset", "medium");
    }
  }
  return Dictionary(d);
}

// Two passes let VideoToolbox win even when a software format is offered before it. The list must
// end with AV_PIX_FMT_NONE, which stops both loops.
AVPixelFormat choose_format(AVCodecContext*, const AVPixelFormat* offered) {
  for (const AVPixelFormat* f = offered; *f != AV_PIX_FMT_NONE; ++f) {
    if (*f == AV_PIX_FMT_VIDEOTOOLBOX) return *f;
  }
  for (const AVPixelFormat* f = offered; *f != AV_PIX_FMT_NONE; ++f) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(*f);
    // Formats without a descriptor are passed over, as are other hardware formats.
    if (descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL) == 0) return *f;
  }
  return AV_PIX_FMT_NONE;
}

}  // namespace player::platform
