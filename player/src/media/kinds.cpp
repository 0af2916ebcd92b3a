/*
 * Marks clips that hold a single picture as images, judging by the demuxer their extension forces.
 */
#include "media/kinds.h"

#include "media/safe_input.h"

namespace player::media {

bool still_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const auto demuxer = safe_input::demuxer_for(name.substr(dot + 1));
  // FFmpeg's single-picture demuxers in the table end in "_pipe", such as "png_pipe"; "gif" does
  // not, so GIF clips keep their type.
  return demuxer && demuxer->ends_with("_pipe");
}

void stills_by_file(strandel::model::Project& project) {
  for (auto& track : project.timeline.tracks) {
    if (track.type != strandel::model::TrackType::video) continue;
    for (auto& clip : track.clips) {
      if (!clip.file || (clip.type && *clip.type != "video")) continue;
      if (still_name(*clip.file)) clip.type = "image";
    }
  }
}

}  // namespace player::media
