/*
 * Checks an export request as a whole, then renders its photos one after another in a coroutine
 * that outlives the request. start_export parses the body, resolves the grants and fixes the
 * output name of each photo before it takes the export permit, registers the job and spawns
 * run_job. From then on the job owns its Plan, and its outcome is visible only through the status
 * object changed by update_job. Each photo is rendered by the processor, staged off the event loop
 * and published under its final name only if access still holds.
 */
#include "quillmoor/pictures/export.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "quillmoor/core/core.h"
#include "quillmoor/core/security.h"
#include "quillmoor/grants/grants.h"
#include "quillmoor/grants/picture_ext.h"
#include "quillmoor/grants/staged_write.h"
#include "quillmoor/pictures/service.h"
#include "quillmoor/pictures/stack.h"
#include "quillmoor/runtime/off_loop.h"
#include "strandel/strict_json.h"
#include "strandel/text/encoding.h"

namespace quillmoor::pictures {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr Error kInvalidExport = Error::invalid("Invalid picture export");
constexpr Error kBadTemplate = Error::invalid("Invalid picture filename template");
// The format string doubles as the file suffix that output_name demands, so a JPEG export ends in
// ".jpeg" and a template ending in ".jpg" is refused.
constexpr std::array<std::string_view, 4> kFormats = {"png", "jpeg", "tiff", "webp"};
constexpr std::size_t kMaxName = 240;
constexpr std::uint64_t kMinQuality = 40;
constexpr std::uint64_t kMaxQuality = 100;
// Only an upper bound: an edge of 0 also passes start_export and is handed to the processor as it
// is.
constexpr std::uint64_t kMaxEdge = 8192;
// A job ends at the first photo that starts this long after the job did.
constexpr std::chrono::seconds kJobLimit{1800};

// A JSON integer within [0, max]; floats never qualify.
std::optional<std::uint64_t> whole(const OrderedJson& value, std::uint64_t max) {
  // The unsigned test has to come first, since is_number_integer is also true for unsigned values
  // and reading a huge one as int64_t would change it.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= max) return v;
  } else if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    // The sign is tested before the cast, because -1 would otherwise turn into the largest 64-bit
    // value.
    if (v >= 0 && static_cast<std::uint64_t>(v) <= max) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// Checks types only. The stack is copied as it came, and check_photo validates it before a job can
// start.
Result<Photo> read_photo(const OrderedJson& value) {
  static constexpr std::array<std::string_view, 3> kNames{"libId", "relPath", "stack"};
  auto fields = strandel::json::record_fields(value, kNames, kNames.size());
  if (!fields) return fail(kInvalidExport);
  const auto& f = *fields;
  if (!f[0]->is_string() || !f[1]->is_string()) return fail(kInvalidExport);
  return Photo{f[0]->get<std::string>(), f[1]->get<std::string>(), Json(*f[2])};
}

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// expanded again and the loop ends.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// One photo as the job processes it: where it comes from and the name it gets.
struct WorkItem {
  Photo photo;
  Grant library;
  std::string name;
};

// Everything a running job needs; the permit goes when the job ends.
struct Plan {
  // Held by value, like the rest of the plan: start_export has returned by the time most of the
  // job runs, so nothing here may refer to its locals.
  Core core;
  std::string id;
  std::string origin;
  std::string token_hash;
  Grant out;
  std::vector<WorkItem> items;
  std::string format;
  std::uint32_t quality;
  std::uint32_t longest_edge;
  runtime::Permit permit;
};

// Creates each key that run_job later reads or appends to. Progress starts at 0 and becomes a
// fraction of the total.
Json initial_status(const std::string& id, std::size_t total) {
  return {{"completed", 0},
          {"currentFile", nullptr},
          {"details", {{"completed", Json::array()}, {"failed", Json::array()}}},
          {"error", nullptr},
          {"failed", 0},
          {"id", id},
          {"progress", 0},
          {"state", "queued"},
          {"total", total}};
}

// The checks of one photo at its 1-based place; the item to process.
Result<WorkItem> check_photo(const Core& core, const std::string& origin, const Export& request, const Grant& out,
                             std::size_t place) {
  // `place` must lie between 1 and the number of photos; the same number fills {index} in the
  // name.
  const Photo& photo = request.photos[place - 1];
  if (auto stack = picture_stack::validate(photo.stack); !stack) return fail(stack.error());
  if (!extension(photo.rel_path)) return fail(Error::invalid("Unsupported picture"));
  auto library = core.picture_grant(origin, photo.lib_id);
  if (!library) return fail(library.error());
  if (auto rule = grants::validate_relative(photo.rel_path); !rule) return fail(rule.error());
  auto name = output_name(request.file_name_template, photo.rel_path, request.format, place);
  if (!name) return fail(name.error());
  // Testing the name against the output grant now makes a bad one fail the request, not a job that
  // has already exported other photos.
  if (auto writable = out.validate_write_name(*name); !writable) return fail(writable.error());
  return WorkItem{photo, std::move(*library), std::move(*name)};
}

// Stages `bytes` and links them to their name, after checking under the
// state mutex that the token and both grants still hold: no revocation can
// come between the check and the link.
Status publish(const Plan& plan, const WorkItem& item, StagedCommit staged) {
  const WriteCheck check{plan.origin, plan.token_hash, plan.out.id(), /*active=*/false, item.library.id()};
  // Calling the commit as an rvalue uses it up, so this callback can run once at most.
  return plan.core.commit_write(check, [&]() -> Status { return std::move(staged)(); });
}

// One photo from its library to the output folder: its output path.
asio::awaitable<Result<std::string>> process_photo(const Plan& plan, const WorkItem& item, MonoTime started) {
  const Core& core = plan.core;
  // Exactly 1800 seconds still passes. The limit is tested only here, so a photo begun in time may
  // finish after it.
  if (core.clock().now() - started > kJobLimit)
    co_return fail(Error::invalid("Picture export exceeded thirty minutes"));
  if (!core.media_authorized(plan.origin, plan.token_hash, plan.out.id())) co_return fail(Error::access_denied());
  auto source = item.library.open_read(item.photo.rel_path);
  if (!source) co_return fail(source.error());
  Json request{{"format", plan.format},
               {"kind", "export"},
               {"longestEdge", plan.longest_edge},
               {"quality", plan.quality},
               {"stack", item.photo.stack}};
  // Names both grants, so losing either the library or the output folder stops the child process
  // while it renders.
  picture_process::Access access{plan.origin, plan.token_hash, {item.library.id(), plan.out.id()}};
  auto run = core.pictures().processor().run(core, std::move(request), std::move(*source),
                                             is_raw(item.photo.rel_path), std::move(access));
  auto rendered = co_await std::move(run);
  if (!rendered) co_return fail(rendered.error());
  // Writing and syncing up to 128 MiB blocks: it runs off the event loop.
  auto stage = [out = plan.out, name = item.name, bytes = std::move(*rendered)](const std::atomic<bool>&) {
    // The closure owns its grant, name and bytes, so the worker thread does not depend on this
    // coroutine's frame.
    return out.stage_upload(name, bytes);
  };
  auto staged = co_await runtime::off_loop<Result<StagedCommit>>(std::move(stage));
  if (!staged) co_return fail(staged.error());
  // Rendering and staging take time, so the earlier access checks are not enough for the final
  // step.
  if (auto published = publish(plan, item, std::move(*staged)); !published) co_return fail(published.error());
  co_return (plan.out.path() / item.name).string();
}

// The photos in order, one at a time; the first failure ends the job.
asio::awaitable<void> run_job(Plan plan) {
  const Pictures& pictures = plan.core.pictures();
  // Taken once for the job, which makes the time limit cover all photos together.
  const MonoTime started = plan.core.clock().now();
  const std::size_t total = plan.items.size();
  for (std::size_t index = 0; index < total; ++index) {
    const WorkItem& item = plan.items[index];
    pictures.update_job(plan.id, [&](Json& status) {
      status["state"] = "running";
      status["currentFile"] = item.photo.rel_path;
    });
    auto processed = co_await process_photo(plan, item, started);
    // Set inside the callback, the only place where the status can be read, and acted on after the
    // update is over.
    bool ended = false;
    pictures.update_job(plan.id, [&](Json& status) {
      if (processed) {
        status["completed"] = status["completed"].get<std::uint64_t>() + 1;
        status["details"]["completed"].push_back({{"outPath", *processed}, {"relPath", item.photo.rel_path}});
      } else {
        const std::string message(processed.error().message);
        status["failed"] = status["failed"].get<std::uint64_t>() + 1;
        status["error"] = message;
        status["details"]["failed"].push_back({{"error", message}, {"relPath", item.photo.rel_path}});
      }
      // A failed photo counts as processed: if the second of four fails, progress is 2 / 4 = 0.5,
      // with one completed and one failed.
      status["progress"] = static_cast<double>(index + 1) / static_cast<double>(total);
      if (status["failed"] != 0) {
        status["state"] = "error";
        status["currentFile"] = nullptr;
        ended = true;
      }
    });
    // Leaving here skips the final update, which would overwrite "error" with "done". Files
    // already published stay in place.
    if (ended) co_return;
  }
  pictures.update_job(plan.id, [](Json& status) {
    status["state"] = "done";
    status["currentFile"] = nullptr;
  });
}

}  // namespace

// Settles shape and integer width, while start_export applies the export limits. A quality of 300
// fails here as an invalid export; 20 passes here and is refused there as exceeding limits.
Result<Export> read_export(const OrderedJson& body) {
  static constexpr std::array<std::string_view, 6> kNames{"photos",  "outDir",      "format",
                                                          "quality", "longestEdge", "fileNameTemplate"};
  auto fields = strandel::json::record_fields(body, kNames, kNames.size());
  if (!fields) return fail(kInvalidExport);
  const auto& f = *fields;
  if (!f[0]->is_array() || !f[1]->is_string() || !f[2]->is_string() || !f[5]->is_string()) return fail(kInvalidExport);
  // These maxima match the target types, so the narrowing casts below lose nothing.
  auto quality = whole(*f[3], std::numeric_limits<std::uint8_t>::max());
  auto edge = whole(*f[4], std::numeric_limits<std::uint32_t>::max());
  if (!quality || !edge) return fail(kInvalidExport);
  Export out;
  for (const auto& entry : *f[0]) {
    auto photo = read_photo(entry);
    if (!photo) return fail(photo.error());
    out.photos.push_back(std::move(*photo));
  }
  out.out_dir = f[1]->get<std::string>();
  out.format = f[2]->get<std::string>();
  out.quality = static_cast<std::uint8_t>(*quality);
  out.longest_edge = static_cast<std::uint32_t>(*edge);
  out.file_name_template = f[5]->get<std::string>();
  return out;
}

// With "{name}-{index}.{ext}", "trip/IMG_1.CR2", "jpeg" and 3 the result is "IMG_1-3.jpeg".
Result<std::string> output_name(std::string_view file_name_template, std::string_view rel_path,
                                std::string_view format, std::size_t index) {
  // Drops the folders and the last extension only: "a.b.png" gives "a.b".
  const std::string stem = std::filesystem::path(rel_path).filename().stem().native();
  if (stem.empty() || !strandel::text::valid_utf8(stem)) return fail(Error::invalid("Invalid picture name"));
  std::string name(file_name_template);
  replace_all(name, "{name}", stem);
  replace_all(name, "{ext}", format);
  replace_all(name, "{index}", std::to_string(index));
  const std::string suffix = "." + std::string(format);
  // The size counts bytes, not characters. Refusing braces catches unknown placeholders such as
  // "{date}", and refusing slashes keeps the result a single file name.
  if (name.size() > kMaxName || name.find_first_of("/\\{}") != std::string::npos || !name.ends_with(suffix))
    return fail(kBadTemplate);
  return name;
}

Result<Json> start_export(const Core& core, const std::string& origin, const std::string& token_hash,
                          const OrderedJson& body, const asio::any_io_executor& executor) {
  auto request = read_export(body);
  if (!request) return fail(request.error());
  const bool known_format = std::find(kFormats.begin(), kFormats.end(), request->format) != kFormats.end();
  if (request->photos.empty() || request->photos.size() > kMaxPhotos || !known_format ||
      request->quality < kMinQuality || request->quality > kMaxQuality || request->longest_edge > kMaxEdge)
    return fail(Error::invalid("Picture export exceeds limits"));
  // Whatever the reason for the failure, the caller learns only that access was denied.
  auto out = core.writable_grant_at(origin, request->out_dir);
  if (!out) return fail(Error::access_denied());

  std::vector<WorkItem> items;
  for (std::size_t place = 1; place <= request->photos.size(); ++place) {
    auto item = check_photo(core, origin, *request, *out, place);
    if (!item) return fail(item.error());
    // "a.jpg" and "b/a.png" both become "a.webp" under "{name}.{ext}", and the second would clash
    // with the first. A template with {index} keeps them apart.
    const bool taken = std::any_of(items.begin(), items.end(), [&](const WorkItem& w) { return w.name == item->name; });
    if (taken) return fail(Error::invalid("Export names collide"));
    items.push_back(std::move(*item));
  }

  // Taken after the checks, so a request that fails them never occupies a permit.
  auto permit = try_permit(core.pictures().export_permit());
  if (!permit) return fail(permit.error());
  const std::string id = security::secret();
  // Read before the items move into the plan, as the reply still needs it.
  const std::size_t total = items.size();
  const MonoTime now = core.clock().now();
  // A full map gives the permit back with `permit` going out of scope.
  if (auto added = core.pictures().add_job(id, Job{origin, token_hash, now, initial_status(id, total)}, now); !added)
    return fail(added.error());

  Plan plan{core,         id, origin, token_hash, std::move(*out), std::move(items), request->format,
            request->quality, request->longest_edge, std::move(*permit)};
  // The job is registered before this, so its first update has an entry to change. Nobody awaits
  // the detached coroutine.
  asio::co_spawn(executor, run_job(std::move(plan)), asio::detached);
  return Json{{"jobId", id}, {"total", total}};
}

}  // namespace quillmoor::pictures
