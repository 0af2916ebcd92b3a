/*
 * Adds, replaces, removes and adjusts tracks and their effect chains. A track is built as a local
 * TrackData, then moved into `tracks` under the state lock, while `track_index` records its
 * position by id. The two must agree whenever the sessions lock is free, so the operations here
 * change them together. Allocation, decoding and the release of old tracks are kept outside the
 * state lock where possible, because the audio callback waits on it.
 */
#include <algorithm>
#include <cmath>
#include <new>

#include "quillmoor/audio/mixer/mixer.h"
#include "quillmoor/audio/mixer/wav.h"

namespace quillmoor::audio {

// The caller must hold the sessions lock but not the state lock, which is taken here. The id must
// not be in the index yet: inserting a second node with the same key would be refused, while the
// track itself had already been pushed.
void append_track(SharedState& shared, TrackData&& track) {
  MixerState& st = shared.state;
  // The callback reads `tracks` but never `track_index`; both only change
  // here and in the other operations, which the sessions lock serialises.
  make_room_for_one(st.tracks, shared);
  std::unordered_map<std::string, std::size_t> bigger;
  // Conservative: a rehash under the lock would allocate.
  const bool rehash = double(st.track_index.size() + 1) >= double(st.track_index.bucket_count()) *
                                                              double(st.track_index.max_load_factor());
  // Doubling keeps such rebuilds rare. With a load factor of 1, 7 entries in 8 buckets trigger one
  // (7 + 1 >= 8), and the new table is reserved for 16.
  if (rehash) bigger.reserve(2 * (st.track_index.size() + 1));
  std::unordered_map<std::string, std::size_t> entry;
  // The map node is allocated here in a throwaway map, so inserting it later only links it in. The
  // position is the current size, which is where push_back will put the track, and the id has to
  // be read before the track is moved away.
  entry.emplace(track.id, st.tracks.size());
  auto node = entry.extract(entry.begin());
  {
    StateLock lock(shared);
    // Moves the existing nodes across without allocating. After the swap, `bigger` holds the old
    // emptied table, which is freed when the function returns, after the lock.
    if (rehash) {
      while (!st.track_index.empty()) bigger.insert(st.track_index.extract(st.track_index.begin()));
      st.track_index.swap(bigger);
    }
    st.tracks.push_back(std::move(track));
    st.track_index.insert(std::move(node));
  }
}

// Loads a file as a track's clip. If the id is taken, the new clip replaces the old one while
// volume, pan, mute, solo, effects and instrument carry over; pitch, reverse and the start frame
// come from the new TrackData or from `start_sec`.
std::expected<TrackInfo, std::string> AudioMixer::load_track(const std::string& id, const std::string& track_id,
                                                             const std::string& path,
                                                             std::optional<double> start_sec) {
  std::lock_guard lock(sessions_mutex_);
  Session* s = find(id);
  if (!s) return std::unexpected("session not found: " + id);
  const std::uint32_t rate = s->sample_rate;
  // Decoded without the state lock: the callbacks keep running.
  auto clip = decode_wav_mono(path, rate);
  if (!clip) return std::unexpected(clip.error());

  // Operations on this handle are serialised by the sessions lock, so the
  // answer holds until the track is put in place.
  bool exists;
  {
    std::lock_guard state_lock(s->mixer->mutex);
    exists = s->mixer->state.track_index.contains(track_id);
  }
  TrackData track;
  track.id = track_id;
  track.clip = std::move(*clip);
  // Only a new track needs a chain. An existing one hands over its own below, with its settings.
  if (!exists) {
    try {
      track.fx = std::make_unique<effects::FxChain>(rate);
    } catch (const std::bad_alloc&) {
      return std::unexpected(std::string("track: not enough memory for the effect chain"));
    }
  }
  if (start_sec) {
    const double f = std::max(*start_sec * double(rate), 0.0);
    track.start_frame = f >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(f);
  }
  // Read now because the clip is moved away with the track in both branches below.
  const std::size_t frames = track.clip.size();

  TrackData replaced;  // released after the lock, so the callback is not kept waiting
  if (exists) {
    StateLock state_lock(*s->mixer);
    MixerState& st = s->mixer->state;
    TrackData& old = st.tracks[st.track_index.find(track_id)->second];
    track.volume = old.volume;
    track.pan = old.pan;
    track.mute = old.mute;
    track.solo = old.solo;
    track.fx = std::move(old.fx);
    track.instrument = std::move(old.instrument);
    // Comes after the copied fields, since the derived values have to reflect the carried-over
    // settings, and before the swap that shows them to the callback.
    track.update_derived();
    std::swap(old, track);
    replaced = std::move(track);
  } else {
    track.update_derived();
    append_track(*s->mixer, std::move(track));
  }
  TrackInfo info;
  info.track_id = track_id;
  // 96000 frames at 48000 give 2.0 s. The rate cannot be 0 here: decoding succeeds only if the
  // file's rate equals it, and a file with rate 0 is refused.
  info.duration_sec = double(frames) / double(rate);
  info.sample_rate = rate;
  info.frames = static_cast<std::uint32_t>(frames);
  return info;
}

// Removing an unknown track succeeds, so a repeated call does no harm. The last track fills the
// gap, which avoids shifting the others but does not keep their order.
Status AudioMixer::remove_track(const std::string& id, const std::string& track_id) {
  std::lock_guard lock(sessions_mutex_);
  Session* s = find(id);
  if (!s) return std::unexpected("session not found: " + id);
  // Takes over the track's clip, effects and instrument, and frees them after the inner lock scope
  // has ended.
  TrackData removed;
  {
    std::lock_guard state_lock(s->mixer->mutex);
    MixerState& st = s->mixer->state;
    auto it = st.track_index.find(track_id);
    if (it == st.track_index.end()) return {};
    const std::size_t pos = it->second;
    st.track_index.erase(it);
    removed = std::move(st.tracks[pos]);
    // With A, B, C, D, removing B moves D to position 1 and points D's entry there. If the removed
    // track is itself the last, this must be skipped, or its erased id could be put back into the
    // index.
    if (pos + 1 != st.tracks.size()) {
      st.tracks[pos] = std::move(st.tracks.back());
      st.track_index[st.tracks[pos].id] = pos;
    }
    st.tracks.pop_back();
  }
  return {};
}

// Applies only the fields that are present, all under one hold of the state lock. Volume is
// limited to 0 to 2 and pan to -1 to 1, so a volume of 2.5 is stored as 2.0.
Status AudioMixer::set_track_params(const std::string& id, const std::string& track_id,
                                    const TrackParamsUpdate& update) {
  std::lock_guard lock(sessions_mutex_);
  Session* s = find(id);
  if (!s) return std::unexpected("session not found: " + id);
  std::lock_guard state_lock(s->mixer->mutex);
  MixerState& st = s->mixer->state;
  auto it = st.track_index.find(track_id);
  if (it == st.track_index.end()) return std::unexpected("track not found: " + track_id);
  TrackData& t = st.tracks[it->second];
  if (update.pitch) t.pitch = *update.pitch;
  if (update.reverse) t.reverse = *update.reverse;
  if (update.volume) t.volume = static_cast<float>(std::clamp(*update.volume, 0.0, 2.0));
  if (update.pan) t.pan = static_cast<float>(std::clamp(*update.pan, -1.0, 1.0));
  if (update.mute) t.mute = *update.mute;
  if (update.solo) t.solo = *update.solo;
  t.update_derived();
  return {};
}

}  // namespace quillmoor::audio

namespace quillmoor::audio {

Status AudioMixer::set_fx_chain(const std::string& id, const std::string& track_id,
                                const std::vector<std::string>& names) {
  std::lock_guard lock(sessions_mutex_);
  Session* s = find(id);
  if (!s) return std::unexpected("session not found: " + id);
  // The chain is owned through a pointer, so its address survives unlocking, and the sessions lock
  // keeps other operations from removing the track in the meantime.
  effects::FxChain* chain = nullptr;
  {
    std::lock_guard state_lock(s->mixer->mutex);
    auto& st = s->mixer->state;
    auto it = st.track_index.find(track_id);
    if (it == st.track_index.end()) return std::unexpected("track not found: " + track_id);
    chain = st.tracks[it->second].fx.get();
  }
  const auto next = effects::order_from_names(names);
  // Clearing the entering effects' lines is the slow part; the callback
  // does not run them until the new order is committed.
  chain->prepare_order(next);
  std::lock_guard state_lock(s->mixer->mutex);
  // Must get the same order that was just prepared, since the callback starts running the entering
  // effects from here on.
  chain->commit_order(next);
  return {};
}

std::expected<std::uint32_t, std::string> AudioMixer::set_fx_params(
    const std::string& id, const std::string& track_id, const std::string& effect,
    const std::vector<std::pair<std::string, double>>& params) {
  std::lock_guard lock(sessions_mutex_);
  Session* s = find(id);
  if (!s) return std::unexpected("session not found: " + id);
  // Converted before the state lock, because copying the names can allocate.
  std::vector<std::pair<std::string, float>> pairs;
  pairs.reserve(params.size());
  for (const auto& [name, value] : params) pairs.emplace_back(name, static_cast<float>(value));
  std::lock_guard state_lock(s->mixer->mutex);
  auto& st = s->mixer->state;
  auto it = st.track_index.find(track_id);
  if (it == st.track_index.end()) return std::unexpected("track not found: " + track_id);
  // Relies on the track having a chain: load_track and create_synth_track build one for a new
  // track, and a replaced track passes its own on.
  return st.tracks[it->second].fx->set_params_bulk(effect, pairs);
}

}  // namespace quillmoor::audio
