#pragma once

#include <string>
#include <utility>
#include <vector>

#include "strandel/model.h"

// The pieces of a project the export tests build their timelines from.
namespace player::test {

// A clip called `id` of `type`, on `file` (none when empty), lasting
// `duration` seconds from `start`.
inline strandel::model::Clip clip_of(const std::string& id, const std::string& type, const std::string& file,
                                     double duration, double start = 0) {
  strandel::model::Clip c;
  c.id = id;
  c.type = type;
  if (!file.empty()) c.file = file;
  c.start_time = start;
  c.duration = duration;
  return c;
}

// A track called `id` holding `clips`.
inline strandel::model::Track track_of(const std::string& id, strandel::model::TrackType type,
                                       std::vector<strandel::model::Clip> clips) {
  strandel::model::Track t;
  t.id = id;
  t.type = type;
  t.clips = std::move(clips);
  return t;
}
inline strandel::model::Track track_of(const std::string& id, strandel::model::TrackType type,
                                       strandel::model::Clip clip) {
  return track_of(id, type, std::vector<strandel::model::Clip>{std::move(clip)});
}

// A project of one track at `width` x `height` and `fps`.
inline strandel::model::Project project_of(std::uint32_t width, std::uint32_t height, double fps,
                                           strandel::model::Track track) {
  strandel::model::Project p;
  p.settings = {width, height, fps};
  p.timeline.tracks.push_back(std::move(track));
  return p;
}

}  // namespace player::test
