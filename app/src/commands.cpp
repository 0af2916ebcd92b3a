/*
 * Runs the page's commands by name: run_command reads the typed arguments, calls the core or the
 * updater, and hands the result or an error text to the reply. Quick commands answer on the
 * calling thread. The two that open a file panel are first checked on the runtime executor, then
 * wait for the user on the blocking pool and answer from there. call_command wraps the same path
 * for callers that want to wait for the result.
 */
#include <future>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>

#include "quillmoor/app/app_state.h"

namespace quillmoor::app {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// The framework's argument failure: the command's work does not run.
std::string argument_failure(std::string_view command, std::string_view key, std::string_view why) {
  // For cancel_file_request without an id this gives: invalid args `id` for command
  // `cancel_file_request`: command cancel_file_request missing required key id.
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

// Typed reading of one argument; arguments that are not an object count as
// having no keys.
class Args {
 public:
  // Keeps a view and a reference, not copies, so it must not outlive the call it reads; work
  // posted to another thread captures the values read from it instead.
  Args(std::string_view command, const json& args) : command_(command), args_(args) {}

  // No conversion is made: the number 5 for a string key is an error, and a JSON null is reported
  // as a wrong type, not as a missing key.
  std::expected<std::string, std::string> string(std::string_view key) const {
    const json* v = find(key);
    if (!v) return std::unexpected(argument_failure(command_, key, "command " + std::string(command_) +
                                                                       " missing required key " + std::string(key)));
    if (!v->is_string()) return std::unexpected(argument_failure(command_, key, "invalid type: expected a string"));
    return v->get<std::string>();
  }
  // An absent key and a null both succeed with an empty optional. The outer failure is kept for a
  // value of the wrong type.
  std::expected<std::optional<std::string>, std::string> optional_string(std::string_view key) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return std::unexpected(argument_failure(command_, key, "invalid type: expected a string"));
    return std::optional<std::string>(v->get<std::string>());
  }
  // There is no default: a missing flag fails, and so do 0, 1 and "true".
  std::expected<bool, std::string> boolean(std::string_view key) const {
    const json* v = find(key);
    if (!v) return std::unexpected(argument_failure(command_, key, "command " + std::string(command_) +
                                                                       " missing required key " + std::string(key)));
    if (!v->is_boolean()) return std::unexpected(argument_failure(command_, key, "invalid type: expected a boolean"));
    return v->get<bool>();
  }

 private:
  // Points into the arguments, or is null when the key is absent. A key that holds JSON null still
  // gives a pointer, which lets the readers tell the two apart.
  const json* find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }
  std::string_view command_;
  const json& args_;
};

// Turns a status with no value into a command result: success becomes JSON null, failure the
// error's text.
CommandResult answer(const Status& status) {
  if (!status) return std::unexpected(status.error().text());
  return json(nullptr);
}

json snapshot(const AppState& app) {
  // The three parts are read one after another, not under a common lock, so they may differ by a
  // moment. "updates" and "service" replace keys of the same name in the core's part.
  json out = app.core.snapshot();
  out["updates"] = app.updates.snapshot();
  out["service"] = app.service.get();
  return out;
}

// Runs `work` on the blocking pool, replying with its result; a task that
// ends abnormally replies with a description of the failure.
template <class F>
void on_blocking(const AppState& app, Reply reply, F work) {
  // Returns at once. The reply and the work move into the task, so the work must own what it uses;
  // the caller's locals may be gone when it runs.
  asio::post(app.executors.blocking, [reply = std::move(reply), work = std::move(work)]() mutable {
    try {
      reply(work());
    } catch (const std::exception& e) {
      reply(std::unexpected(std::string("The panel task failed: ") + e.what()));
    } catch (...) {
      reply(std::unexpected(std::string("The panel task failed")));
    }
  });
}

// Grants a folder picked in a panel, either to answer a waiting request or, with no requestId,
// directly to the origin. Argument and owner checks come first, so a bad call shows no panel.
void choose_folder(const AppState& app, const json& raw, Reply reply) {
  Args args("choose_folder", raw);
  auto origin = args.string("origin");
  if (!origin) return reply(std::unexpected(origin.error()));
  auto request_id = args.optional_string("requestId");
  if (!request_id) return reply(std::unexpected(request_id.error()));
  auto writable = args.boolean("writable");
  if (!writable) return reply(std::unexpected(writable.error()));

  // The origin named in the call must be the one that made the request; otherwise a folder picked
  // under one origin's title would go to another.
  if (*request_id) {
    auto owner = app.core.folder_request_origin(**request_id);
    if (!owner) return reply(std::unexpected(owner.error().text()));
    if (*owner != *origin) return reply(std::unexpected(Error::access_denied().text()));
  }
  on_blocking(app, std::move(reply),
              [app, origin = *origin, request_id = *request_id, writable = *writable]() -> CommandResult {
                auto outcome = app.dialogs->pick_folder(panel_title(origin));
                std::optional<std::filesystem::path> folder;
                // No outcome means nothing was picked and leaves the folder empty. An outcome with
                // no entries, or one that is not a local path, is an error instead.
                if (outcome) {
                  if (outcome->empty()) return std::unexpected(std::string("Invalid folder"));
                  folder = shell::local_path(outcome->front());
                  if (!folder) return std::unexpected(std::string("Invalid folder"));
                }
                if (!request_id) {
                  // With no request to finish, a cancelled panel succeeds with null and grants
                  // nothing.
                  if (!folder) return json(nullptr);
                  auto granted = app.core.grant_folder(origin, *folder, writable);
                  if (!granted) return std::unexpected(granted.error().text());
                  return json(nullptr);
                }
                // Runs after a cancel too, with an empty folder, so that the core can finish the
                // request either way.
                return answer(app.core.finish_folder_request_with_access(*request_id, folder, writable));
              });
}

// Unlike choose_folder, this needs a requestId: files are handed over only in answer to a waiting
// request.
void choose_files(const AppState& app, const json& raw, Reply reply) {
  Args args("choose_files", raw);
  auto origin = args.string("origin");
  if (!origin) return reply(std::unexpected(origin.error()));
  auto request_id = args.string("requestId");
  if (!request_id) return reply(std::unexpected(request_id.error()));

  auto owner = app.core.file_request_origin(*request_id);
  if (!owner) return reply(std::unexpected(owner.error().text()));
  if (*owner != *origin) return reply(std::unexpected(Error::access_denied().text()));
  on_blocking(app, std::move(reply), [app, origin = *origin, request_id = *request_id]() -> CommandResult {
    auto outcome = app.dialogs->pick_files(panel_title(origin), media_filter());
    // A cancelled panel finishes the request with no files, the same call that cancel_file_request
    // makes.
    if (!outcome) return answer(app.core.finish_file_request(request_id, std::nullopt));
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : *outcome) {
      auto path = shell::local_path(entry);
      // One entry that is not a local path refuses the whole choice: if the second of three fails,
      // the first does not reach the core either.
      if (!path) return std::unexpected(std::string("Invalid file"));
      paths.push_back(std::move(*path));
    }
    return answer(app.core.finish_file_request(request_id, paths));
  });
}

}  // namespace

std::string panel_title(std::string_view origin) {
  return std::string(kProductName) + " \u2014 " + std::string(origin);
}

const shell::FileFilter& media_filter() {
  // Built on first use and kept for the process, so the returned reference stays valid on the pool
  // threads.
  static const shell::FileFilter kFilter{
      "Media", {"mp4", "mov", "mkv", "webm", "avi", "m4v", "mp3", "wav", "m4a", "aac", "ogg", "flac", "jpg", "jpeg",
                "png", "webp", "heic", "avif", "gif"}};
  return kFilter;
}

// Names are compared exactly. Each branch either replies before it returns or passes the reply on,
// so a new branch must return as well, or it would fall through to "not found" and reply twice.
void run_command(const AppState& app, std::string_view name, const json& raw, Reply reply) {
  Args args(name, raw);
  // Borrows the reply by reference, so it is for use inside this call and not in posted work.
  auto fail_with = [&](const std::string& text) { reply(std::unexpected(text)); };

  if (name == "native_snapshot") return reply(snapshot(app));
  if (name == "decide_pairing") {
    auto id = args.string("id");
    if (!id) return fail_with(id.error());
    auto approve = args.boolean("approve");
    if (!approve) return fail_with(approve.error());
    return reply(answer(app.core.decide_pairing(*id, *approve)));
  }
  if (name == "cancel_folder_request") {
    auto id = args.string("id");
    if (!id) return fail_with(id.error());
    return reply(answer(app.core.finish_folder_request(*id)));
  }
  if (name == "cancel_file_request") {
    auto id = args.string("id");
    if (!id) return fail_with(id.error());
    return reply(answer(app.core.finish_file_request(*id, std::nullopt)));
  }
  if (name == "decide_microphone") {
    auto id = args.string("id");
    if (!id) return fail_with(id.error());
    auto approve = args.boolean("approve");
    if (!approve) return fail_with(approve.error());
    return reply(answer(app.core.decide_microphone(*id, *approve)));
  }
  if (name == "revoke_grant") {
    auto id = args.string("id");
    if (!id) return fail_with(id.error());
    return reply(answer(app.core.revoke_grant(*id)));
  }
  if (name == "revoke_origin") {
    auto origin = args.string("origin");
    if (!origin) return fail_with(origin.error());
    return reply(answer(app.core.revoke_origin(*origin)));
  }
  if (name == "stop_audio") {
    app.core.stop_audio();
    return reply(json(nullptr));
  }
  if (name == "stop_player") {
    app.core.stop_player();
    return reply(json(nullptr));
  }
  if (name == "choose_folder") {
    // The arguments are copied into the task because the caller's JSON may be gone when it runs.
    // Posting also frees the calling thread, the main one for calls from the page, from the owner
    // check.
    return asio::post(app.executors.runtime,
                      [app, raw, reply = std::move(reply)]() mutable { choose_folder(app, raw, std::move(reply)); });
  }
  if (name == "choose_files") {
    return asio::post(app.executors.runtime,
                      [app, raw, reply = std::move(reply)]() mutable { choose_files(app, raw, std::move(reply)); });
  }
  if (name == "check_update") return check_update(app, std::move(reply));
  if (name == "install_update") return install_update(app, std::move(reply));
  fail_with("Command " + std::string(name) + " not found");
}

// Blocks the calling thread until the reply comes. Do not call it from a thread the command itself
// needs: a panel command answers from the blocking pool and would wait forever if its callers held
// all of that pool's threads.
CommandResult call_command(const AppState& app, std::string_view name, const json& args) {
  // Shared with the reply, so the promise lives until the answer is set, on whichever thread that
  // happens. A promise takes one value, so a second reply would throw.
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto result = promise->get_future();
  run_command(app, name, args, [promise](CommandResult r) { promise->set_value(std::move(r)); });
  return result.get();
}

}  // namespace quillmoor::app
