/*
 * Puts instruments on mixer tracks and drives them: parameters, live notes, event clips and sample
 * loads. Every operation takes the sessions lock first, finds its session, and only then takes the
 * state lock that the audio callback shares, for as short a change as it can manage. Decoding,
 * sorting and building an instrument happen between the two locks, and data being replaced is
 * freed after the state lock is gone. What an operation learnt under the state lock still holds
 * after unlocking, because other operations wait on the sessions lock.
 */
#include <algorithm>
#include <new>

#include "quillmoor/audio/mixer/mixer.h"
#include "quillmoor/audio/mixer/wav.h"

namespace quillmoor::audio {

namespace {

std::string no_session(const std::string& id) { return "session not found: " + id; }
std::string no_track(const std::string& track_id) { return "track not found: " + track_id; }
const std::string kNoSynth = "track has no synth";

// With the state lock held.
TrackData* find_track(MixerState& st, const std::string& track_id) {
  // The index maps an id to a position in `tracks`. The pointer returned is good only until the
  // lock is released, since adding or removing a track can move the elements.
  auto it = st.track_index.find(track_id);
  return it == st.track_index.end() ? nullptr : &st.tracks[it->second];
}

enum class Lookup { found, no_track, no_synth };

// Runs `fn` on the track under the state lock; the error texts are made
// after unlocking, so nothing is allocated under it.
template <class Fn>
Lookup on_track(SharedState& shared, const std::string& track_id, bool needs_synth, Fn fn) {
  StateLock state_lock(shared);
  TrackData* t = find_track(shared.state, track_id);
  if (!t) return Lookup::no_track;
  // With `needs_synth` false, `fn` also runs on a track that has no instrument and must test the
  // pointer itself.
  if (needs_synth && !t->instrument) return Lookup::no_synth;
  fn(*t);
  return Lookup::found;
}

// Turns the outcome of on_track into a Status, empty for `found`. It has to be called after
// on_track has returned, as building the messages allocates.
Status lookup_status(Lookup l, const std::string& track_id) {
  if (l == Lookup::no_track) return std::unexpected(no_track(track_id));
  if (l == Lookup::no_synth) return std::unexpected(kNoSynth);
  return {};
}

// An absent or negative start gives frame 0, and 1.5 s at 48000 gives 72000. The limit lies just
// under 2^64, so a larger product saturates instead of reaching a cast that could not hold it.
std::uint64_t start_frame_for(std::optional<double> start_sec, std::uint32_t rate) {
  if (!start_sec) return 0;
  const double f = std::max(*start_sec * double(rate), 0.0);
  return f >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(f);
}

}  // namespace

// Has three outcomes. A track that already has an instrument keeps it and only gets the new start
// frame, without `type` being looked at; a track without one gets a new slot; an unknown id gets a
// whole new track with its own effect chain.
Status AudioMixer::create_synth_track(const std::string& id, const std::string& track_id, const std::string& type,
                                      std::optional<double> start_sec) {
  std::lock_guard lock(sessions_mutex_);
  Session* s = find(id);
  if (!s) return std::unexpected(no_session(id));
  const std::uint32_t rate = s->sample_rate;
  const std::uint64_t start = start_frame_for(start_sec, rate);
  bool exists = false, has_instrument = false;
  {
    // The two flags outlive this lock. They stay true for the rest of the call because tracks and
    // instruments are changed only by operations holding the sessions lock.
    StateLock state_lock(*s->mixer);
    if (TrackData* t = find_track(s->mixer->state, track_id)) {
      exists = true;
      has_instrument = t->instrument != nullptr;
      t->start_frame = start;
    }
  }
  if (has_instrument) return {};
  // The slot is made outside the state lock: the callback keeps running.
  std::unique_ptr<synths::InstrumentSlot> slot;
  try {
    slot = synths::InstrumentSlot::from_type(type, rate);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("synth track: not enough memory"));
  }
  if (!slot) return std::unexpected("unsupported synth_type: " + type);
  if (exists) {
    StateLock state_lock(*s->mixer);
    // Looked up again instead of keeping the earlier pointer. The result needs no null test, as
    // `exists` was established under the same sessions lock.
    find_track(s->mixer->state, track_id)->instrument = std::move(slot);
    return {};
  }
  TrackData track;
  try {
    track.id = track_id;
    track.fx = std::make_unique<effects::FxChain>(rate);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("synth track: not enough memory"));
  }
  track.instrument = std::move(slot);
  track.start_frame = start;
  // Has to come before append_track: from then on the callback can read the track, so its derived
  // values must already match its fields.
  track.update_derived();
  append_track(*s->mixer, std::move(track));
  return {};
}

// Adds up what the instrument's set_param returns for the pairs, so the caller can tell how many
// were recognised. Unlike the note calls, it reports a track without an instrument as an error.
std::expected<std::uint32_t, std::string> AudioMixer::set_synth_params(
    const std::string& id, const std::string& track_id, const std::vector<std::pair<std::string, double>>& params) {
  std::lock_guard lock(sessions_mutex_);
  Session* s = find(id);
  if (!s) return std::unexpected(no_session(id));
  std::uint32_t matched = 0;
  const Lookup l = on_track(*s->mixer, track_id, true, [&](TrackData& t) {
    // All pairs are applied under one hold of the state lock, so the callback does not run between
    // two of them.
    for (const auto& [name, value] : params) matched += t.instrument->set_param(name, static_cast<float>(value));
  });
  if (auto r = lookup_status(l, track_id); !r) return std::unexpected(r.error());
  return matched;
}

// A track without an instrument is not an error here: the note is dropped and the call succeeds.
// An unknown session or track is still reported.
Status AudioMixer::synth_note_on(const std::string& id, const std::string& track_id, std::int32_t note,
                                 double velocity) {
  std::lock_guard lock(sessions_mutex_);
  Session* s = find(id);
  if (!s) return std::unexpected(no_session(id));
  return lookup_status(on_track(*s->mixer, track_id, false,
                                [&](TrackData& t) {
                                  if (t.instrument) t.instrument->note_on(note, static_cast<float>(velocity));
                                }),
                       track_id);
}

// Treats a missing instrument as synth_note_on does, so a note-off that follows a dropped note-on
// succeeds too.
Status AudioMixer::synth_note_off(const std::string& id, const std::string& track_id, std::int32_t note) {
  std::lock_guard lock(sessions_mutex_);
  Session* s = find(id);
  if (!s) return std::unexpected(no_session(id));
  return lookup_status(on_track(*s->mixer, track_id, false,
                                [&](TrackData& t) {
                                  if (t.instrument) t.instrument->note_off(note);
                                }),
                       track_id);
}

// Installs a whole new note list in place of the track's current one. Nothing is merged, so the
// caller passes every note the clip should have.
Status AudioMixer::set_synth_event_clip(const std::string& id, const std::string& track_id,
                                        std::uint64_t start_frame, std::uint64_t duration_frames,
                                        const std::vector<SynthEventNote>& notes, double clip_beats,
                                        double loop_beats) {
  std::lock_guard lock(sessions_mutex_);
  Session* s = find(id);
  if (!s) return std::unexpected(no_session(id));
  // Built and sorted here, so installing it under the lock is a swap.
  std::vector<synths::NoteEvent> list;
  try {
    list.reserve(notes.size());
    // Notes are normalised on the way in: a duration of -0.5 beats becomes 0, and a velocity of
    // 1.3 becomes 1.0.
    for (const auto& n : notes)
      list.push_back({n.beat_position, std::max(n.duration_beats, 0.0), n.pitch,
                      std::clamp(static_cast<float>(n.velocity), 0.0f, 1.0f)});
    synths::VoiceSet<synths::SamplerVoice>::sort_notes(list);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("event clip: not enough memory"));
  }
  // The previous list comes back in `list` and is freed on return, unlocked.
  return lookup_status(on_track(*s->mixer, track_id, true,
                                [&](TrackData& t) {
                                  t.instrument->set_event_clip(start_frame, duration_frames, list, clip_beats,
                                                               loop_beats);
                                }),
                       track_id);
}

Status AudioMixer::clear_synth_event_clip(const std::string& id, const std::string& track_id) {
  std::lock_guard lock(sessions_mutex_);
  Session* s = find(id);
  if (!s) return std::unexpected(no_session(id));
  // Declared outside the lambda so that whatever the instrument hands back through it outlives the
  // state lock and is freed on return.
  std::vector<synths::NoteEvent> old;
  return lookup_status(on_track(*s->mixer, track_id, false,
                                [&](TrackData& t) {
                                  if (t.instrument) t.instrument->clear_event_clip(old);
                                }),
                       track_id);
}

// The file is decoded before the track is looked up, so an unreadable file is reported even when
// the track does not exist. An instrument that is not a piano makes the call succeed without
// storing anything.
Status AudioMixer::load_piano_sample(const std::string& id, const std::string& track_id, std::int32_t note,
                                     std::int32_t layer, const std::string& path) {
  std::lock_guard lock(sessions_mutex_);
  Session* s = find(id);
  if (!s) return std::unexpected(no_session(id));
  // Decoded without the state lock: the callbacks keep running.
  auto samples = decode_wav_mono(path, s->sample_rate);
  if (!samples) return std::unexpected(samples.error());
  synths::PianoSynth* piano = nullptr;
  // The pointer is used after the lock is released. It stays valid because replacing an instrument
  // or removing a track needs the sessions lock, held until this call returns.
  const Lookup l = on_track(*s->mixer, track_id, true, [&](TrackData& t) { piano = t.instrument->piano(); });
  if (auto r = lookup_status(l, track_id); !r) return r;
  // The first zone loaded for a (root, layer) is the one heard; a repeat
  // keeps it, and the new frames go with `samples`.
  if (!piano || piano->has_zone(note, layer)) return {};
  // Only operations change the bank, and the sessions lock serialises them.
  try {
    make_room_for_one(piano->zones(), *s->mixer);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("piano: not enough memory for the bank"));
  }
  // Room for the zone was made above, before this lock, so that add_zone need not grow the bank
  // while the callback waits.
  StateLock state_lock(*s->mixer);
  piano->add_zone(*samples, note, layer);
  return {};
}

// Changes nothing: it only confirms that the session and the track exist and that the track has an
// instrument, of whatever kind.
Status AudioMixer::finalize_piano_bank(const std::string& id, const std::string& track_id) {
  std::lock_guard lock(sessions_mutex_);
  Session* s = find(id);
  if (!s) return std::unexpected(no_session(id));
  return lookup_status(on_track(*s->mixer, track_id, true, [](TrackData&) {}), track_id);
}

Status AudioMixer::load_sampler_sample(const std::string& id, const std::string& track_id,
                                       const std::string& path) {
  std::lock_guard lock(sessions_mutex_);
  Session* s = find(id);
  if (!s) return std::unexpected(no_session(id));
  auto samples = decode_wav_mono(path, s->sample_rate);
  if (!samples) return std::unexpected(samples.error());
  // The previous sample (or the dropped one) is freed on return, unlocked.
  return lookup_status(
      on_track(*s->mixer, track_id, true, [&](TrackData& t) { t.instrument->load_sample(*samples); }), track_id);
}

}  // namespace quillmoor::audio
