#include "quillmoor/media/proxy.h"

#include <sys/stat.h>

#include <cerrno>

#include "quillmoor/core/security.h"

namespace quillmoor::proxy {
namespace {

std::string decimal(unsigned __int128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

}  // namespace

Result<std::string> version(const confined::File& file) {
  struct stat st{};
  if (::fstat(file.fd(), &st) != 0 || st.st_mtim.tv_sec < 0) return fail(Error::access_denied());
  const unsigned __int128 ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
                               static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  return security::hash(std::to_string(static_cast<std::uint64_t>(st.st_size)) + ":" + decimal(ns));
}

std::vector<std::string> build_arguments(H264Encoder encoder) {
  // Fits 1280x720 without ever enlarging; sides are even for the encoder,
  // and at least 2 so that a one-pixel side still encodes.
  std::vector<std::string> args{"-map", "0:v:0", "-map", "0:a:0?", "-vf",
                                "scale=w='max(2,min(iw,1280))':h='max(2,min(ih,720))':"
                                "force_original_aspect_ratio=decrease:force_divisible_by=2"};
  for (auto& a : h264_codec_arguments(encoder, {"-allow_sw", "1"})) args.push_back(std::move(a));
  for (const char* a : {"-b:v", "8M", "-g", "1", "-pix_fmt", "yuv420p", "-threads", "2", "-c:a", "aac", "-b:a",
                        "128k", "-movflags", "empty_moov+frag_keyframe", "-f", "mp4", "pipe:1"})
    args.emplace_back(a);
  return args;
}

Asset::~Asset() {
  // A file that is already gone was removed by whoever made room.
  const int rc = dir_.unlink(name_);
  if (rc != 0 && rc != ENOENT) stranded_->fetch_add(size_);
}

std::string_view state_text(State state) {
  switch (state) {
    case State::pending: return "pending";
    case State::building: return "building";
    case State::ready: return "ready";
    case State::error: return "error";
  }
  return "error";
}

nlohmann::json Job::response() const {
  using json = nlohmann::json;
  const bool ready = state == State::ready;
  return json{{"error", error ? json(*error) : json(nullptr)},
              {"progress", ready ? 1.0 : 0.0},
              {"state", state_text(state)},
              {"url", ready ? json("/video/" + std::string(media::kProxyPrefix) + id + ".mp4") : json(nullptr)}};
}

}  // namespace quillmoor::proxy
