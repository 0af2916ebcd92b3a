#include "quillmoor/audio_service/worker.h"

#include <cmath>
#include <exception>
#include <system_error>
#include <thread>

#include "quillmoor/audio_service/service.h"
#include "quillmoor/audio_service/params.h"
#include "quillmoor/core/security.h"
#include "strandel/text/encoding.h"

namespace quillmoor {
namespace {

using Json = nlohmann::ordered_json;

// Every engine failure reaches the page as this one message.
constexpr Error kEngine =
    Error::invalid("Audio engine could not perform this command; check device, track and sample rate");
constexpr Error kNoSession = Error::invalid("Create an audio session first");
constexpr Error kSessionExists = Error::invalid("Audio session already exists");
constexpr Error kSessionSettings = Error::invalid("Invalid session settings");
constexpr Error kTrackLimit = Error::invalid("Audio track limit reached");
constexpr Error kTrackSettings = Error::invalid("Invalid track settings");
constexpr Error kChain = Error::invalid("Invalid effect chain");
constexpr Error kNotes = Error::invalid("Invalid notes");
constexpr Error kEffectParam = Error::invalid("Unknown effect parameter");
constexpr Error kSynthParam = Error::invalid("Unknown synth parameter");
constexpr Error kNoSynth = Error::invalid("No synth track");
constexpr Error kChangeKind = Error::invalid("Remove the old track before changing its type");
constexpr Error kSourceKind = Error::invalid("Audio source does not match track type");
constexpr Error kDecodedLimit = Error::invalid("Decoded audio memory limit reached");
constexpr Error kNoRecording = Error::invalid("No recording active");
constexpr Error kUnsupported = Error::invalid("Unsupported audio command");

template <class T>
Result<T> engine(std::expected<T, std::string> r) {
  if (!r) return fail(kEngine);
  return std::move(*r);
}
Status engine(const audio::Status& r) {
  if (!r) return fail(kEngine);
  return {};
}

double number_or_zero(const Json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_number() ? it->get<double>() : 0.0;
}

const std::string& text(const Json& payload, const char* key) { return payload.at(key).get_ref<const std::string&>(); }

nlohmann::json idle_status() { return nlohmann::json{{"recording", false}, {"running", false}}; }

// Frame counts arrive as whole JSON numbers, validated to their range.
std::uint64_t frames(const Json& payload, const char* key) {
  return static_cast<std::uint64_t>(payload.at(key).get<double>());
}

Result<nlohmann::json> read_chain(const Json& payload, std::vector<std::string>& out) {
  const Json& chain = payload.at("chain");
  if (!chain.is_array()) return fail(kChain);
  for (const auto& name : chain) {
    if (!name.is_string()) return fail(kChain);
    out.push_back(name.get<std::string>());
  }
  return nlohmann::json();
}

}  // namespace

Worker::~Worker() {
  if (stop) stop->store(true);
}

void Worker::Session::close(audio::AudioMixer& mixer, const Core& core) {
  if (auto engine_id = std::exchange(id, std::nullopt)) {
    mixer.destroy_session(*engine_id);
    core.audio().set_status(idle_status());
    core.audio().cancel_prompt();
  }
  recording.reset();  // an unpublished recording is deleted
  loaded.clear();
  tracks.clear();
  kinds.clear();
  permit.reset();
}

void Worker::Session::stop_recording_at_limit(audio::AudioMixer& mixer, const Core& core,
                                              std::chrono::steady_clock::duration limit) {
  if (!id || !recording || recording->stopped || core.clock().now() - recording->started <= limit) return;
  recording->stopped = mixer.stop_recording(*id);
  core.audio().set_recording_flag(false);
}

Result<nlohmann::json> Worker::Session::execute(const std::string& key, audio::AudioMixer& mixer, const Core& core,
                                                const std::string& origin, const std::string& token_hash,
                                                const std::atomic<bool>& stop, const audio_protocol::Request& request) {
  if (auto valid = audio_protocol::validate(request); !valid) return std::unexpected(valid.error());
  const std::string& type = request.type;
  const Json payload = request.payload.is_object() ? request.payload : Json::object();
  Audio& audio = core.audio();

  if (type == "session.destroy") {
    close(mixer, core);
    return nlohmann::json();
  }
  if (type == "session.create") {
    if (id) return fail(kSessionExists);
    auto taken = audio.session_permit.try_acquire();
    if (!taken) return fail(Error::busy());
    auto config = audio::read_session_config(payload);
    if (!config) return fail(kSessionSettings);
    auto created = mixer.create_session(*config);
    if (!created) return fail(kEngine);
    id = *created;
    permit.emplace(std::move(*taken));
    audio.set_status(nlohmann::json{{"origin", origin}, {"recording", false}, {"running", true}});
    return nlohmann::json{{"sessionId", *id}};
  }
  if (!id) return fail(kNoSession);
  const std::string& sid = *id;
  const std::string track_id = payload.contains("trackId") ? text(payload, "trackId") : std::string();

  if ((type == "track.load" || type == "synth.track.create") && tracks.size() >= kMaxTracks &&
      !tracks.contains(track_id))
    return fail(kTrackLimit);

  if (type == "fx.patch") {
    auto p = audio_protocol::params(payload.at("params"));
    if (!p) return std::unexpected(p.error());
    const std::string& effect = text(payload, "effectName");
    for (const auto& [name, value] : *p)
      if (!audio_params::allowed(effect, name)) return fail(kEffectParam);
    auto matched = engine(mixer.set_fx_params(sid, track_id, effect, {p->begin(), p->end()}));
    if (!matched) return std::unexpected(matched.error());
    return nlohmann::json{{"matched", *matched}};
  }
  if (type == "fx.chain") {
    std::vector<std::string> chain;
    if (auto read = read_chain(payload, chain); !read) return std::unexpected(read.error());
    if (auto done = engine(mixer.set_fx_chain(sid, track_id, chain)); !done) return std::unexpected(done.error());
    return nlohmann::json();
  }
  if (type == "track.patch") {
    Json update = payload;
    update.erase("trackId");
    auto read = audio::read_track_params_update(update);
    if (!read) return fail(kTrackSettings);
    if (auto done = engine(mixer.set_track_params(sid, track_id, *read)); !done) return std::unexpected(done.error());
    return nlohmann::json();
  }
  if (type == "synth.notes") {
    std::vector<audio::SynthEventNote> notes;
    for (const auto& n : payload.at("notes")) {
      auto note = audio::read_synth_event_note(n);
      if (!note) return fail(kNotes);
      notes.push_back(*note);
    }
    if (auto done = engine(mixer.set_synth_event_clip(sid, track_id, frames(payload, "startFrame"),
                                                      frames(payload, "durationFrames"), notes,
                                                      payload.at("clipLengthBeats").get<double>(),
                                                      payload.at("loopContentBeats").get<double>()));
        !done)
      return std::unexpected(done.error());
    return nlohmann::json{{"noteCount", notes.size()}};
  }
  if (type == "synth.notes.clear" || type == "synth.noteOn" || type == "synth.noteOff" ||
      type == "piano.bank.finalize") {
    const auto note = static_cast<std::int32_t>(number_or_zero(payload, "midiNote"));
    const audio::Status done = type == "synth.notes.clear" ? mixer.clear_synth_event_clip(sid, track_id)
                               : type == "synth.noteOn"
                                   ? mixer.synth_note_on(sid, track_id, note, number_or_zero(payload, "velocity"))
                               : type == "synth.noteOff" ? mixer.synth_note_off(sid, track_id, note)
                                                         : mixer.finalize_piano_bank(sid, track_id);
    if (auto checked = engine(done); !checked) return std::unexpected(checked.error());
    return nlohmann::json();
  }
  if (type == "track.remove") {
    if (auto done = engine(mixer.remove_track(sid, track_id)); !done) return std::unexpected(done.error());
    tracks.erase(track_id);
    kinds.erase(track_id);
    std::erase_if(loaded, [&](const auto& entry) { return std::get<0>(entry.first) == track_id; });
    return nlohmann::json();
  }
  if (type == "synth.params") {
    auto p = audio_protocol::params(payload.at("params"));
    if (!p) return std::unexpected(p.error());
    auto kind = kinds.find(track_id);
    if (kind == kinds.end()) return fail(kNoSynth);
    for (const auto& [name, value] : *p)
      if (!audio_params::allowed(kind->second, name)) return fail(kSynthParam);
    auto matched = engine(mixer.set_synth_params(sid, track_id, {p->begin(), p->end()}));
    if (!matched) return std::unexpected(matched.error());
    return nlohmann::json{{"matched", *matched}};
  }
  if (type == "transport.play") {
    // Without a position a play starts from the beginning, not from a seek.
    if (auto done = engine(mixer.play(sid, number_or_zero(payload, "positionSec"))); !done)
      return std::unexpected(done.error());
    return nlohmann::json();
  }
  if (type == "transport.seek") {
    if (auto done = engine(mixer.seek(sid, number_or_zero(payload, "positionSec"))); !done)
      return std::unexpected(done.error());
    return nlohmann::json();
  }
  if (type == "transport.stop") {
    if (auto done = engine(mixer.stop(sid)); !done) return std::unexpected(done.error());
    return nlohmann::json();
  }
  if (type == "recording.monitor") {
    const bool enabled = payload.at("enabled").get<bool>();
    if (auto done = engine(mixer.set_input_monitor(sid, enabled)); !done) return std::unexpected(done.error());
    return nlohmann::json{{"monitoring", enabled}};
  }
  if (type == "synth.track.create") {
    const std::string& kind = text(payload, "synthType");
    auto known = kinds.find(track_id);
    if (tracks.contains(track_id) && (known == kinds.end() || known->second != kind)) return fail(kChangeKind);
    if (auto done = engine(mixer.create_synth_track(sid, track_id, kind, number_or_zero(payload, "startSec")));
        !done)
      return std::unexpected(done.error());
    kinds[track_id] = kind;
    tracks.insert(track_id);
    return nlohmann::json();
  }
  if (type == "track.load" || type == "sampler.sample.load" || type == "piano.sample.load") {
    auto file = audio.files.get(origin, token_hash, text(payload, "wavPath"));
    if (!file) return std::unexpected(file.error());
    auto kind = kinds.find(track_id);
    const bool fits = type == "track.load"            ? kind == kinds.end()
                      : type == "sampler.sample.load" ? kind != kinds.end() && kind->second == "sampler"
                                                      : kind != kinds.end() && kind->second == "piano";
    if (!fits) return fail(kSourceKind);
    const LoadKey load_key{track_id, type, static_cast<int>(number_or_zero(payload, "midiNote")),
                           static_cast<int>(number_or_zero(payload, "velLayer"))};
    std::uint64_t decoded = (*file)->decoded;
    for (const auto& [k, held] : loaded)
      if (k != load_key) decoded += held->decoded;
    if (decoded > kDecodedBudget) return fail(kDecodedLimit);
    const std::string path = (*file)->path().string();
    if (!strandel::text::valid_utf8(path)) return fail(Error::storage());
    nlohmann::json result;
    if (type == "track.load") {
      auto info = engine(mixer.load_track(sid, track_id, path, number_or_zero(payload, "startSec")));
      if (!info) return std::unexpected(info.error());
      auto written = audio_protocol::value(*info);
      if (!written) return std::unexpected(written.error());
      result = std::move(*written);
    } else if (auto done = engine(type == "sampler.sample.load"
                                      ? mixer.load_sampler_sample(sid, track_id, path)
                                      : mixer.load_piano_sample(sid, track_id, std::get<2>(load_key),
                                                                std::get<3>(load_key), path));
               !done) {
      return std::unexpected(done.error());
    }
    loaded.insert_or_assign(load_key, std::move(*file));
    tracks.insert(track_id);
    return result;
  }
  if (type == "recording.start") {
    if (recording) return fail(Error::busy());
    if (auto approved = audio.approve_recording(key, core, origin, token_hash, stop); !approved)
      return std::unexpected(approved.error());
    if (stop.load() || !core.authorized_hash(origin, token_hash)) return fail(Error::access_denied());
    auto reserved = audio.files.reserve(origin, token_hash, Files::kRecordingRoom);
    if (!reserved) return std::unexpected(reserved.error());
    const std::string path = reserved->path().string();
    if (!strandel::text::valid_utf8(path)) return fail(Error::storage());
    if (!mixer.start_recording(sid, track_id, path, number_or_zero(payload, "fromPositionSec"))) {
      close(mixer, core);  // the whole session ends; the reservation goes with `reserved`
      return fail(kEngine);
    }
    recording.emplace(Recording{std::move(*reserved), core.clock().now(), std::nullopt});
    audio.set_status(nlohmann::json{{"origin", origin}, {"recording", true}, {"running", true}, {"trackId", track_id}});
    return nlohmann::json{{"wavPath", "pending"}};
  }
  if (type == "recording.stop") {
    // A take stopped at the time limit already has the engine's answer.
    auto stopped = recording && recording->stopped ? std::move(*recording->stopped) : mixer.stop_recording(sid);
    audio.set_recording_flag(false);
    auto taken = std::exchange(recording, std::nullopt);
    if (!stopped) return fail(kEngine);
    if (!taken) return fail(kNoRecording);
    auto published = audio.files.publish(core, origin, token_hash, std::move(taken->file), 4ull * stopped->frames);
    if (!published) return std::unexpected(published.error());
    nlohmann::json take{{"durationSec", stopped->duration_sec},
                        {"frames", stopped->frames},
                        {"trackId", stopped->track_id},
                        {"wavPath", (*published)["wavPath"]}};
    // The disk fell behind: the take holds what was written, and says how much it missed.
    if (stopped->lost_frames > 0) take["lostFrames"] = stopped->lost_frames;
    return take;
  }
  return fail(kUnsupported);
}

namespace {

nlohmann::json failure_reply(std::uint64_t id, const Error& e) {
  return nlohmann::json{{"code", std::string(e.code)}, {"error", std::string(e.message)}, {"id", id}, {"ok", false}};
}

// Everything a socket's worker does, inside the worker thread's edge.
void work(const Core& core, const std::string& origin, const std::string& token_hash, const std::string& key,
          const std::atomic<bool>& stop, audio_queue::Receiver<Command>& commands,
          audio_queue::Sender<nlohmann::json>& events, std::chrono::steady_clock::duration recording_limit,
          audio::AudioMixer& mixer, Worker::Session& session) {
  while (!stop.load()) {
    if (!core.authorized_hash(origin, token_hash)) break;
    session.stop_recording_at_limit(mixer, core, recording_limit);
    std::optional<Command> command;
    const auto got = commands.receive_for(Worker::kPoll, command);
    if (got == audio_queue::Received::closed) break;
    if (got == audio_queue::Received::empty) continue;

    bool delivered = true;
    if (const Tick* tick = std::get_if<Tick>(&*command)) {
      if (!session.id) continue;
      if (tick->state)
        if (auto state = mixer.get_state(*session.id))
          delivered = events.try_send(nlohmann::json{{"payload", audio::to_json(*state)}, {"type", "state"}});
      if (delivered && tick->meters)
        if (auto meters = mixer.get_meters(*session.id))
          delivered = events.try_send(nlohmann::json{{"payload", audio::to_json(*meters)}, {"type", "meters"}});
    } else {
      const auto& request = std::get<audio_protocol::Request>(*command);
      Result<nlohmann::json> result = fail(kEngine);
      try {
        result = session.execute(key, mixer, core, origin, token_hash, stop, request);
      } catch (...) {
        result = fail(kEngine);
      }
      delivered = events.try_send(result ? nlohmann::json{{"id", request.id}, {"ok", true}, {"result", *result}}
                                         : failure_reply(request.id, result.error()));
    }
    if (!delivered) break;
  }
}

void run_worker(Core core, std::string origin, std::string token_hash, std::string key,
                std::shared_ptr<std::atomic<bool>> stop, audio_queue::Receiver<Command> commands,
                audio_queue::Sender<nlohmann::json> events, WorkerSeams seams) {
  // Nothing may leave this thread as an exception: it would end the app.
  std::unique_ptr<audio::AudioMixer> mixer;
  try {
    mixer = seams.make_mixer ? seams.make_mixer() : std::make_unique<audio::AudioMixer>();
  } catch (...) {
    return;  // no engine: the closing event queue ends the socket
  }
  Worker::Session session;
  try {
    const auto limit = seams.recording_limit.value_or(Worker::kRecordingLimit);
    work(core, origin, token_hash, key, *stop, commands, events, limit, *mixer, session);
  } catch (...) {
    // The worker ends; its session is closed below like any other ending.
  }
  try {
    session.close(*mixer, core);
  } catch (...) {
    // What close could not finish goes with the session and the engine.
  }
  mixer.reset();
}

}  // namespace

Result<Worker> Worker::start(Core core, std::string origin, std::string token_hash, WorkerSeams seams) {
  auto [command_sender, command_receiver] = audio_queue::channel<Command>(kQueueSize);
  auto [event_sender, event_receiver] = audio_queue::channel<nlohmann::json>(kQueueSize);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::string key = security::secret();
  try {
    std::thread(run_worker, std::move(core), std::move(origin), std::move(token_hash), key, stop,
                std::move(command_receiver), std::move(event_sender), std::move(seams))
        .detach();
  } catch (const std::system_error&) {
    return fail(Error::busy());
  }
  return Worker(std::move(command_sender), std::move(event_receiver), std::move(key), std::move(stop));
}

}  // namespace quillmoor
