#include "exporter/run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "audio/voices.h"
#include "decode/decoder.h"
#include "exporter/encoder_thread.h"
#include "exporter/muxer.h"
#include "exporter/plan.h"
#include "exporter/yuv_grade.h"
#include "images/images.h"
#include "log.h"
#include "media/resolver.h"
#include "slot.h"
#include "strandel/text/caption.h"
#include "textlayer/fonts.h"
#include "textlayer/text_layer.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace player::exporter {
namespace {

using namespace std::chrono_literals;
using strandel::timeline::LayerKind;

constexpr auto kFrameWait = 20s;
constexpr std::uint64_t kAudioChunk = 1024;
constexpr double kKeepAhead = 1.0;  // seconds: slots of clips starting this soon stay

std::uint64_t audio_frame_at(double seconds) {
  const double v = std::round(seconds * kAudioRate);
  return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

}  // namespace

audio::Mixer export_mixer(double start) {
  audio::Mixer mixer;
  mixer.running = true;
  mixer.position = audio_frame_at(start);
  mixer.export_chains = start <= 0;
  mixer.wait_for_rings = true;
  return mixer;
}

namespace {

bool listed(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Starts a video layer's decoder at its source time, unless the file is
// missing (reported once a file).
void open_decoder(const media::Resolver& resolver, const strandel::timeline::Layer& layer, Slot& slot,
                  std::vector<std::string>& missing) {
  if (slot.decoder) return;
  const auto path = resolver.resolve(layer.file);
  if (!path) {
    if (!listed(missing, layer.file)) {
      log::exporter().warn("export: bron ontbreekt: {}", layer.file);
      missing.push_back(layer.file);
    }
    return;
  }
  slot.decoder.emplace(decode::Decoder::open(*path));
  slot.decoder->seek_dir(true, layer.reverse, layer.source_time);
}

// Brings a slot's texture up to date for the layer at this frame.
class Sources {
 public:
  Sources(const Job& job, const Plan& plan, const media::Resolver& resolver, Stage& stage,
          std::vector<std::string>& missing)
      : job_(job), plan_(plan), resolver_(resolver), stage_(stage), missing_(missing) {}

  // An error ends the export: a video source that does not open.
  std::expected<void, std::string> update(const strandel::timeline::Layer& layer, const std::string& key,
                                          Slot& slot) {
    switch (layer.kind.tag) {
      case LayerKind::Tag::Video:
        return video(layer, slot);
      case LayerKind::Tag::Image:
        if (!slot.identity) image(layer, key, slot);
        break;
      case LayerKind::Tag::Placeholder:
        if (slot.identity != layer.kind.label) {
          const auto card = textlayer::placeholder(layer.kind.label, plan_.canvas_width, plan_.canvas_height);
          stage_.upload_rgba(key, card.width, card.height, card.pixels.data());
          slot.identity = layer.kind.label;
        }
        break;
      case LayerKind::Tag::Composition:
        if (!job_.comps) break;
        if (auto frame = job_.comps->frame(layer.clip_id, layer.local_time); frame && frame->picture) {
          if (slot.identity != frame->label) {
            stage_.upload_rgba(key, frame->picture->width, frame->picture->height, frame->picture->pixels.data());
            slot.identity = frame->label;
          }
        }
        break;
    }
    return {};
  }

 private:
  std::expected<void, std::string> video(const strandel::timeline::Layer& layer, Slot& slot) {
    open_decoder(resolver_, layer, slot, missing_);
    if (!slot.decoder) return {};
    auto wanted = slot.decoder->frame_for(kFrameWait, layer.source_time);
    if (auto* frame = std::get_if<decode::Frame>(&wanted)) {
      slot.latest = std::move(*frame);
      slot.uploaded = false;
    } else if (std::holds_alternative<decode::TimedOut>(wanted)) {
      log::exporter().warn("export: geen frame voor {} op {:.3f}s", layer.file, layer.source_time);
    } else if (auto failure = slot.decoder->failure(); failure && *failure != decode::kNoVideo) {
      // A file that is there but does not open would otherwise become a
      // silent black stretch in a file reported as done.
      return std::unexpected(fmt::format("decoder {}: {}", layer.file, *failure));
    }
    return {};
  }

  // A still is tried once a slot, whether it loads or not.
  void image(const strandel::timeline::Layer& layer, const std::string& key, Slot& slot) {
    slot.identity = layer.file;
    const auto path = resolver_.resolve(layer.file);
    if (!path) {
      log::exporter().warn("export: afbeelding ontbreekt: {}", layer.file);
      return;
    }
    auto picture = images::load(*path);
    if (!picture) {
      log::exporter().warn("export: {}", picture.error());
      return;
    }
    auto kept = std::make_shared<const images::Rgba>(std::move(*picture));
    stage_.upload_rgba(key, kept->width, kept->height, kept->pixels.data());
    slot.picture = std::move(kept);
  }

  const Job& job_;
  const Plan& plan_;
  const media::Resolver& resolver_;
  Stage& stage_;
  std::vector<std::string>& missing_;
};

// The decoded picture of a frame whose only layer is a video filling the
// whole canvas untouched (no grade, placement, fade or caption) in the
// encoder's own colours (8-bit BT.709 limited range, SDR) and size: the
// compositor would draw it as it is, so it can go to the encoder directly.
const decode::Frame* untouched(const strandel::model::Project& project, const Plan& plan,
                               const std::vector<strandel::timeline::Layer>& layers, const Slot& slot, double t) {
  if (layers.size() != 1 || !slot.latest || !slot.latest->picture) return nullptr;
  const auto& layer = layers[0];
  const auto& frame = *slot.latest;
  const auto& m = layer.transform;
  const bool placed = m.x == 0 && m.y == 0 && m.scale == 1 && m.rotation == 0 && m.opacity >= 1;
  const bool graded = !(layer.grade.params == strandel::color::GradeParams{}) || layer.grade.curve ||
                      !layer.grade.luts.empty();
  const bool shaped = frame.turn.identity() && frame.sar == 1.0f;
  const bool colours = shaped && frame.layout == decode::kNv12 && frame.transfer == decode::kSdr && !frame.full_range &&
                       frame.kr == 0.2126f && frame.kb == 0.0722f;
  const bool sized = static_cast<std::uint32_t>(frame.width()) == plan.canvas_width &&
                     static_cast<std::uint32_t>(frame.height()) == plan.canvas_height &&
                     plan.width == plan.canvas_width && plan.height == plan.canvas_height;
  if (layer.kind.tag != LayerKind::Tag::Video || !placed || graded || !colours || !sized) return nullptr;
  if (strandel::text::overlay_key(project, t) != 0) return nullptr;
  return &frame;
}

std::optional<decode::Frame> shared(const decode::Frame& frame);

// The frame's layers as the processor draws them, when it can draw every one
// of them: videos over the whole canvas and stills, each with only affine
// colour steps. Layers the stage would leave out (nothing decoded or loaded
// yet) are left out here too. `placed`: the stills as last placed, by slot
// key, taken again while they stay where they are.
std::optional<YuvScene> processor_scene(const std::vector<strandel::timeline::Layer>& layers,
                                        const std::vector<std::string>& keys, std::map<std::string, Slot>& slots,
                                        std::map<std::string, std::shared_ptr<const PlacedPicture>>& placed,
                                        const Stage& stage, const Plan& plan) {
  YuvScene scene;
  scene.layers.reserve(layers.size());
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const auto& layer = layers[i];
    const Slot& slot = slots[keys[i]];
    switch (layer.kind.tag) {
      case LayerKind::Tag::Video: {
        if (!slot.latest) break;
        auto grade = yuv_grade(layer, *slot.latest, plan.canvas_width, plan.canvas_height);
        if (!grade) return std::nullopt;
        auto frame = shared(*slot.latest);
        if (!frame) return std::nullopt;
        YuvLayer drawn;
        drawn.grade = *grade;
        drawn.video = std::move(frame);
        scene.layers.push_back(std::move(drawn));
        break;
      }
      case LayerKind::Tag::Image: {
        if (!slot.picture) break;
        auto& kept = placed[keys[i]];
        kept = yuv_picture(layer, slot.picture, plan.canvas_width, plan.canvas_height, std::move(kept));
        if (!kept) return std::nullopt;
        YuvLayer drawn;
        drawn.placed = kept;
        scene.layers.push_back(std::move(drawn));
        break;
      }
      default:
        if (stage.has(keys[i])) return std::nullopt;
        break;
    }
  }
  return scene;
}

// The error of a voice whose file is there but did not open: a silent
// stretch in a file reported as done would hide it.
std::optional<std::string> unopened_voice(audio::Mixer& mixer) {
  for (auto& voice : mixer.voices) {
    std::lock_guard lock(voice.ring->mutex);
    if (voice.ring->inner.failure) return voice.ring->inner.failure;
  }
  return std::nullopt;
}

// A second reference to a decoded picture, for the encoder thread: the slot
// keeps its own.
std::optional<decode::Frame> shared(const decode::Frame& frame) {
  decode::Frame copy;
  copy.picture.reset(av_frame_clone(frame.picture.get()));
  if (!copy.picture) return std::nullopt;
  copy.time = frame.time;
  copy.kr = frame.kr;
  copy.kb = frame.kb;
  copy.transfer = frame.transfer;
  copy.full_range = frame.full_range;
  copy.layout = frame.layout;
  copy.turn = frame.turn;
  copy.sar = frame.sar;
  return copy;
}

}  // namespace

std::expected<std::filesystem::path, std::string> run(const Job& job, const ProgressFn& progress, Stage& stage) {
  const auto& project = job.project;
  const Plan p = plan(project, job.options);
  auto resolver = media::Resolver::create();
  if (!resolver) return std::unexpected(resolver.error());

  std::map<std::string, Slot> slots;
  std::map<std::string, std::shared_ptr<const PlacedPicture>> placed;
  // Files reported missing, by the pictures and the sound alike.
  std::vector<std::string> missing;
  if (p.frames > 0) {
    for (const auto& layer : strandel::timeline::layers_at(project, p.start)) {
      if (layer.kind.tag == LayerKind::Tag::Video) {
        open_decoder(*resolver, layer, slots[slot_key(layer.clip_id, layer.file)], missing);
      }
    }
  }
  if (auto started = stage.start(); !started) return std::unexpected(started.error());

  std::error_code ignored;
  std::filesystem::create_directories(job.options.output.parent_path(), ignored);

  MuxerSetup setup{job.options.output, p.width, p.height, p.canvas_width, p.canvas_height, p.fps};
  auto muxer = Muxer::create(setup, job.options);
  if (!muxer) return std::unexpected(muxer.error());
  Muxer& mux = **muxer;
  // Asked before the encoder thread starts: it owns the muxer from then on.
  const bool takes_nv12 = mux.takes_nv12();
  const bool has_audio = mux.has_audio();
  EncoderThread encoder(mux, static_cast<std::size_t>(p.canvas_width) * p.canvas_height * 4);

  Sources sources(job, p, *resolver, stage, missing);
  // The caption of frames drawn on the processor.
  textlayer::OverlayCache captions(textlayer::fonts::book());
  audio::Mixer mixer = export_mixer(p.start);

  for (std::uint64_t i = 0; i < p.frames; ++i) {
    if (job.cancel && job.cancel->load()) return std::unexpected(std::string("afgebroken"));
    const double t = p.start + static_cast<double>(i) / p.fps;
    const auto layers = strandel::timeline::layers_at(project, t);
    std::vector<std::string> keys;
    keys.reserve(layers.size());
    for (const auto& layer : layers) {
      keys.push_back(slot_key(layer.clip_id, layer.file));
      if (auto r = sources.update(layer, keys.back(), slots[keys.back()]); !r) return std::unexpected(r.error());
    }

    const decode::Frame* direct =
        stage.draws_untouched_exactly() && takes_nv12 && !keys.empty()
            ? untouched(project, p, layers, slots[keys[0]], t)
            : nullptr;
    std::optional<YuvScene> drawn;
    // takes_nv12: the output is the canvas's size.
    if (direct == nullptr && stage.matches_yuv_grade() && takes_nv12) {
      drawn = processor_scene(layers, keys, slots, placed, stage, p);
      if (drawn) drawn->caption = captions.at(project, p.canvas_width, p.canvas_height, t);
      // A caption of another size than the canvas would be scaled: the stage draws it.
      const auto* caption = drawn ? drawn->caption.get() : nullptr;
      if (caption && (caption->width != p.canvas_width || caption->height != p.canvas_height)) drawn.reset();
    }
    if (direct != nullptr) {
      auto frame = shared(*direct);
      if (!frame) return std::unexpected(std::string("encode: out of memory"));
      if (auto r = encoder.nv12(std::move(*frame), static_cast<std::int64_t>(i)); !r) return std::unexpected(r.error());
    } else if (drawn) {
      if (auto r = encoder.scene(std::move(*drawn), static_cast<std::int64_t>(i)); !r) return std::unexpected(r.error());
    } else {
      for (const auto& key : keys) {
        Slot& slot = slots[key];
        if (slot.uploaded || !slot.latest) continue;
        stage.upload(key, *slot.latest);
        slot.uploaded = true;
      }
      auto rgba = encoder.canvas();
      if (auto r = stage.render(project, layers, keys, t, rgba); !r) {
        encoder.give_back(std::move(rgba));
        return std::unexpected(r.error());
      }
      if (auto r = encoder.picture(std::move(rgba), static_cast<std::int64_t>(i)); !r) return std::unexpected(r.error());
    }

    if (has_audio) {
      const std::uint64_t target = audio_frame_at(p.start + static_cast<double>(i + 1) / p.fps);
      while (mixer.position < target) {
        const std::uint64_t n = std::min(target - mixer.position, kAudioChunk);
        audio::sync_voices(mixer, project, *resolver, kAudioRate, missing,
                           static_cast<double>(mixer.position) / kAudioRate, audio::kLookAhead);
        mixer.wait_ready(n, kFrameWait);
        if (auto failed = unopened_voice(mixer); failed) return std::unexpected(*failed);
        std::vector<float> chunk(n * 2);
        mixer.render(chunk);
        if (auto r = encoder.audio(std::move(chunk)); !r) return std::unexpected(r.error());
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
        placed.erase(it->first);
        it = slots.erase(it);
      }
    }
    if (progress) progress(Progress{i + 1, p.frames});
  }

  if (auto r = encoder.finish(); !r) return std::unexpected(r.error());
  return job.options.output;
}

}  // namespace player::exporter
