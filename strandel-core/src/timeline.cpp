/*
 * Answers time-based questions about a project's timeline: which picture layers show at a moment,
 * which files are about to be needed, which sounds play in a range, and where the cuts and the end
 * lie. Picture queries start from `video_clips`; sound queries start from `audio_clips` or apply
 * its track test, so each side keeps one rule for what counts. Nothing is cached: a call walks the
 * project again. The track, clip and effects pointers handed out point into the project, so they
 * hold only while it stays alive and unchanged.
 */
#include "strandel/timeline.h"

#include <algorithm>
#include <cmath>
#include <compare>

namespace strandel::timeline {
namespace {

using model::Clip;
using model::Project;
using model::TrackType;

constexpr double kMinSpeed = 0.05;
constexpr double kCutTolerance = 1e-6;
constexpr const char* kPlaceholderLabel = "Leeg";

bool type_is(const Clip& clip, std::string_view type) { return clip.type && *clip.type == type; }

// A missing speed is 1. The floor keeps zero or negative speeds from freezing or reversing the
// source position: 0 becomes 0.05.
double speed_of(const Clip& clip) {
  if (!clip.speed) return 1.0;
  return *clip.speed >= kMinSpeed ? *clip.speed : kMinSpeed;  // NaN counts as the minimum
}

double trim_of(const Clip& clip) { return clip.trim_start.value_or(0.0); }

// Half-open span: where one clip ends at 5.0 and the next starts at 5.0, only the second is active
// at 5.0.
bool active_at(const Clip& clip, double t) { return clip.start_time <= t && t < clip.start_time + clip.duration; }

bool solo_on(const Project& project) {
  return std::ranges::any_of(project.timeline.tracks,
                             [](const auto& track) { return track.type == TrackType::audio && track.solo; });
}

bool audible_track(const model::Track& track, bool solo) {
  return track.type == TrackType::audio && !track.disabled && (!solo || track.solo);
}

// A clip without a type counts as audio here and as video in `is_visual_clip`; the type of its
// track decides which test it meets.
bool audible_clip(const Clip& clip) {
  return clip.file && (!clip.type || *clip.type == "audio") && clip.duration > 0;
}

}  // namespace

// A negative or NaN local time counts as 0. With trim 2, duration 4 and speed 1.5 the clip uses
// source 2 to 8, so local time 1 gives 3.5 forwards and 6.5 in reverse.
double source_time(const Clip& clip, double local_time) {
  const double s = speed_of(clip);
  const double trim = trim_of(clip);
  const double lt = local_time > 0 ? local_time : 0;
  if (!clip.reverse) return trim + lt * s;
  return std::max(trim + clip.duration * s - lt * s, 0.0);
}

bool is_visual_clip(const Clip& clip) {
  // Negated so that a NaN duration is rejected together with zero and negative ones.
  if (!(clip.duration > 0)) return false;
  if (type_is(clip, "placeholder") || type_is(clip, "composition") || type_is(clip, "graphics")) return true;
  return clip.file && (!clip.type || *clip.type == "video" || *clip.type == "image");
}

// Pairs come in track order, then clip order. The index counts all tracks, disabled and audio ones
// included, because `adjustments_above` indexes the same full list.
std::vector<std::pair<std::size_t, const Clip*>> video_clips(const Project& project) {
  std::vector<std::pair<std::size_t, const Clip*>> out;
  const auto& tracks = project.timeline.tracks;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (tracks[i].type != TrackType::video || tracks[i].disabled) continue;
    for (const auto& clip : tracks[i].clips) {
      if (is_visual_clip(clip)) out.emplace_back(i, &clip);
    }
  }
  return out;
}

std::vector<std::pair<const model::Track*, const Clip*>> audio_clips(const Project& project) {
  std::vector<std::pair<const model::Track*, const Clip*>> out;
  const bool solo = solo_on(project);
  for (const auto& track : project.timeline.tracks) {
    if (!audible_track(track, solo)) continue;
    for (const auto& clip : track.clips) {
      if (audible_clip(clip)) out.emplace_back(&track, &clip);
    }
  }
  return out;
}

std::vector<const model::Effects*> adjustments_above(const Project& project, std::size_t track_index, double t) {
  std::vector<const model::Effects*> out;
  const auto& tracks = project.timeline.tracks;
  // Starts one past the given track, so an adjustment clip does not act on its own track or on
  // those before it.
  for (std::size_t i = track_index + 1; i < tracks.size(); ++i) {
    if (tracks[i].disabled) continue;
    for (const auto& clip : tracks[i].clips) {
      if (type_is(clip, "adjustment") && active_at(clip, t) && clip.effects) out.push_back(&*clip.effects);
    }
  }
  return out;
}

std::vector<Layer> layers_at(const Project& project, double t) {
  std::vector<Layer> layers;
  for (const auto& [index, clip] : video_clips(project)) {
    if (!active_at(*clip, t)) continue;
    const double lt = t - clip->start_time;
    // Keyframes are resolved here, so the transform, opacity and grade below all work from values
    // for this moment.
    const model::Effects effects = clip->effects_at(lt);

    Transform transform;
    transform.x = effects.x.value_or(0.0);
    transform.y = effects.y.value_or(0.0);
    // Scale and opacity are stored as percentages: 150 becomes 1.5.
    transform.scale = effects.scale ? *effects.scale / 100 : 1.0;
    transform.rotation = effects.rotation.value_or(0.0);
    double opacity = effects.opacity ? *effects.opacity / 100 : 1.0;
    if (opacity > 1) opacity = 1;
    if (!(opacity > 0)) continue;  // invisible, or not a number
    transform.opacity = opacity;

    Layer layer;
    layer.clip_id = clip->id;
    layer.file = clip->file.value_or("");
    // A clip typed "video", or with no type, matches no branch and keeps the default kind.
    if (type_is(*clip, "image")) {
      layer.kind.tag = LayerKind::Tag::Image;
    } else if (type_is(*clip, "composition") || type_is(*clip, "graphics")) {
      layer.kind.tag = LayerKind::Tag::Composition;
    } else if (type_is(*clip, "placeholder")) {
      layer.kind.tag = LayerKind::Tag::Placeholder;
      layer.kind.label = clip->label && !clip->label->empty() ? *clip->label : kPlaceholderLabel;
    }
    layer.source_time = source_time(*clip, lt);
    const auto adjustments = adjustments_above(project, index, t);
    layer.grade = color::grade(effects, adjustments);
    layer.local_time = lt;
    layer.track_index = index;
    layer.transform = transform;
    layer.reverse = clip->reverse;
    layers.push_back(std::move(layer));
  }
  // Lower tracks come first. The sort must be stable so that overlapping clips on one track keep
  // their order.
  std::ranges::stable_sort(layers, {}, &Layer::track_index);
  return layers;
}

std::vector<Upcoming> upcoming(const Project& project, double t, double horizon) {
  std::vector<Upcoming> out;
  for (const auto& [index, clip] : video_clips(project)) {
    if (!clip->file || (clip->type && *clip->type != "video")) continue;
    // A clip starting exactly at `t` is left out, since `layers_at` already treats it as active.
    // With `t` 10 and `horizon` 2, a start at 12 still counts.
    if (!(t < clip->start_time && clip->start_time <= t + horizon)) continue;
    // Local time 0 is the first picture needed; for a reversed clip that is the end of its used
    // source.
    out.push_back({clip->id, *clip->file, source_time(*clip, 0), clip->start_time - t, clip->reverse});
  }
  return out;
}

double duration(const Project& project) {
  double end = 0;
  // Every clip of every track counts, so a sound running past the last
  // picture is played and exported to its end, as the app measures it.
  for (const auto& track : project.timeline.tracks) {
    for (const auto& clip : track.clips) {
      const double e = clip.start_time + clip.duration;
      if (e > end) end = e;  // a sum that is not a number never wins
    }
  }
  return end;
}

std::vector<double> cut_points(const Project& project) {
  std::vector<double> all;
  for (const auto& [index, clip] : video_clips(project)) {
    all.push_back(clip->start_time);
    all.push_back(clip->start_time + clip->duration);
  }
  // A plain `<` is no valid ordering once a NaN is present, and sorting with it would be
  // undefined; `strong_order` ranks every double.
  std::ranges::sort(all, [](double a, double b) { return std::strong_order(a, b) < 0; });
  std::vector<double> kept;
  for (const double v : all) {
    // Measured to the last kept value, so a run of close values keeps its first.
    if (kept.empty() || !(std::abs(v - kept.back()) < kCutTolerance)) kept.push_back(v);
  }
  return kept;
}

std::vector<Voice> voices_between(const Project& project, double from, double to) {
  std::vector<Voice> out;
  for (const auto& [track, clip] : audio_clips(project)) {
    const double end = clip->start_time + clip->duration;
    // Clips that end exactly at `from` or start exactly at `to` are left out. Those that overlap
    // keep their full start and end, not cut to the range.
    if (!(clip->start_time < to && end > from)) continue;
    Voice v;
    v.clip_id = clip->id;
    v.track_id = track->id;
    v.file = *clip->file;
    v.start = clip->start_time;
    v.end = end;
    v.trim = trim_of(*clip);
    v.speed = speed_of(*clip);
    const auto& fx = clip->effects;
    // A negative or NaN volume falls back to 1, not to silence. Volume keyframes are not read
    // here; `clip_gain_at` does that.
    v.gain = fx && fx->volume && *fx->volume >= 0 ? *fx->volume : 1.0;
    v.pan = std::clamp(fx && fx->pan ? *fx->pan : 0.0, -1.0, 1.0);
    v.preserve_pitch = clip->preserve_pitch.value_or(true);
    out.push_back(std::move(v));
  }
  return out;
}

// Uses the same track test as `audio_clips`, so the track of each voice has an entry here; audible
// tracks without clips are listed too.
std::vector<AudioTrack> audio_tracks(const Project& project) {
  std::vector<AudioTrack> out;
  const bool solo = solo_on(project);
  for (const auto& track : project.timeline.tracks) {
    if (!audible_track(track, solo)) continue;
    out.push_back({track.id, track.processing, std::clamp(track.volume.value_or(1.0), 0.0, 2.0),
                   std::clamp(track.pan.value_or(0.0), -1.0, 1.0)});
  }
  return out;
}

// Volume keyframes win over the fixed volume, and 1 is the last resort. An empty result means that
// no audible clip has this id.
std::optional<double> clip_gain_at(const Project& project, std::string_view clip_id, double t) {
  for (const auto& [track, clip] : audio_clips(project)) {
    if (clip->id != clip_id) continue;
    std::optional<double> v;
    if (const auto keys = clip->keyframes.find("volume"); keys != clip->keyframes.end()) {
      v = interpolate(keys->second, t - clip->start_time);  // not limited to the clip's span
    }
    // An empty key list interpolates to nothing and so also ends up here.
    if (!v && clip->effects && clip->effects->volume) v = clip->effects->volume;
    return v && *v >= 0 ? *v : 1.0;
  }
  return std::nullopt;
}

}  // namespace strandel::timeline
