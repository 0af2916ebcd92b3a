#include "quillmoor/pictures/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillmoor/core/config.h"
#include "quillmoor/core/core.h"
#include "quillmoor/core/security.h"
#include "quillmoor/fs/work_folder.h"
#include "quillmoor/fs/write.h"
#include "quillmoor/process/child.h"
#include "quillmoor/runtime/off_loop.h"
#include "quillmoor/runtime/queue_semaphore.h"

namespace quillmoor {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using picture_process::Access;
using picture_process::Command;

constexpr std::size_t kCopyChunk = 65'536;
constexpr auto kRecheck = std::chrono::milliseconds(100);
constexpr Error kInvalidPicture = Error::invalid("Unsupported or invalid picture");

bool regular_file(const std::optional<std::filesystem::path>& path) {
  std::error_code ec;
  return path && std::filesystem::is_regular_file(*path, ec);
}

// The child's side of a run: all input in, then its output to the end, then its exit.
asio::awaitable<Result<std::string>> talk(process::Child& child, const std::string& input, std::size_t limit) {
  auto written = co_await child.write_stdin(input);
  // A helper that closes its input early has failed by itself: its exit
  // status tells, not the settings.
  if (!written && written.error() != process::WriteError::closed) co_return fail(Error::storage());
  child.close_stdin();
  auto out = co_await child.read_stdout(limit);
  if (!out)
    co_return fail(out.error() == process::ReadError::limit_exceeded ? Error::invalid("Picture output exceeds limit")
                                                                      : Error::storage());
  auto exit = co_await child.wait();
  if (!exit) co_return fail(Error::storage());
  if (!exit->success()) co_return fail(kInvalidPicture);
  co_return std::move(*out);
}

// Ends with the reason to stop the child: access lost (looked at now and
// every 100 ms) or the deadline.
asio::awaitable<Error> watch(const Core& core, const Access& access, std::chrono::milliseconds child_limit) {
  const auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + child_limit;
  asio::steady_timer timer(executor);
  for (;;) {
    if (!access.satisfied(core)) co_return Error::access_denied();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return Error::invalid("Picture processing timed out");
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(kRecheck, deadline - now));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// What staging leaves: the job folder, held (with the slot) until the run ends.
struct StagedJob {
  runtime::QueuePermit slot;
  WorkFolder folder;  // dropped before the slot
};

Result<StagedJob> stage(const std::filesystem::path& temp, runtime::QueuePermit slot, confined::File source, bool raw,
                     const std::atomic<bool>& cancelled) {
  auto existing = existing_temp_bytes(temp);
  if (!existing) return fail(existing.error());
  if (*existing > picture_process::kTempBudget) return fail(Error::busy());
  auto folder = WorkFolder::create(temp);
  if (!folder) return fail(Error::storage());
  StagedJob staged{std::move(slot), std::move(*folder)};

  struct stat st{};
  if (::fstat(source.fd(), &st) != 0) return fail(Error::access_denied());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) return fail(Error::invalid("Picture is empty"));
  if (size > picture_process::kMaxSource) return fail(Error::invalid("Picture exceeds 128 MiB"));

  const auto target = staged.folder.path() / (raw ? "raw-input" : "input");
  confined::File out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return fail(Error::storage());
  std::vector<char> buffer(kCopyChunk);
  std::uint64_t copied = 0;
  // One byte past the limit is enough to see that the source grew.
  while (copied <= picture_process::kMaxSource) {
    if (cancelled.load()) return fail(Error::storage());
    const ssize_t n = ::read(source.fd(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::storage());
    if (n == 0) break;
    if (!fs::write_all(out.fd(), std::string_view(buffer.data(), static_cast<std::size_t>(n))))
      return fail(Error::storage());
    copied += static_cast<std::uint64_t>(n);
  }
  source.close();
  if (out.close() != 0) return fail(Error::storage());
  if (copied != size) return fail(Error::invalid("Picture changed"));
  return staged;
}

Status write_input(const std::filesystem::path& folder, const std::string& bytes) {
  confined::File out(::open((folder / "input").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out || !fs::write_all(out.fd(), bytes) || out.close() != 0) return fail(Error::storage());
  return {};
}

Command helper_command(const Config& config, const std::filesystem::path& folder, const std::string& secret) {
  Command helper;
  helper.program = *config.pictures_helper;
  if (config.pictures_script) helper.args.push_back(config.pictures_script->string());
  helper.cwd = folder;
  helper.extra_env.push_back("QUILLMOOR_HELPER_SECRET=" + secret);
  helper.remove_env = {"NODE_OPTIONS", "NODE_PATH", "QUILLMOOR_HELPER_SECRET"};
  return helper;
}

std::size_t output_limit(const nlohmann::json& request) {
  const auto kind = request.find("kind");
  const bool metadata = kind != request.end() && kind->is_string() && *kind == "metadata";
  return metadata ? picture_process::kMetadataLimit : picture_process::kOutputLimit;
}

// How a RAW source is developed. Only a thumbnail is developed at half size
// (its fast path); an exported photo gets every pixel the camera recorded,
// the size its metadata reports, and 16 bits a sample when its format keeps
// them.
struct Development {
  bool half = false;
  bool deep = false;
};

Development development(const nlohmann::json& request) {
  auto text = [&](const char* key) {
    const auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string kind = text("kind"), format = text("format");
  return {kind == "thumb", kind == "export" && (format == "png" || format == "tiff")};
}

// Develops "raw-input" into the TIFF "input" with the RAW converter. A
// 16-bit development takes twice the bytes of an 8-bit one; one that passes
// the converter's output limit is made again at 8 bits, so a large sensor
// still exports, as it did before.
asio::awaitable<Status> convert_raw(const Core& core, const std::filesystem::path& folder, const Access& access,
                                    std::chrono::milliseconds child_limit, Development how) {
  const auto& converter = core.config().raw_binary;
  if (!regular_file(converter)) co_return fail(Error::not_available());
  auto develop = [&](bool deep) {
    Command convert;
    convert.program = *converter;
    convert.args = {"-w", "-T", "-Z", "-", "raw-input"};
    if (deep) convert.args.insert(convert.args.begin(), "-6");
    if (how.half) convert.args.insert(convert.args.begin(), "-h");
    convert.cwd = folder;
    return picture_process::execute(core, std::move(convert), {}, access, picture_process::kOutputLimit, child_limit);
  };
  auto tiff = co_await develop(how.deep);
  if (!tiff && how.deep && tiff.error() == Error::invalid("Picture output exceeds limit")) tiff = co_await develop(false);
  if (!tiff) co_return fail(tiff.error());
  auto work = [folder, bytes = std::move(*tiff)](const std::atomic<bool>&) { return write_input(folder, bytes); };
  auto written = co_await runtime::off_loop<Status>(std::move(work));
  co_return written;
}

}  // namespace

bool picture_process::Access::satisfied(const Core& core) const {
  if (!core.authorized_hash(origin, token_hash)) return false;
  for (const auto& id : grant_ids)
    if (!core.media_authorized(origin, token_hash, id)) return false;
  return true;
}

asio::awaitable<Result<std::string>> picture_process::execute(Core core, Command command, std::string input,
                                                              Access access, std::size_t limit,
                                                              std::chrono::milliseconds child_limit) {
  process::Spec spec;
  spec.program = command.program;
  spec.args = std::move(command.args);
  spec.cwd = command.cwd;
  spec.extra_env = std::move(command.extra_env);
  spec.remove_env = std::move(command.remove_env);
  spec.pipe_stdin = true;
  auto child = process::Child::spawn(co_await asio::this_coro::executor, spec);
  if (!child) co_return fail(child.error() == process::SpawnError::no_pipe ? Error::storage() : Error::not_available());

  auto raced = co_await (talk(*child, input, limit) || watch(core, access, child_limit));
  Result<std::string> outcome = raced.index() == 0 ? std::move(std::get<0>(raced)) : fail(std::get<1>(raced));
  if (!outcome) {
    child->kill();
    co_await child->wait();
  }
  if (!access.satisfied(core)) outcome = fail(Error::access_denied());
  co_return outcome;
}

struct Processor::Shared {
  std::filesystem::path temp;
  runtime::QueueSemaphore slot{1};
  picture_process::Seams seams;
};

Result<Processor> Processor::create(const std::filesystem::path& settings_dir, picture_process::Seams seams) {
  auto s = std::make_shared<Shared>();
  s->temp = settings_dir / "pictures-temp";
  s->seams = seams;
  std::error_code ec;
  std::filesystem::create_directories(s->temp, ec);
  if (ec || !std::filesystem::is_directory(s->temp, ec)) return fail(Error::storage());
  // Job folders of a crashed run would count against the budget for ever.
  remove_stale_work_folders(s->temp);
  return Processor(std::move(s));
}


namespace {

// Steps up to the staged source: the slot (waited for in turn, bounded), then
// the copy into a new job folder on a thread of its own.
asio::awaitable<Result<StagedJob>> take_slot_and_stage(Processor::Shared& s, confined::File source, bool raw) {
  asio::steady_timer slot_timer(co_await asio::this_coro::executor, s.seams.slot_wait);
  auto got = co_await (s.slot.acquire() || slot_timer.async_wait(asio::use_awaitable));
  if (got.index() != 0) co_return fail(Error::busy());
  // Named, not a temporary inside the co_await: this compiler mishandles those.
  auto work = [temp = s.temp, slot = std::move(std::get<0>(got)), source = std::move(source), raw](
                  const std::atomic<bool>& cancelled) mutable {
    return stage(temp, std::move(slot), std::move(source), raw, cancelled);
  };
  auto staged = co_await runtime::off_loop<Result<StagedJob>>(std::move(work));
  co_return staged;
}

}  // namespace

asio::awaitable<Result<std::string>> Processor::run(Core core, nlohmann::json request, confined::File source, bool raw,
                                                    Access access) const {
  auto staged = co_await take_slot_and_stage(*s_, std::move(source), raw);
  if (!staged) co_return fail(staged.error());
  const auto folder = staged->folder.path();
  if (!access.satisfied(core)) co_return fail(Error::access_denied());

  const Config& config = core.config();
  if (raw) {
    auto converted = co_await convert_raw(core, folder, access, s_->seams.child_limit, development(request));
    if (!converted) co_return fail(converted.error());
  }

  const std::string secret = security::secret();
  request["secret"] = secret;
  if (!regular_file(config.pictures_helper)) co_return fail(Error::not_available());
  Command helper = helper_command(config, folder, secret);
  const std::size_t limit = output_limit(request);
  std::string input = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The staged folder (and with it the slot) goes when this frame ends,
  // whether the run finished or its caller stopped waiting.
  auto answer = co_await picture_process::execute(core, std::move(helper), std::move(input), access, limit,
                                                  s_->seams.child_limit);
  co_return answer;
}

}  // namespace quillmoor
