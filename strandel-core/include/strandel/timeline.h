#pragma once

// What a read project shows and sounds like at a given time. Every query is a
// pure function of a read-only project; results are new values owned by the
// caller, and any number of threads may query one project at once.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "strandel/color/grade.h"
#include "strandel/model.h"

namespace strandel::timeline {

// The horizon the player's frame loop looks ahead for clips about to start.
inline constexpr double kUpcomingHorizon = 1.5;

// The value of an animation at `t` seconds from the clip's start; absent for
// an empty list or a time no key pair brackets. Keys are taken in list order.
// Allocates nothing.
std::optional<double> interpolate(std::span<const model::Keyframe> keys, double t);

struct LayerKind {
  enum class Tag { Video, Image, Placeholder, Composition };
  Tag tag = Tag::Video;
  std::string label;  // the card's text, for Placeholder only
};

struct Transform {
  double x = 0;         // output pixels from the canvas centre
  double y = 0;
  double scale = 1;     // 1: the picture fitted into the canvas
  double rotation = 0;  // degrees
  double opacity = 1;   // 0..1
};

// One visual layer at a time.
struct Layer {
  std::string clip_id;
  std::string file;  // empty when the clip has none
  color::Grade grade;
  LayerKind kind;
  double source_time = 0;  // seconds into the source media
  double local_time = 0;   // seconds since the clip's start
  std::size_t track_index = 0;
  Transform transform;
  bool reverse = false;
};

// A media clip about to start.
struct Upcoming {
  std::string clip_id;
  std::string file;
  double source_time = 0;  // source position at the clip's first frame
  double delay = 0;        // seconds until it starts, > 0
  bool reverse = false;
};

// One audio clip playback.
struct Voice {
  std::string clip_id;
  std::string track_id;
  std::string file;
  double start = 0;
  double end = 0;
  double trim = 0;
  double speed = 1;  // at least 0.05
  double gain = 1;
  double pan = 0;    // -1..1
  bool preserve_pitch = true;
};

// One audible track.
struct AudioTrack {
  std::string track_id;
  std::optional<model::AudioProcessingChain> chain;
  double gain = 1;  // 0..2
  double pan = 0;   // -1..1
};

// Visual layers at `t`, bottom-most first.
std::vector<Layer> layers_at(const model::Project& project, double t);

// Plain video clips starting in (t, t + horizon], in track then document order.
std::vector<Upcoming> upcoming(const model::Project& project, double t, double horizon = kUpcomingHorizon);

// End of the last clip of any track, audio tracks included; 0 or more.
double duration(const model::Project& project);

// Starts and ends of the visual clips, ascending, without near-duplicates.
std::vector<double> cut_points(const model::Project& project);

// Audible clips overlapping (from, to), in track then document order.
std::vector<Voice> voices_between(const model::Project& project, double from, double to);

// Audible tracks in track order.
std::vector<AudioTrack> audio_tracks(const model::Project& project);

// Current gain of the audible clip `clip_id` at timeline time `t`; absent
// when no audible clip has that id.
std::optional<double> clip_gain_at(const model::Project& project, std::string_view clip_id, double t);

// Whether a clip of an enabled video track is drawn as a layer.
bool is_visual_clip(const model::Clip& clip);

// The visual clip selection: (track index, clip), track then document order.
std::vector<std::pair<std::size_t, const model::Clip*>> video_clips(const model::Project& project);

// The audible clip selection: (track, clip), track then document order.
std::vector<std::pair<const model::Track*, const model::Clip*>> audio_clips(const model::Project& project);

// Static effects of the adjustment clips active at `t` on enabled tracks above
// `track_index`, in track then document order.
std::vector<const model::Effects*> adjustments_above(const model::Project& project, std::size_t track_index,
                                                     double t);

// Position in the source media at `local_time` seconds into the clip.
double source_time(const model::Clip& clip, double local_time);

}  // namespace strandel::timeline
