#include "quillmoor/media/conversion.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "quillmoor/core/config.h"
#include "quillmoor/core/core.h"
#include "quillmoor/core/security.h"
#include "quillmoor/fs/work_folder.h"
#include "quillmoor/grants/grants.h"
#include "quillmoor/media/file_name.h"
#include "quillmoor/media/tools.h"
#include "quillmoor/runtime/blocking.h"
#include "quillmoor/runtime/cancel.h"
#include "strandel/text/encoding.h"

namespace quillmoor::conversion {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
namespace fsys = std::filesystem;
using json = nlohmann::json;

constexpr std::size_t kProbeLimit = 1'048'576;

Result<confined::File> open_anew(const fsys::path& path) {
  confined::File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail(Error::storage());
  return file;
}

// Upload-time folder: the recording written into a fresh work folder.
struct Work {
  std::optional<WorkFolder> folder;  // optional only so that the pool's result type can be made empty
  fsys::path upload;
  confined::File upload_file;  // the recording is written here as it arrives
  fsys::path output;
  confined::File output_file;  // ffmpeg's answer is written here as it comes
};

// A new empty file of a generated name in `folder`.
Result<std::pair<fsys::path, confined::File>> make_temp(const fsys::path& folder, std::string_view prefix) {
  std::string name = (folder / prefix).string() + "-XXXXXX";
  confined::File file(::mkostemp(name.data(), O_CLOEXEC));
  if (!file) return fail(Error::storage());
  return std::pair{fsys::path(name), std::move(file)};
}

Result<Work> prepare(const fsys::path& data_dir) {
  const fsys::path temp = data_dir / "conversion-temp";
  std::error_code ec;
  fsys::create_directories(temp, ec);
  if (ec || !fsys::is_directory(temp, ec)) return fail(Error::storage());
  // Folders of conversions that never ended (a crash) would count for ever.
  remove_stale_work_folders(temp);
  auto existing = existing_temp_bytes(temp);
  if (!existing) return fail(existing.error());
  if (*existing > kWorkBytesLimit) return fail(Error::busy());
  auto folder = WorkFolder::create(temp);
  if (!folder) return fail(Error::storage());
  auto upload = make_temp(folder->path(), "upload");
  if (!upload) return fail(upload.error());
  auto output = make_temp(folder->path(), "output");
  if (!output) return fail(output.error());
  return Work{std::move(*folder), std::move(upload->first), std::move(upload->second), std::move(output->first),
              std::move(output->second)};
}

json first_video(const json& probe) {
  auto streams = probe.find("streams");
  if (streams == probe.end() || !streams->is_array() || streams->empty()) return nullptr;
  for (const auto& s : *streams)
    if (s.is_object() && s.contains("codec_type") && s["codec_type"] == "video") return s;
  return nullptr;
}

std::uint64_t side(const json& stream, const char* key) {
  auto v = stream.find(key);
  if (v == stream.end() || !v->is_number_integer()) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto n = v->get<std::int64_t>();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

double duration_of(const json& probe) {
  auto format = probe.find("format");
  if (format == probe.end() || !format->is_object()) return 0;
  auto d = format->find("duration");
  if (d == format->end() || !d->is_string()) return 0;
  const std::string& text = d->get_ref<const std::string&>();
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size()) return 0;
  return value;
}

// Under the state mutex: the caller still holds its token and this grant as
// its live, writable active grant, and its request was not answered with a
// time-out; then the file takes its final name.
Status commit(const Core& core, std::string_view origin, std::string_view token_hash, const std::string& grant_id,
              StagedCommit staged) {
  return core.commit_write(WriteCheck{origin, token_hash, grant_id, /*active=*/true}, [&]() -> Status {
    if (!runtime::commit_allowed()) return fail(Error::timeout());
    return std::move(staged)();
  });
}

// One ffprobe run on a file of the work folder (its own, so linked for the
// run rather than copied), read as JSON.
asio::awaitable<Result<json>> probe(Core core, std::string origin, std::string token_hash, std::string grant_id,
                                    fsys::path path, std::string media_name, Error unreadable,
                                    std::shared_ptr<runtime::Permit> permit = {}) {
  auto file = open_anew(path);
  if (!file) co_return fail(file.error());
  auto run = core.media_tools().process(core, origin, token_hash, grant_id, media_name, std::move(*file),
                                        {"-show_format", "-show_streams", "-of", "json"}, kProbeLimit,
                                        Tool::ffprobe, Source::owned, std::move(permit));
  auto out = co_await std::move(run);
  if (!out) co_return fail(out.error());
  json parsed = json::parse(*out, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) co_return fail(unreadable);
  co_return parsed;
}

// The recording's probe and what it must show: a video of allowed size.
asio::awaitable<Result<Picture>> inspect(Core core, std::string origin, std::string token_hash, std::string grant_id,
                                         fsys::path upload, std::shared_ptr<runtime::Permit> permit) {
  auto first = probe(std::move(core), std::move(origin), std::move(token_hash), std::move(grant_id),
                     std::move(upload), "input.webm", Error::invalid("Invalid recording metadata"),
                     std::move(permit));
  auto metadata = co_await std::move(first);
  if (!metadata) co_return fail(metadata.error());
  co_return recording_picture(*metadata);
}

// The encode runs beside the recording's probe: a refused recording stops
// it, and its own outcome waits for the probe's.
struct StopWhenTheProbeRefuses {
  asio::cancellation_type_t operator()(const std::exception_ptr& e, const Result<Picture>& r) const {
    return e || !r ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
  asio::cancellation_type_t operator()(const std::exception_ptr& e, const Result<std::uint64_t>&) const {
    return e ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

// The converted file staged in the target folder, not yet under its name;
// without a staged file when the sub-folder has to be made first.
struct Filing {
  fsys::path target;
  std::optional<StagedCommit> staged;
};

// Stages the converted file into the target folder. A sub-folder that is
// not there yet is made only when `create` is set: a refused recording must
// not leave an empty folder behind. Blocking.
Result<Filing> stage_into_grant(const Grant& grant, const std::optional<std::string>& dir, const std::string& out,
                                const fsys::path& output, bool create) {
  std::optional<Grant> sub;
  if (dir) {
    auto made = grant.subdirectory(*dir, create);
    if (!made && !create) return Filing{};
    if (!made) return fail(made.error());
    sub.emplace(std::move(*made));
  }
  const Grant& target = sub ? *sub : grant;
  auto reader = open_anew(output);
  if (!reader) return fail(reader.error());
  auto staged = target.stage_reader(out, std::move(*reader), kRecordingLimit);
  if (!staged) return fail(staged.error());
  return Filing{target.path(), std::move(*staged)};
}

// A checked request on its way to the committed file.
struct Conversion {
  Core core;
  std::string origin;
  std::string token_hash;
  Grant grant;
  Query query;
  Work work;
  std::shared_ptr<runtime::CancelFlag> cancel;
  asio::any_io_executor blocking;
};

asio::awaitable<Result<json>> run_conversion(std::shared_ptr<Conversion> job);

// Sides are reported as the padded, even sizes of the converted picture.
json reply(const Grant& grant, const fsys::path& target, const Query& query, double duration, std::uint64_t width,
           std::uint64_t height) {
  const auto even = [](std::uint64_t n) { return n + (n % 2); };
  const std::string& out = *query.out;
  return json{{"absDir", target.string()},
              {"baseDir", grant.path().string()},
              {"dir", query.dir ? json(*query.dir) : json(nullptr)},
              {"durationSec", duration},
              {"filename", out},
              {"height", even(height)},
              {"ok", true},
              {"relativePath", query.dir ? *query.dir + "/" + out : out},
              {"width", even(width)}};
}

}  // namespace

Result<Query> read_query(const std::optional<std::string>& raw) {
  const std::string_view text = raw ? std::string_view(*raw) : std::string_view();
  std::vector<std::string_view> parts;
  for (std::size_t pos = 0;;) {
    const auto amp = text.find('&', pos);
    parts.push_back(text.substr(pos, amp == std::string_view::npos ? text.npos : amp - pos));
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  for (auto part : parts)
    if (part.find('=') == std::string_view::npos) return fail(Error::invalid("Invalid conversion query"));
  Query query;
  for (auto part : parts) {
    const auto eq = part.find('=');
    const std::string_view key = part.substr(0, eq);
    auto value = media::decode_file(part.substr(eq + 1));
    if (!value) return fail(value.error());
    auto* field = key == "out" ? &query.out : key == "dir" ? &query.dir : nullptr;
    if (field == nullptr || *field) return fail(Error::invalid("Unknown or duplicate conversion field"));
    *field = std::move(*value);
  }
  if (!query.out) return fail(Error::invalid("Expected output filename"));
  if (auto ok = grants::validate_relative(*query.out); !ok) return fail(ok.error());
  if (query.out->find('/') != std::string::npos || !strandel::text::ascii_lower(*query.out).ends_with(".mp4"))
    return fail(Error::invalid("Expected MP4 filename"));
  if (query.dir)
    if (auto ok = grants::validate_relative(*query.dir); !ok) return fail(ok.error());
  return query;
}

Status check_recording_type(const Result<std::string>& type) {
  if (!type || *type != "application/octet-stream") return fail(Error::invalid("Expected binary WebM"));
  return {};
}

Status check_recording_head(std::string_view head) {
  if (!head.starts_with("\x1A\x45\xDF\xA3")) return fail(Error::invalid("Expected WebM recording"));
  return {};
}

Result<Picture> recording_picture(const json& probe) {
  const json video = first_video(probe);
  if (video.is_null()) return fail(Error::invalid("Recording has no video"));
  const Picture picture{side(video, "width"), side(video, "height")};
  if (picture.width < 1 || picture.width > kMaxSide || picture.height < 1 || picture.height > kMaxSide ||
      picture.width * picture.height > kMaxPixels)
    return fail(Error::invalid("Recording resolution exceeds limits"));
  return picture;
}

Result<double> converted_duration(const json& probe) {
  const double duration = duration_of(probe);
  if (!std::isfinite(duration) || duration <= 0 || duration > kMaxSeconds)
    return fail(Error::invalid("Recording duration exceeds ten minutes"));
  return duration;
}

std::vector<std::string> arguments(H264Encoder encoder) {
  std::vector<std::string> args = h264_codec_arguments(encoder);
  for (const char* a : {"-b:v", "8000000", "-map", "0:v:0", "-map", "0:a:0?", "-map_metadata", "-1", "-vf",
                        "pad=ceil(iw/2)*2:ceil(ih/2)*2", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k",
                        "-movflags", "frag_keyframe+empty_moov", "-f", "mp4", "pipe:1"})
    args.emplace_back(a);
  return args;
}

asio::awaitable<Result<json>> convert(Core core, std::string origin, std::string token_hash, Upload request,
                                      asio::any_io_executor blocking) {
  auto permit = try_permit(core.upload_permits());
  if (!permit) co_return fail(permit.error());
  auto query = read_query(request.query);
  if (!query) co_return fail(query.error());
  const std::string& out = *query->out;

  auto grant = core.active_grant(origin);
  if (!grant) co_return fail(Error::access_denied());
  if (auto ok = grant->validate_write_name(out); !ok) co_return fail(ok.error());
  if (!core.media_authorized(origin, token_hash, grant->id())) co_return fail(Error::access_denied());

  if (auto ok = check_recording_type(request.content_type); !ok) co_return fail(ok.error());
  // The work folder comes first, so that the recording goes into it as it
  // arrives instead of being held whole.
  auto prepared = runtime::on_pool(blocking, [data_dir = core.config().data_dir] { return prepare(data_dir); });
  auto work = co_await std::move(prepared);
  if (!work) co_return fail(work.error());
  auto read = request.read_body_into(work->upload_file.fd(), kRecordingLimit);
  auto length = co_await std::move(read);
  if (!length) co_return fail(length.error() == Error::storage() ? length.error()
                                                                 : Error::invalid("Recording exceeds 128 MiB"));
  char head[4] = {};
  const ssize_t got = *length < sizeof head ? 0 : ::pread(work->upload_file.fd(), head, sizeof head, 0);
  if (auto ok = check_recording_head(std::string_view(head, got > 0 ? static_cast<std::size_t>(got) : 0)); !ok)
    co_return fail(ok.error());
  if (work->upload_file.close() != 0) co_return fail(Error::storage());
  auto run = run_conversion(std::make_shared<Conversion>(Conversion{std::move(core), std::move(origin),
                                                                    std::move(token_hash), std::move(*grant),
                                                                    std::move(*query), std::move(*work),
                                                                    request.cancel, std::move(blocking)}));
  co_return co_await std::move(run);
}

namespace {

// From the checked request to the committed file.
asio::awaitable<Result<json>> run_conversion(std::shared_ptr<Conversion> job) {
  const Core& core = job->core;
  const std::string& origin = job->origin;
  const std::string& token_hash = job->token_hash;
  const Grant& grant = job->grant;
  const Query& query = job->query;
  const auto& blocking = job->blocking;
  const std::string& out = *query.out;
  Work* work = &job->work;
  MediaTools& tools = core.media_tools();

  // The recording's probe and its encode run at once under one permit, so
  // together they count as the one run that the probe alone would be. The
  // encoder is asked (once a process) before the encode starts.
  auto asking = tools.request_permit();
  auto permit = co_await std::move(asking);
  if (!permit) co_return fail(permit.error());
  auto encode = [](std::shared_ptr<Conversion> job,
                   std::shared_ptr<runtime::Permit> permit) -> asio::awaitable<Result<std::uint64_t>> {
    const Core& core = job->core;
    MediaTools& tools = core.media_tools();
    auto ask = tools.h264_encoder();
    const H264Encoder encoder = co_await std::move(ask);
    auto upload = open_anew(job->work.upload);
    if (!upload) co_return fail(upload.error());
    auto run = tools.process_into(core, job->origin, job->token_hash, job->grant.id(), "input.webm",
                                  std::move(*upload), arguments(encoder), kRecordingLimit, Tool::ffmpeg,
                                  job->work.output_file.fd(), Source::owned, std::move(permit));
    co_return co_await std::move(run);
  };
  const auto executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, inspect(core, origin, token_hash, grant.id(), work->upload, *permit), asio::deferred),
      asio::co_spawn(executor, encode(job, *permit), asio::deferred));
  permit->reset();
  auto [order, inspect_error, picture, encode_error, converted] =
      co_await group.async_wait(StopWhenTheProbeRefuses{}, asio::deferred);
  // A refused probe is the answer even though it stopped the encode with an
  // exception of its own.
  if (inspect_error) std::rethrow_exception(inspect_error);
  if (!picture) co_return fail(picture.error());
  if (encode_error) std::rethrow_exception(encode_error);
  if (!converted) co_return fail(converted.error());
  const auto [width, height] = *picture;
  if (work->output_file.close() != 0) co_return fail(Error::storage());

  // The copy into the folder does not need the answer's probe, only its
  // commit does: both run at once, and the probe's verdict is read first.
  auto third = probe(core, origin, token_hash, grant.id(), work->output, "output.mp4",
                     Error::invalid("Invalid converted recording"));
  auto staging = runtime::on_pool(blocking, [grant, dir = query.dir, out, output = work->output] {
    return stage_into_grant(grant, dir, out, output, false);
  });
  auto checked = co_await (std::move(third) && std::move(staging));
  auto& final_probe = std::get<0>(checked);
  auto& filing = std::get<1>(checked);
  if (!final_probe) co_return fail(final_probe.error());
  const auto duration = converted_duration(*final_probe);
  if (!duration) co_return fail(duration.error());
  if (!filing) co_return fail(filing.error());
  if (!filing->staged) {
    auto made = runtime::on_pool(blocking, [grant, dir = query.dir, out, output = work->output] {
      return stage_into_grant(grant, dir, out, output, true);
    });
    filing = co_await std::move(made);
    if (!filing) co_return fail(filing.error());
  }

  auto commit_it = runtime::on_pool(blocking, [core, origin, token_hash, grant_id = grant.id(),
                                               staged = std::move(*filing->staged), flag = job->cancel]() mutable {
    runtime::CommitScope scope(std::move(flag));
    return commit(core, origin, token_hash, grant_id, std::move(staged));
  });
  auto committed = co_await std::move(commit_it);
  if (!committed) co_return fail(committed.error());
  const fsys::path& target = filing->target;

  co_return reply(grant, target, query, *duration, width, height);
}

}  // namespace

}  // namespace quillmoor::conversion
