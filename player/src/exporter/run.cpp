#include "exporter/run.h"

#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "decode/decoder.h"
#include "exporter/muxer.h"
#include "exporter/plan.h"
#include "log.h"
#include "media/resolver.h"

namespace player::exporter {
namespace {

using namespace std::chrono_literals;
using strandel::timeline::LayerKind;

constexpr auto kFrameWait = 20s;
constexpr std::uint64_t kAudioChunk = 1024;
constexpr double kKeepAhead = 1.0;  // seconds: slots of clips starting this soon stay

struct Slot {
  std::optional<decode::Decoder> decoder;
  std::optional<std::string> shown;
};

std::uint64_t audio_frame_at(double seconds) {
  const double v = std::round(seconds * kAudioRate);
  return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

}  // namespace

std::string slot_key(std::string_view clip_id, std::string_view file) {
  std::string key(clip_id);
  key += '\x1f';
  key += file;
  return key;
}

std::expected<std::filesystem::path, std::string> run(const Job& job, const ProgressFn& progress, Stage& stage,
                                                      const AudioFn& audio) {
  const auto& project = job.project;
  const Plan p = plan(project, job.options);
  auto resolver = media::Resolver::create();
  if (!resolver) return std::unexpected(resolver.error());

  std::error_code ignored;
  std::filesystem::create_directories(job.options.output.parent_path(), ignored);

  MuxerSetup setup{job.options.output, p.width, p.height, p.canvas_width, p.canvas_height, p.fps};
  auto muxer = Muxer::create(setup, job.options);
  if (!muxer) return std::unexpected(muxer.error());
  Muxer& mux = **muxer;

  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(p.canvas_width) * p.canvas_height * 4, 0);
  std::map<std::string, Slot> slots;
  std::set<std::string> missing;
  std::uint64_t position = audio_frame_at(p.start);
  std::vector<float> chunk;

  for (std::uint64_t i = 0; i < p.frames; ++i) {
    if (job.cancel && job.cancel->load()) return std::unexpected(std::string("afgebroken"));
    const double t = p.start + static_cast<double>(i) / p.fps;
    const auto layers = strandel::timeline::layers_at(project, t);
    std::vector<std::string> keys;
    keys.reserve(layers.size());

    for (const auto& layer : layers) {
      const std::string key = slot_key(layer.clip_id, layer.file);
      keys.push_back(key);
      Slot& slot = slots[key];
      switch (layer.kind.tag) {
        case LayerKind::Tag::Video: {
          if (!slot.decoder) {
            const auto path = resolver->resolve(layer.file);
            if (!path) {
              if (missing.insert(layer.file).second) log::exporter().warn("export: bron ontbreekt: {}", layer.file);
              continue;
            }
            slot.decoder.emplace(decode::Decoder::open(*path));
            slot.decoder->seek_dir(true, layer.reverse, layer.source_time);
          }
          auto wanted = slot.decoder->frame_for(kFrameWait, layer.source_time);
          if (auto* frame = std::get_if<decode::Frame>(&wanted)) {
            stage.upload(key, *frame);
          } else if (std::holds_alternative<decode::TimedOut>(wanted)) {
            log::exporter().warn("export: geen frame voor {} op {:.3}s", layer.file, layer.source_time);
          }
          break;
        }
        case LayerKind::Tag::Image:
        case LayerKind::Tag::Placeholder:
        case LayerKind::Tag::Composition:
          // Stills, cards and composition frames come with their loaders.
          break;
      }
    }

    if (auto r = stage.render(layers, keys, t, rgba); !r) return std::unexpected(r.error());
    if (auto r = mux.encode_picture(rgba, static_cast<std::int64_t>(i)); !r) return std::unexpected(r.error());

    if (mux.has_audio()) {
      const std::uint64_t target = audio_frame_at(p.start + static_cast<double>(i + 1) / p.fps);
      while (position < target) {
        const std::uint64_t n = std::min(target - position, kAudioChunk);
        chunk.assign(n * 2, 0.0f);
        if (auto r = audio(position, chunk); !r) return std::unexpected(r.error());
        position += n;
        if (auto r = mux.push_audio(chunk); !r) return std::unexpected(r.error());
      }
    }

    // Only slots of visible clips and clips starting within a second stay.
    std::set<std::string> keep(keys.begin(), keys.end());
    for (const auto& u : strandel::timeline::upcoming(project, t, kKeepAhead)) keep.insert(slot_key(u.clip_id, u.file));
    for (auto it = slots.begin(); it != slots.end();) {
      if (keep.contains(it->first)) {
        ++it;
      } else {
        stage.drop(it->first);
        it = slots.erase(it);
      }
    }
    if (progress) progress(Progress{i + 1, p.frames});
  }

  if (auto r = mux.finish(); !r) return std::unexpected(r.error());
  return job.options.output;
}

}  // namespace player::exporter
