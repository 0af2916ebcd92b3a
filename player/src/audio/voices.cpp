/*
 * Turns audio files into placed samples and keeps the mixer's voices and buses in step with a
 * project. VoiceSync::prepare matches what the mixer has against what the timeline wants and
 * starts a decode thread for each new voice; apply then moves the result into the mixer, and what
 * left stays in the VoiceSync until that is dropped. On its thread, run() decodes, resamples,
 * changes speed and passes stereo to a Placer, which appends it to the voice's ring at the right
 * output frame. The stop flag and the ring are what the thread and its owner share.
 */
#include "audio/voices.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <thread>
#include <variant>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <unistd.h>

#include <fmt/format.h>

#include "log.h"
#include "media/safe_input.h"
#include "strandel/audio_fx/speed.h"

namespace player::audio {
namespace {

// Also a marker: start_decoder looks for this prefix to tell a file that did not open from later
// decode errors, which do not fail the ring.
constexpr std::string_view kOpenFailed = "openen: ";

using strandel::audio_fx::TimeStretch;
using strandel::audio_fx::TrackChain;
using strandel::audio_fx::Varispeed;
using strandel::model::AudioProcessingChain;

// to_chars writes the shortest text that reads back as the same double, whatever the locale, so
// two different values never share a key.
std::string number(double v) {
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, r.ptr);
}

// Negative times and NaN fail the comparison and become frame 0; 1.5 seconds at 48000 Hz is frame
// 72000.
std::uint64_t to_frame(double seconds, std::uint32_t rate) {
  const double f = std::round(seconds * rate);
  return f > 0 ? static_cast<std::uint64_t>(f) : 0;
}

bool same_station(const strandel::model::AudioStation& a, const strandel::model::AudioStation& b) {
  if (a.type != b.type || a.enabled != b.enabled || a.params.size() != b.params.size()) return false;
  // One end check serves both iterators because the sizes were found equal above.
  for (auto i = a.params.begin(), j = b.params.begin(); i != a.params.end(); ++i, ++j) {
    if (i->first != j->first || !(i->second.value == j->second.value)) return false;
  }
  return true;
}

// No chain and a chain without stations count as different. The order of the stations matters too.
bool same_chain(const std::optional<AudioProcessingChain>& a, const std::optional<AudioProcessingChain>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->bypass != b->bypass || a->stations.size() != b->stations.size()) return false;
  for (std::size_t i = 0; i < a->stations.size(); ++i)
    if (!same_station(a->stations[i], b->stations[i])) return false;
  return true;
}

// The FFmpeg free functions take the address of a pointer and null it; here and in the deleters
// below that is only the local copy.
struct FreeFrame {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct FreePacket {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FreeCodec {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FreeSwr {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

// The speed changer of a voice, if any.
class Tempo {
 public:
  // A speed within 1e-9 of 1 makes no changer, and the samples then go to the placer untouched.
  // The floor of 0.05 is the one run() uses for its placing, and the two must agree or clips
  // drift.
  Tempo(std::uint32_t rate, double speed, bool preserve_pitch) {
    const double s = std::max(speed, 0.05);
    if (std::abs(s - 1) < 1e-9) return;
    if (preserve_pitch) {
      changer_.emplace<TimeStretch>(rate, s);
    } else {
      changer_.emplace<Varispeed>(s);
    }
  }
  bool active() const { return !std::holds_alternative<std::monostate>(changer_); }
  // Returns the frames taken, which may be fewer than offered. Without a changer it takes none, so
  // a caller that loops until all is taken has to check active() first.
  std::size_t push(std::span<const float> stereo) {
    return std::visit(
        [&](auto& c) -> std::size_t {
          if constexpr (std::is_same_v<std::decay_t<decltype(c)>, std::monostate>) {
            return 0;
          } else {
            return c.push(stereo);
          }
        },
        changer_);
  }
  // Zero means nothing is ready now; before set_ended() more input can still bring some.
  std::size_t pull(std::span<float> out) {
    return std::visit(
        [&](auto& c) -> std::size_t {
          if constexpr (std::is_same_v<std::decay_t<decltype(c)>, std::monostate>) {
            return 0;
          } else {
            return c.pull(out);
          }
        },
        changer_);
  }
  void set_ended() {
    std::visit(
        [](auto& c) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(c)>, std::monostate>) c.set_ended();
        },
        changer_);
  }

 private:
  std::variant<std::monostate, TimeStretch, Varispeed> changer_;
};

}  // namespace

// Two voices with equal keys are the same sound, so a change in any part of the key starts a new
// decode. Gain and pan are left out: prepare and apply change them on the running voice. The
// separator keeps "ab" + "c" apart from "a" + "bc".
std::string voice_key(const strandel::timeline::Voice& v) {
  constexpr char kSep = '\x1f';
  std::string key;
  for (const std::string& part : {v.clip_id, v.track_id, v.file, number(v.start), number(v.end), number(v.trim),
                                  number(v.speed)}) {
    key += part;
    key += kSep;
  }
  key += v.preserve_pitch ? "true" : "false";
  return key;
}

// Drops what lies before the voice's first wanted frame. With first_ at 48000 and a 1024-frame
// chunk at p = 47000, skip is 1000, so the last 24 frames go in and the ring starts at 48000.
// Positions are signed because a chunk can lie before output frame 0.
void Placer::emit(std::span<const float> stereo) {
  if (!started_) return;
  const std::uint64_t k = stereo.size() / 2;
  const std::int64_t p = base_ + static_cast<std::int64_t>(emitted_);
  const std::uint64_t skip = static_cast<std::int64_t>(first_) > p ? std::uint64_t(std::int64_t(first_) - p) : 0;
  if (skip < k) {
    {
      std::lock_guard lock(ring_->mutex);
      auto& ring = ring_->inner;
      // Set once; later chunks follow without a gap, so the ring needs no position for them.
      if (!ring.start) ring.start = static_cast<std::uint64_t>(p + static_cast<std::int64_t>(skip));
      ring.samples.insert(ring.samples.end(), stereo.begin() + std::ptrdiff_t(2 * skip), stereo.end());
    }
    ring_->filled.notify_all();
  }
  // Dropped frames count too, or the next chunk would be placed too early.
  emitted_ += k;
}

// Returns the error text, or nothing both at the end of the file and when stopped. Marking the
// ring finished is left to start_decoder, which does it for every outcome.
std::optional<std::string> run(const std::filesystem::path& path, const DecoderConfig& config,
                               const std::atomic<bool>& stop, const std::shared_ptr<Ring>& ring) {
  Ring& ring_ref = *ring;
  auto input = safe_input::open(path);
  if (!input) return std::string(kOpenFailed) + safe_input::error_text(input.error());
  AVFormatContext* format = input->get();
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) return std::string("geen audiostroom");
  AVStream* stream = format->streams[index];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return safe_input::error_text(AVERROR_DECODER_NOT_FOUND);
  std::unique_ptr<AVCodecContext, FreeCodec> decoder(avcodec_alloc_context3(codec));
  if (!decoder) return safe_input::error_text(AVERROR(ENOMEM));
  if (int e = avcodec_parameters_to_context(decoder.get(), stream->codecpar); e < 0) return safe_input::error_text(e);
  // Without it the codec drops a packet's priming samples but leaves the
  // frame's time where the dropped samples began.
  decoder->pkt_timebase = stream->time_base;
  if (int e = avcodec_open2(decoder.get(), codec, nullptr); e < 0) return safe_input::error_text(e);

  const double tb = av_q2d(stream->time_base);
  const std::int64_t s0 = safe_input::origin(*format, *stream);
  // The seek takes microseconds because no stream is named, and the stream's origin is added since
  // source_position counts from there: origin 1024 at 1/48000 and position 2 give 2021333. The
  // target is also the upper bound, so reading begins at or before it and the placer cuts the
  // surplus. A failed seek only warns: decoding then goes on from where the file stands.
  if (config.source_position > 0) {
    const auto us = static_cast<std::int64_t>((tb * double(s0) + config.source_position) * 1'000'000);
    if (int e = avformat_seek_file(format, -1, INT64_MIN, us, us, 0); e < 0) {
      log::main().warn("audio zoeken: {}", safe_input::error_text(e));
    }
  }

  const double speed = std::max(config.speed, 0.05);
  Tempo tempo(config.rate, speed, config.preserve_pitch);
  std::vector<float> pulled(8192, 0.0f);
  std::vector<float> converted;
  std::vector<float> stereo;
  std::unique_ptr<SwrContext, FreeSwr> swr;
  bool mono = false;
  Placer placer(ring, config.first_frame);
  std::unique_ptr<AVPacket, FreePacket> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FreeFrame> frame(av_frame_alloc());
  if (!packet || !frame) return safe_input::error_text(AVERROR(ENOMEM));
  bool eof = false;

  auto emit = [&](std::span<const float> samples) {
    // Needed for more than speed: without a changer, push and pull both return 0 and the loop
    // below would never end.
    if (!tempo.active()) {
      placer.emit(samples);
      return;
    }
    std::size_t offset = 0;
    while (true) {
      // The changer may take only part of the input until output is pulled, so both alternate. The
      // loop ends once all input is in and a pull brings nothing.
      offset += 2 * tempo.push(samples.subspan(offset));
      const std::size_t got = tempo.pull(pulled);
      if (got > 0) {
        placer.emit(std::span<const float>(pulled.data(), 2 * got));
      } else if (offset >= samples.size()) {
        break;
      }
    }
  };

  // The first `got` converted frames as interleaved stereo.
  auto to_stereo = [&](int got) {
    // One channel is doubled here: 0.2, 0.5 becomes 0.2, 0.2, 0.5, 0.5. Only the first `got`
    // frames count, as converted is sized with room to spare.
    if (mono) {
      stereo.resize(std::size_t(got) * 2);
      for (int i = 0; i < got; ++i) stereo[2 * i] = stereo[2 * i + 1] = converted[i];
    } else {
      stereo.assign(converted.begin(), converted.begin() + std::ptrdiff_t(got) * 2);
    }
  };

  while (true) {
    if (stop.load()) return std::nullopt;
    {
      // More than a second ahead: wait until the mixer takes some, or the owner stops us.
      std::unique_lock lock(ring_ref.mutex);
      if (ring_ref.inner.frames() > config.rate) {
        // Tells the mixer at which level a notification is worthwhile. At 48000 Hz the thread
        // sleeps above 48000 buffered frames and goes on at 48000 or fewer.
        ring_ref.inner.waiting = config.rate;
        ring_ref.room.wait(lock, [&] { return stop.load() || ring_ref.inner.frames() <= config.rate; });
        ring_ref.inner.waiting.reset();
        // Back to the top, so that a stop is seen before another packet is read.
        continue;
      }
    }
    if (!eof) {
      const int r = av_read_frame(format, packet.get());
      if (r == AVERROR_EOF) {
        // A null packet puts the codec in draining mode: the loop below then gets the frames it
        // still held back.
        avcodec_send_packet(decoder.get(), nullptr);
        eof = true;
      } else if (r < 0) {
        return "lezen: " + safe_input::error_text(r);
      } else if (packet->stream_index != index) {
        av_packet_unref(packet.get());
        continue;
      } else {
        // The codec has room for this packet, because the loop below took frames until none was
        // ready.
        avcodec_send_packet(decoder.get(), packet.get());
        av_packet_unref(packet.get());
      }
    }
    bool got_frame = false;
    while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
      got_frame = true;
      // Made at the first decoded frame, which tells the real format, layout and rate.
      if (!swr) {
        AVChannelLayout in_layout{};
        // The resampler needs a definite layout: no channels is taken as mono, and a bare channel
        // count gets the default layout for that count.
        if (frame->ch_layout.nb_channels == 0) {
          av_channel_layout_default(&in_layout, 1);
        } else if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
          av_channel_layout_default(&in_layout, frame->ch_layout.nb_channels);
        } else if (int e = av_channel_layout_copy(&in_layout, &frame->ch_layout); e < 0) {
          return "resampler: " + safe_input::error_text(e);
        }
        mono = in_layout.nb_channels == 1;
        AVChannelLayout out_layout{};
        av_channel_layout_default(&out_layout, mono ? 1 : 2);
        SwrContext* raw = nullptr;
        int e = swr_alloc_set_opts2(&raw, &out_layout, AV_SAMPLE_FMT_FLT, int(config.rate), &in_layout,
                                    AVSampleFormat(frame->format), std::max(frame->sample_rate, 1), 0, nullptr);
        av_channel_layout_uninit(&in_layout);
        swr.reset(raw);
        if (e >= 0) e = swr_init(swr.get());
        if (e < 0) return "resampler: " + safe_input::error_text(e);
        std::lock_guard lock(ring_ref.mutex);
        // Set before the first samples are placed, so the mixer never finds samples whose mono
        // flag is still to come.
        ring_ref.inner.mono = mono;
      }
      const int channels = mono ? 1 : 2;
      // An upper bound that includes what the resampler still holds; an error counts as 0, and the
      // 32 are slack.
      const int space = std::max(swr_get_out_samples(swr.get(), frame->nb_samples), 0) + 32;
      converted.resize(std::size_t(space) * channels);
      auto* out = reinterpret_cast<std::uint8_t*>(converted.data());
      const int got = swr_convert(swr.get(), &out, space, const_cast<const std::uint8_t**>(frame->extended_data),
                                  frame->nb_samples);
      if (got < 0) return "resample " + safe_input::error_text(got);
      // The resampler kept all of the input for now; there is nothing to place yet.
      if (got == 0) {
        av_frame_unref(frame.get());
        continue;
      }
      to_stereo(got);
      if (!placer.started()) {
        // A frame without a timestamp is taken to lie exactly at source_position.
        const double time = frame->best_effort_timestamp == AV_NOPTS_VALUE
                                ? config.source_position
                                : tb * double(frame->best_effort_timestamp - s0);
        // Only the first frame's time is used; the rest is laid end to end. With first_frame
        // 96000, source_position 10 and a frame at 9.98, the start is 96000 - 960 = 95040 at speed
        // 1 and 95520 at speed 2, where source time passes twice as fast.
        placer.start(std::int64_t(config.first_frame) +
                     std::llround((time - config.source_position) / speed * config.rate));
      }
      av_frame_unref(frame.get());
      emit(stereo);
    }
    // The end of the file is not enough, since the codec may still give frames; a pass that
    // brought none shows it is empty.
    if (eof && !got_frame) break;
  }
  // The resampler holds the file's last milliseconds until asked for them;
  // left there, every join after a resampled clip has a gap.
  while (swr && placer.started()) {
    const int channels = mono ? 1 : 2;
    const int space = std::max(swr_get_out_samples(swr.get(), 0), 0) + 32;
    converted.resize(std::size_t(space) * channels);
    auto* out = reinterpret_cast<std::uint8_t*>(converted.data());
    // Null input makes the resampler hand out what it buffered, until it returns 0.
    const int got = swr_convert(swr.get(), &out, space, nullptr, 0);
    if (got < 0) return "resample " + safe_input::error_text(got);
    if (got == 0) break;
    to_stereo(got);
    emit(stereo);
  }
  // Only after the last push, which the resampler's rest above may have made. The changer can then
  // give up its tail; without a changer the loop ends at once.
  tempo.set_ended();
  while (true) {
    const std::size_t got = tempo.pull(pulled);
    if (got == 0) break;
    placer.emit(std::span<const float>(pulled.data(), 2 * got));
  }
  return std::nullopt;
}

// The thread gets copies of the configuration and path and shares the stop flag and ring, so it
// depends on nothing of the caller's. Returns nothing when the system refuses a thread.
std::optional<std::thread> start_decoder(const DecoderConfig& config, const std::filesystem::path& path,
                                         std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Ring> ring) {
  try {
    return std::thread([config, path, stop = std::move(stop), ring = std::move(ring)] {
      pthread_setname_np(pthread_self(), "audio-decode");
      if (auto error = run(path, config, *stop, ring)) {
        const auto message = fmt::format("audio {}: {}", path.filename().string(), *error);
        log::main().warn("{}", message);
        // A file that is there but does not open: an export fails with it.
        if (error->starts_with(kOpenFailed)) ring->fail(message);
      }
      // Reached after errors and stops as well; a mixer waiting on the ring would otherwise wait
      // for samples that never come.
      ring->finish();
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// Only reads the mixer and records what to keep by index, so apply must run on this same mixer
// with its voices and buses unchanged.
VoiceSync VoiceSync::prepare(const Mixer& mixer, std::uint64_t position, const strandel::model::Project& project,
                             const media::Resolver& resolver, std::uint32_t rate, std::vector<std::string>& offline,
                             double t, double look_ahead) {
  VoiceSync sync;
  const auto tracks = strandel::timeline::audio_tracks(project);
  std::vector<char> bus_taken(mixer.buses.size(), 0);
  for (const auto& track : tracks) {
    BusPlan plan;
    plan.gain = float(track.gain);
    plan.pan = float(track.pan);
    for (std::size_t i = 0; i < mixer.buses.size(); ++i) {
      // A bus serves one track only, even if two tracks carry the same id.
      if (bus_taken[i] || mixer.buses[i].id != track.track_id) continue;
      bus_taken[i] = 1;
      plan.old = i;
      if (!same_chain(track.chain, mixer.buses[i].chain_copy)) {
        plan.chain_changed = true;
        // May be empty when the track lost its chain; chain_changed tells that from no change.
        plan.update = track.chain;
      }
      break;
    }
    if (!plan.old) {
      auto chain = !track.chain          ? TrackChain(AudioProcessingChain{}, rate)
                   : mixer.export_chains ? TrackChain::new_like_export(*track.chain, rate)
                                         : TrackChain(*track.chain, rate);
      plan.fresh.emplace(track.track_id, std::move(chain), track.chain, plan.gain, plan.pan);
    }
    // One plan per track in track order, so a track's index is also its bus index after apply.
    sync.buses_.push_back(std::move(plan));
  }
  auto bus_of = [&](std::string_view track_id) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < tracks.size(); ++i)
      if (tracks[i].track_id == track_id) return i;
    return std::nullopt;
  };

  const auto wanted = strandel::timeline::voices_between(project, t, t + look_ahead);
  std::vector<std::string> keys;
  keys.reserve(wanted.size());
  for (const auto& v : wanted) keys.push_back(voice_key(v));
  // Voices that stay: before their end and still wanted.
  std::vector<std::optional<std::size_t>> kept_by_key(wanted.size());
  for (std::size_t i = 0; i < mixer.voices.size(); ++i) {
    const auto& voice = mixer.voices[i];
    // A voice past its end is not kept even if still wanted; it would get a fresh decoder.
    if (position >= voice.end) continue;
    for (std::size_t w = 0; w < wanted.size(); ++w) {
      // Each wanted entry claims at most one old voice; a second old voice with the same key
      // leaves.
      if (keys[w] == voice.key && !kept_by_key[w]) {
        kept_by_key[w] = i;
        break;
      }
    }
  }
  std::vector<std::string> planned;
  for (std::size_t w = 0; w < wanted.size(); ++w) {
    const auto& v = wanted[w];
    const auto bus = bus_of(v.track_id);
    // A voice whose track has no bus is left out.
    if (!bus) continue;
    const float gain = float(strandel::timeline::clip_gain_at(project, v.clip_id, t).value_or(v.gain));
    // The same key twice is one voice.
    bool duplicate = false;
    for (std::size_t p = 0; p < sync.voices_.size(); ++p) {
      if (planned[p] == keys[w]) {
        // The later entry wins for bus, gain and pan.
        sync.voices_[p].bus = *bus;
        sync.voices_[p].gain = gain;
        sync.voices_[p].pan = float(v.pan);
        duplicate = true;
        break;
      }
    }
    if (duplicate) continue;
    VoicePlan plan;
    plan.bus = *bus;
    plan.gain = gain;
    plan.pan = float(v.pan);
    // Kept voices skip the resolver, so one that plays goes on even if its file can no longer be
    // found.
    if (kept_by_key[w]) {
      plan.old = kept_by_key[w];
    } else {
      const auto path = resolver.resolve(v.file);
      if (!path) {
        // Warns once per file. The lookup itself is repeated at every sync, so a file that turns
        // up later still sounds.
        if (std::find(offline.begin(), offline.end(), v.file) == offline.end()) {
          log::main().warn("audiobestand niet gevonden: {} (staat niet in de mediamap die de app klaarzet)",
                           v.file);
          offline.push_back(v.file);
        }
        continue;
      }
      auto ring = std::make_shared<Ring>();
      auto stop = std::make_shared<std::atomic<bool>>(false);
      // A voice joined midway starts at the play position. With start 4, trim 1, speed 2 and the
      // position at 5 seconds, decoding begins at source second 1 + (5 - 4) * 2 = 3.
      const double s = std::max(v.start, double(position) / rate);
      DecoderConfig config{to_frame(s, rate), v.trim + (s - v.start) * v.speed, v.speed, rate, v.preserve_pitch};
      auto thread = start_decoder(config, *path, stop, ring);
      if (!thread) {
        std::fprintf(stderr, "audio-thread\n");
        ::_exit(1);
      }
      Voice voice;
      voice.key = keys[w];
      voice.gain_pan = strandel::audio_fx::GainPan(gain, float(v.pan));
      voice.ring = ring;
      // The clip's own start, which for a voice joined midway lies before the first frame its ring
      // will hold.
      voice.start = to_frame(v.start, rate);
      voice.end = to_frame(v.end, rate);
      voice.bus = *bus;
      voice.decoder.emplace(std::move(stop), std::move(ring), std::move(*thread));
      plan.fresh.emplace(std::move(voice));
    }
    planned.push_back(keys[w]);
    sync.voices_.push_back(std::move(plan));
  }
  // Reserved here so that apply's push_backs do not allocate while its caller holds the mixer
  // lock.
  sync.next_buses_.reserve(sync.buses_.size());
  sync.next_voices_.reserve(sync.voices_.size());
  return sync;
}

// To be called once per prepare, since it moves the plans' contents out.
void VoiceSync::apply(Mixer& mixer) {
  for (auto& plan : buses_) {
    if (plan.old) {
      next_buses_.push_back(std::move(mixer.buses[*plan.old]));
      auto& bus = next_buses_.back();
      if (plan.chain_changed) {
        // A lost chain is applied as an empty one, while chain_copy stays without a value so that
        // the next prepare sees no change.
        bus.chain.update(plan.update ? *plan.update : AudioProcessingChain{});
        bus.chain_copy = std::move(plan.update);
      }
    } else {
      next_buses_.push_back(std::move(*plan.fresh));
    }
    auto& bus = next_buses_.back();
    bus.gain_pan.set_gain(plan.gain);
    bus.gain_pan.set_pan(plan.pan);
  }
  for (auto& plan : voices_) {
    if (plan.old) {
      next_voices_.push_back(std::move(mixer.voices[*plan.old]));
      auto& voice = next_voices_.back();
      // The index can differ for a kept voice, as the buses now follow the new track order.
      voice.bus = plan.bus;
      voice.gain_pan.set_gain(plan.gain);
      voice.gain_pan.set_pan(plan.pan);
    } else {
      next_voices_.push_back(std::move(*plan.fresh));
    }
  }
  // The leavers stay here and go when the sync is dropped.
  std::swap(mixer.buses, next_buses_);
  std::swap(mixer.voices, next_voices_);
}

// Meaningful after apply. Kept voices leave moved-from shells here whose decoder still has a value
// but no thread to join, hence the question to running().
bool VoiceSync::ends_decoders() const {
  for (const auto& voice : next_voices_)
    if (voice.decoder && voice.decoder->running()) return true;
  return false;
}

// Takes no lock, so nobody else may use the mixer meanwhile. Voices that left are stopped and
// joined before it returns.
void sync_voices(Mixer& mixer, const strandel::model::Project& project, const media::Resolver& resolver,
                 std::uint32_t rate, std::vector<std::string>& offline, double t, double look_ahead) {
  auto sync = VoiceSync::prepare(mixer, mixer.position, project, resolver, rate, offline, t, look_ahead);
  sync.apply(mixer);
}

}  // namespace player::audio
