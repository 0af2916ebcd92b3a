#include "quillmoor/audio_service/worker.h"

#include <system_error>

#include "quillmoor/audio_service/service.h"
#include "quillmoor/core/security.h"

namespace quillmoor {

Worker::~Worker() {
  if (stop) stop->store(true);
}

void Worker::Session::close(audio::AudioMixer& mixer, const Core& core) {
  auto engine_id = std::exchange(id, std::nullopt);
  if (engine_id) {
    core.audio().set_status(nlohmann::json{{"recording", false}, {"running", false}});
    core.audio().cancel_prompt();
  }
  // The app's one session is free before the device lets go of its streams,
  // which may take a second: a reloaded page's "session.create" is not busy
  // meanwhile. Status and prompt went first, so they are this session's.
  if (permit) core.audio().hold_session(nullptr);
  permit.reset();
  if (engine_id) mixer.destroy_session(*engine_id);
  recording.reset();  // an unpublished recording is deleted
  loaded.clear();
  tracks.clear();
  kinds.clear();
}

void Worker::Session::stop_recording_at_limit(audio::AudioMixer& mixer, const Core& core,
                                              std::chrono::steady_clock::duration limit) {
  if (!id || !recording || recording->stopped || core.clock().now() - recording->started <= limit) return;
  recording->stopped = mixer.stop_recording(*id);
  core.audio().set_recording_flag(false);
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

    if (const Tick* tick = std::get_if<Tick>(&*command)) {
      if (!session.id) continue;
      // While the page reads slowly, the events of a tick are left out
      // rather than fill the queue: a later tick says the same, newer.
      auto offer = [&](nlohmann::json event) {
        return events.offer(event, Worker::kTickRoom) != audio_queue::Sent::closed;
      };
      bool open = true;
      if (tick->state)
        if (auto state = mixer.get_state(*session.id))
          open = offer(nlohmann::json{{"payload", audio::to_json(*state)}, {"type", "state"}});
      if (open && tick->meters)
        if (auto meters = mixer.get_meters(*session.id))
          open = offer(nlohmann::json{{"payload", audio::to_json(*meters)}, {"type", "meters"}});
      if (!open) break;
      continue;
    }
    const auto& checked = std::get<audio_protocol::Checked>(*command);
    const std::uint64_t id = checked.request().id;
    const audio_protocol::Call call{session, mixer, core, origin, token_hash, key, stop};
    const Result<nlohmann::json> result = audio_protocol::run_on_worker(checked, call);
    nlohmann::json reply =
        result ? nlohmann::json{{"id", id}, {"ok", true}, {"result", *result}} : failure_reply(id, result.error());
    // A reply is never left out: it waits for room for as long as the socket
    // relays (its sends are bounded in time, so a page that stops reading
    // loses its socket and with it this queue).
    auto sent = events.send_for(reply, Worker::kPoll);
    while (sent == audio_queue::Sent::full && !stop.load() && core.authorized_hash(origin, token_hash))
      sent = events.send_for(reply, Worker::kPoll);
    if (sent != audio_queue::Sent::sent) break;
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
  // The thread's handle does not keep the core alive: the core joins its
  // workers before it goes, so it is never destroyed on one of them.
  Core unowned = core.unowned();
  Audio& audio = core.audio();
  try {
    audio.workers.start(stop, [core = std::move(unowned), origin = std::move(origin),
                               token_hash = std::move(token_hash), key, stop,
                               commands = std::move(command_receiver), events = std::move(event_sender),
                               seams = std::move(seams)]() mutable {
      run_worker(std::move(core), std::move(origin), std::move(token_hash), std::move(key), std::move(stop),
                 std::move(commands), std::move(events), std::move(seams));
    });
  } catch (const std::system_error&) {
    return fail(Error::busy());
  }
  return Worker(std::move(command_sender), std::move(event_receiver), std::move(key), std::move(stop));
}

}  // namespace quillmoor
