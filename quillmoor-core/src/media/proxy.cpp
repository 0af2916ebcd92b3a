#include "quillmoor/media/proxy.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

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

Rate rate_for(double duration) {
  Rate rate;
  if (!std::isfinite(duration) || duration <= 0) return rate;
  // What the output may hold, less a share for the container's fragments
  // and the encoder's swings around its target, and less the sound.
  const double bits = static_cast<double>(Proxies::kOutputLimit) * 8 * 0.85;
  const double video = bits / duration - 128'000;
  if (video >= 8'000'000) return rate;
  // Too long for every frame a key frame at full rate: key frames every half
  // second or so keep seeking quick, and the rate shrinks to fit.
  rate.keyframe_interval = 12;
  rate.video_bps = static_cast<std::uint64_t>(std::max(video, 100'000.0));
  return rate;
}

std::vector<std::string> build_arguments(H264Encoder encoder, Rate rate) {
  // Fits 1280x720 without ever enlarging; sides are even for the encoder,
  // and at least 2 so that a one-pixel side still encodes.
  std::vector<std::string> args{"-map", "0:v:0", "-map", "0:a:0?", "-vf",
                                "scale=w='max(2,min(iw,1280))':h='max(2,min(ih,720))':"
                                "force_original_aspect_ratio=decrease:force_divisible_by=2"};
  for (auto& a : h264_codec_arguments(encoder, {"-allow_sw", "1"})) args.push_back(std::move(a));
  const std::string bps = std::to_string(rate.video_bps);
  // The peak is held to the target too, so the file's size follows the rate.
  for (const std::string& a :
       {std::string("-b:v"), bps, std::string("-maxrate"), bps, std::string("-bufsize"), std::to_string(rate.video_bps * 2),
        std::string("-g"), std::to_string(rate.keyframe_interval)})
    args.push_back(a);
  for (const char* a : {"-pix_fmt", "yuv420p", "-threads", "2", "-c:a", "aac", "-b:a", "128k", "-movflags",
                        "empty_moov+frag_keyframe", "-f", "mp4", "pipe:1"})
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
