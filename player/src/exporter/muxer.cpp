/*
 * Encodes pictures and sound with libavcodec and writes them to one file with libavformat.
 * Muxer::create() opens the file, the encoders and the streams and writes the header. Each encode
 * call then fills picture_ or wraps a decoded frame, sends it, and drains the finished packets
 * into the file at once; sound collects in audio_queue_ until a whole encoder frame is there.
 * finish() flushes both encoders and writes the trailer, and must be the last call. Nothing here
 * locks, so calls must not overlap.
 */
#include "exporter/muxer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswscale/swscale.h>
}

#include "log.h"
#include "media/safe_input.h"

namespace player::exporter {
namespace {

std::string text(int code) { return safe_input::error_text(code); }

std::unexpected<std::string> failed(std::string message) { return std::unexpected(std::move(message)); }

// The two encoders that are steered by CRF here and that get three-plane YUV420P input.
bool x26x(std::string_view name) { return name == "libx264" || name == "libx265"; }

// Lets a unique_ptr own a frame: freeing it also drops the frame's buffer references, so early
// returns leak nothing.
struct FreeFrame {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FreeFrame>;

// The first sample format of the preference list the encoder offers.
AVSampleFormat sample_format_for(const AVCodec& codec) {
  // Our order decides, not the encoder's: one that offers S32P and then S16 gets S16. Float comes
  // first because the samples arrive as float.
  constexpr AVSampleFormat kPreferred[] = {AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_S16,
                                           AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_S32, AV_SAMPLE_FMT_S32P};
  const AVSampleFormat* offered = codec.type == AVMEDIA_TYPE_AUDIO ? codec.sample_fmts : nullptr;
  // An encoder that lists no formats gets planar float.
  if (offered == nullptr || offered[0] == AV_SAMPLE_FMT_NONE) return AV_SAMPLE_FMT_FLTP;
  for (const AVSampleFormat wanted : kPreferred) {
    for (const AVSampleFormat* f = offered; *f != AV_SAMPLE_FMT_NONE; ++f) {
      if (*f == wanted) return wanted;
    }
  }
  // None of ours is offered; fill_audio() then writes silence in this format.
  return offered[0];
}

std::string sample_format_name(int format) {
  const char* name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(format));
  return name ? name : "?";
}

}  // namespace

// Scales 8 Mbps for 1920×1080 at 30 fps by pixel count and frame rate, and doubles it for each 6
// CRF steps below 23. At that size and rate, no CRF or 23 gives 8,000,000, CRF 17 gives 16,000,000
// and CRF 29 gives 4,000,000. A 320×180 picture would come to 222,222 and is raised to the floor
// of 500,000. The product is taken in double, so large sizes do not overflow 32 bits.
std::uint64_t video_bitrate(std::uint32_t width, std::uint32_t height, double fps, std::optional<std::uint32_t> crf) {
  const double q = crf ? std::pow(2.0, (23.0 - static_cast<double>(*crf)) / 6.0) : 1.0;
  const double b = std::round(fps / 30 * ((static_cast<double>(width) * height / 2'073'600) * 8'000'000) * q);
  return static_cast<std::uint64_t>(std::max(b, 500'000.0));
}

// CRF reaches only the x26x encoders as an option; for the others it acts through the bit rate
// that video_bitrate() derives from it.
platform::Dictionary quality_options(const platform::Candidate& candidate, std::optional<std::uint32_t> crf) {
  auto options = candidate.options(false);
  if (crf && x26x(candidate.name)) {
    // av_dict_set may allocate or move the dictionary and changes the pointer, so ownership is
    // released first and the resulting pointer is put back afterwards. An existing crf entry is
    // overwritten.
    AVDictionary* d = options.release();
    av_dict_set(&d, "crf", std::to_string(*crf).c_str(), 0);
    options.reset(d);
  }
  return options;
}

// Empties one encoder into the file: receive packets until it has no more, convert their times
// from the encoder's time base to the stream's, and write them. With 1000/30000 and 1/15360 a pts
// of 2 becomes 1024. It stops at the first failure, and the packet is freed on each way out of the
// loop.
std::expected<void, std::string> drain(const PacketFn& receive, const PacketFn& write, int stream_index,
                                       AVRational from, AVRational to, bool video) {
  const char* prefix = video ? "encode" : "audio-encode";
  AVPacket* packet = av_packet_alloc();
  if (packet == nullptr) return failed(fmt::format("{}: {}", prefix, text(AVERROR(ENOMEM))));
  std::expected<void, std::string> result;
  for (;;) {
    const int got = receive(packet);
    // Only "needs more input" and "ended" are quiet: anything else would
    // leave frames out of a file that is then reported as done.
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
    if (got < 0) {
      result = failed(fmt::format("{}: {}", prefix, text(got)));
      break;
    }
    packet->stream_index = stream_index;
    // Set before the rescale, while 1 still means one frame; afterwards it would be a single tick
    // of the stream.
    if (video && packet->duration < 1) packet->duration = 1;
    av_packet_rescale_ts(packet, from, to);
    // A packet may carry side data alone, but one with neither data nor side data is refused.
    if (packet->data == nullptr && packet->side_data_elems == 0) {
      av_packet_unref(packet);
      result = failed(fmt::format("mux: {}", text(AVERROR_INVALIDDATA)));
      break;
    }
    const int written = write(packet);
    // av_interleaved_write_frame takes over the reference and leaves the packet blank, which makes
    // this a no-op; for a write function that does not, it frees the data.
    av_packet_unref(packet);
    if (written < 0) {
      result = failed(fmt::format("mux: {}", text(written)));
      break;
    }
  }
  av_packet_free(&packet);
  return result;
}

// Converts interleaved stereo floats to the frame's own format, which needs its buffers allocated
// for two channels. False means the format is not handled and the frame holds silence, so it can
// still be encoded.
bool fill_audio(AVFrame& frame, std::span<const float> samples) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const int n = frame.nb_samples;
  // Reading past the end gives 0, so a short input is padded with silence; louder values are
  // clipped to ±1 before conversion.
  const auto sample = [&](std::size_t k) -> double {
    const double x = k < samples.size() ? samples[k] : 0.0;
    return std::clamp(x, -1.0, 1.0);
  };
  // One loop for each sample type and both layouts. For i = 3 and the right channel, k is 7:
  // planar output writes element 3 of plane 1, packed output writes element 7 of plane 0.
  const auto store = [&]<typename T>(auto convert) {
    for (int i = 0; i < n; ++i) {
      for (int c = 0; c < 2; ++c) {
        const std::size_t k = static_cast<std::size_t>(i) * 2 + c;
        const T value = convert(sample(k));
        if (planar) {
          reinterpret_cast<T*>(frame.extended_data[c])[i] = value;
        } else {
          reinterpret_cast<T*>(frame.extended_data[0])[k] = value;
        }
      }
    }
  };
  // The packed form of a planar format has the same sample type, so each case serves both layouts.
  // For S16, 1.0 becomes 32767, -1.0 becomes -32767 and 0.5 becomes 16384.
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_S16:
      store.template operator()<std::int16_t>(
          [](double x) { return static_cast<std::int16_t>(std::clamp(std::round(x * 32767), -32768.0, 32767.0)); });
      return true;
    case AV_SAMPLE_FMT_S32:
      // Calculated in double, because a float cannot hold 2147483647 exactly.
      store.template operator()<std::int32_t>([](double x) {
        return static_cast<std::int32_t>(std::clamp(std::round(x * 2147483647.0), -2147483648.0, 2147483647.0));
      });
      return true;
    case AV_SAMPLE_FMT_FLT:
      store.template operator()<float>([](double x) { return static_cast<float>(x); });
      return true;
    default:
      av_samples_set_silence(frame.extended_data, 0, n, 2, format);
      return false;
  }
}

// The Muxer owns each part as soon as it is stored, so an early return lets the destructor free
// what exists so far. An encoder under trial is still a local and is freed by hand when it does
// not open.
std::expected<std::unique_ptr<Muxer>, std::string> Muxer::create(const MuxerSetup& setup, const Options& options) {
  std::unique_ptr<Muxer> m(new Muxer);
  m->canvas_width_ = setup.canvas_width;
  m->canvas_height_ = setup.canvas_height;
  m->width_ = setup.width;
  m->height_ = setup.height;
  // No format is named below, so libavformat picks the container by this path's extension.
  const std::string path = setup.output.string();

  // The file.
  if (const int r = avformat_alloc_output_context2(&m->output_, nullptr, nullptr, path.c_str()); r < 0) {
    return failed(fmt::format("uitvoer {}: {}", path, text(r)));
  }
  if (const int r = avio_open(&m->output_->pb, path.c_str(), AVIO_FLAG_WRITE); r < 0) {
    return failed(fmt::format("uitvoer {}: {}", path, text(r)));
  }
  // Such containers keep the codec headers in the file header and not in the stream. The encoder
  // must know this before it is opened.
  const bool global_header = (m->output_->oformat->flags & AVFMT_GLOBALHEADER) != 0;

  // The video encoder: the first candidate that opens.
  const double f = setup.fps;
  // An explicit bit rate wins over the one derived from size, rate and CRF.
  const std::uint64_t b = options.video_bitrate ? *options.video_bitrate
                                                : video_bitrate(setup.width, setup.height, f, options.crf);
  // The rate is kept in thousandths: 29.97 fps becomes 29970/1000 with time base 1000/29970, so a
  // pts step of 1 is one frame.
  const int milli_rate = static_cast<int>(std::round(f * 1000));
  std::string error = "No usable encoder for the requested codec";
  for (const auto& candidate : platform::candidates(options.hevc)) {
    const std::string name(candidate.name);
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    // This build of the library lacks the encoder; error keeps its earlier text.
    if (codec == nullptr) continue;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (c == nullptr) return failed(text(AVERROR(ENOMEM)));
    c->width = static_cast<int>(setup.width);
    c->height = static_cast<int>(setup.height);
    c->pix_fmt = (name == "libopenh264" || x26x(name)) ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    c->framerate = AVRational{milli_rate, 1000};
    c->time_base = AVRational{1000, milli_rate};
    // These only label the stream; the conversion itself is set up with the scaler below and has
    // to agree with them.
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_range = AVCOL_RANGE_MPEG;
    if (global_header) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    auto dictionary = quality_options(candidate, options.crf);
    // With CRF the x26x encoders choose the bits themselves, so no rate is set. Otherwise peaks
    // may reach one and a half times the average, as 12 Mbps for 8.
    if (!(options.crf && x26x(name))) {
      c->bit_rate = static_cast<std::int64_t>(b);
      c->rc_max_rate = static_cast<std::int64_t>(b * 3 / 2);
    }
    AVDictionary* d = dictionary.release();
    const int r = avcodec_open2(c, codec, &d);
    // avcodec_open2 leaves the options it did not use in d, so it is freed after success and
    // failure alike.
    av_dict_free(&d);
    if (r >= 0) {
      m->video_ = c;
      break;
    }
    // The next candidate starts with a fresh context. If none opens, the caller gets the last
    // error.
    avcodec_free_context(&c);
    error = fmt::format("{}: {}", name, text(r));
    log::exporter().warn("export encoder {}; trying fallback", error);
  }
  if (m->video_ == nullptr) return failed(error);

  // The video stream.
  AVStream* video_stream = avformat_new_stream(m->output_, nullptr);
  if (video_stream == nullptr) return failed(text(AVERROR(ENOMEM)));
  // Taken after opening, when the encoder has filled in its header data.
  if (const int r = avcodec_parameters_from_context(video_stream->codecpar, m->video_); r < 0) return failed(text(r));
  video_stream->time_base = m->video_->time_base;
  // The hvc1 tag says that the parameter sets are in the file header; some players accept HEVC in
  // mp4 only in this form.
  if (options.hevc) video_stream->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
  log::exporter().info("export: {} {}×{} @ {:.3f} fps, {:.1f} Mbps", m->video_->codec->name, setup.width, setup.height,
                       f, static_cast<double>(b) / 1'000'000);

  // The scaler: full-range RGBA to limited-range BT.709.
  m->scaler_ = sws_getContext(static_cast<int>(setup.canvas_width), static_cast<int>(setup.canvas_height),
                              AV_PIX_FMT_RGBA, static_cast<int>(setup.width), static_cast<int>(setup.height),
                              m->video_->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (m->scaler_ == nullptr) return failed(text(AVERROR(EINVAL)));
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  // The scaler would otherwise use BT.601. The 1 and 0 are full range in and limited range out; 1
  // << 16 is 1.0 in 16.16 fixed point, so contrast and saturation stay unchanged.
  sws_setColorspaceDetails(m->scaler_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  // One picture serves the whole export; each encode call makes it writable before filling it.
  m->picture_ = av_frame_alloc();
  if (m->picture_ == nullptr) return failed(text(AVERROR(ENOMEM)));
  m->picture_->format = m->video_->pix_fmt;
  m->picture_->width = static_cast<int>(setup.width);
  m->picture_->height = static_cast<int>(setup.height);
  if (const int r = av_frame_get_buffer(m->picture_, 32); r < 0) return failed(text(r));

  // Audio: the first AAC encoder that opens, and its stream.
  if (!options.mute_audio) {
    error = "geen AAC-encoder in deze ffmpeg";
    for (const char* name : {"aac_at", "aac"}) {
      const AVCodec* codec = avcodec_find_encoder_by_name(name);
      if (codec == nullptr) continue;
      const AVSampleFormat format = sample_format_for(*codec);
      AVCodecContext* c = avcodec_alloc_context3(codec);
      if (c == nullptr) return failed(text(AVERROR(ENOMEM)));
      c->sample_rate = kAudioRate;
      av_channel_layout_default(&c->ch_layout, 2);
      c->sample_fmt = format;
      c->bit_rate = static_cast<std::int64_t>(options.audio_bitrate);
      // One tick is one sample, which lets audio_pts_ simply count samples.
      c->time_base = AVRational{1, kAudioRate};
      if (global_header) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
      const int r = avcodec_open2(c, codec, nullptr);
      if (r >= 0) {
        m->audio_ = c;
        break;
      }
      avcodec_free_context(&c);
      log::exporter().warn("audio-encoder {} ({}) opent niet: {}", name, sample_format_name(format), text(r));
      error = fmt::format("audio-encoder {}: {}", name, text(r));
    }
    if (m->audio_ == nullptr) return failed(error);
    // Made after the video stream, so it gets index 1; drain_video() and drain_audio() rely on 0
    // and 1.
    AVStream* audio_stream = avformat_new_stream(m->output_, nullptr);
    if (audio_stream == nullptr) return failed(text(AVERROR(ENOMEM)));
    if (const int r = avcodec_parameters_from_context(audio_stream->codecpar, m->audio_); r < 0) return failed(text(r));
    audio_stream->time_base = m->audio_->time_base;
    log::exporter().info("export-audio: {} ({})", m->audio_->codec->name, sample_format_name(m->audio_->sample_fmt));
  }

  // The header.
  if (const int r = avformat_write_header(m->output_, nullptr); r < 0) return failed(fmt::format("mp4-kop: {}", text(r)));
  return m;
}

// Also runs on a half-built Muxer: the free functions accept null. The file is closed before its
// context is freed, as the context does not close it. Without finish() the file has no trailer.
Muxer::~Muxer() {
  avcodec_free_context(&video_);
  avcodec_free_context(&audio_);
  sws_freeContext(scaler_);
  av_frame_free(&picture_);
  if (output_ != nullptr) {
    avio_closep(&output_->pb);
    avformat_free_context(output_);
  }
}

std::expected<void, std::string> Muxer::encode_picture(std::span<const std::uint8_t> rgba, std::int64_t pts) {
  const std::size_t row = static_cast<std::size_t>(canvas_width_) * 4;
  // A larger buffer is accepted and its tail ignored; at 1920×1080 a row is 7680 bytes and
  // 8,294,400 are needed.
  if (rgba.size() < row * canvas_height_) return failed(fmt::format("encode: {}", text(AVERROR(EINVAL))));
  // The encoder may still hold earlier pictures by reference. If it does, this gives picture_ a
  // buffer of its own, so that a waiting picture is not overwritten.
  if (const int r = av_frame_make_writable(picture_); r < 0) return failed(text(r));
  // Straight from the canvas: a copy of 8 MB a 1080p frame saved.
  const std::uint8_t* const planes[4] = {rgba.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {static_cast<int>(row), 0, 0, 0};
  if (const int r = sws_scale(scaler_, planes, strides, 0, static_cast<int>(canvas_height_), picture_->data,
                              picture_->linesize);
      r < 0) {
    return failed(text(r));
  }
  return send_picture(pts);
}

// The YUV routes do not scale, so the output must have the canvas's size.
bool Muxer::takes_nv12() const {
  return (video_->pix_fmt == AV_PIX_FMT_YUV420P || video_->pix_fmt == AV_PIX_FMT_NV12) && width_ == canvas_width_ &&
         height_ == canvas_height_;
}

bool Muxer::takes(const decode::Frame& frame) const {
  return takes_nv12() && frame.layout == decode::kNv12 && frame.width() == static_cast<int>(width_) &&
         frame.height() == static_cast<int>(height_);
}

// Skips RGB altogether: chroma is copied into picture_, split into two planes if the encoder wants
// that, and luma is passed on by reference where the buffers allow it.
std::expected<void, std::string> Muxer::encode_nv12(const decode::Frame& frame, std::int64_t pts) {
  if (!takes(frame)) return failed(fmt::format("encode: {}", text(AVERROR(EINVAL))));
  if (const int r = av_frame_make_writable(picture_); r < 0) return failed(text(r));
  // Rounded up, so an odd last column keeps its chroma: 1920 gives 960 and 1921 gives 961. The
  // rows below round the same way.
  const std::size_t cw = (width_ + 1) / 2;
  for (std::uint32_t y = 0; y < (height_ + 1) / 2; ++y) {
    const std::uint8_t* uv = frame.plane(1) + static_cast<std::ptrdiff_t>(y) * frame.stride(1);
    if (picture_->format == AV_PIX_FMT_NV12) {
      std::memcpy(picture_->data[1] + static_cast<std::ptrdiff_t>(y) * picture_->linesize[1], uv, 2 * cw);
      continue;
    }
    // The promise that the planes do not overlap lets the compiler vectorise the loop.
    std::uint8_t* __restrict u = picture_->data[1] + static_cast<std::ptrdiff_t>(y) * picture_->linesize[1];
    std::uint8_t* __restrict v = picture_->data[2] + static_cast<std::ptrdiff_t>(y) * picture_->linesize[2];
    for (std::size_t x = 0; x < cw; ++x) {
      u[x] = uv[2 * x];
      v[x] = uv[2 * x + 1];
    }
  }
  // The luma plane goes to the encoder where the decoder left it, held by
  // reference: the encoder copies its input in anyway, so a copy of ours
  // (2 MB a 1080p frame) would only be read once more.
  Frame picture(av_frame_alloc());
  if (!picture) return failed(text(AVERROR(ENOMEM)));
  const AVFrame& source = *frame.picture;
  // Our chroma in picture_'s one buffer; the source's buffers, all of them
  // in buf[] and at most seven, hold its luma.
  const bool plain = source.extended_buf == nullptr && source.buf[0] != nullptr &&
                     source.buf[AV_NUM_DATA_POINTERS - 1] == nullptr && picture_->buf[0] != nullptr &&
                     picture_->buf[1] == nullptr;
  // If this reference cannot be had, the copying path below still works. The reference also marks
  // the chroma buffer as shared, so the next call will not write over it while the encoder holds
  // it.
  if (plain && (picture->buf[0] = av_buffer_ref(picture_->buf[0])) != nullptr) {
    bool held = true;
    for (int i = 0; held && i + 1 < AV_NUM_DATA_POINTERS && source.buf[i] != nullptr; ++i) {
      held = (picture->buf[i + 1] = av_buffer_ref(source.buf[i])) != nullptr;
    }
    // Returning frees the new frame and with it the references already taken.
    if (!held) return failed(text(AVERROR(ENOMEM)));
    picture->format = picture_->format;
    picture->width = picture_->width;
    picture->height = picture_->height;
    for (int i = 1; i < 4; ++i) {
      picture->data[i] = picture_->data[i];
      picture->linesize[i] = picture_->linesize[i];
    }
    // The references taken above keep the decoder from reusing this memory until the encoder lets
    // go.
    picture->data[0] = source.data[0];
    picture->linesize[0] = source.linesize[0];
    return send(*picture, pts);
  }
  // Buffers laid out otherwise: the luma copied as well.
  for (std::uint32_t y = 0; y < height_; ++y) {
    // Row by row, because the two strides may differ.
    std::memcpy(picture_->data[0] + static_cast<std::ptrdiff_t>(y) * picture_->linesize[0],
                frame.plane(0) + static_cast<std::ptrdiff_t>(y) * frame.stride(0), width_);
  }
  return send_picture(pts);
}

std::expected<void, std::string> Muxer::encode_scene(const YuvScene& scene, std::int64_t pts) {
  const bool taken = std::all_of(scene.layers.begin(), scene.layers.end(),
                                 [&](const YuvLayer& layer) { return !layer.video || takes(*layer.video); });
  // Chroma has half the size each way, so scenes need even sides. A layer without video passes the
  // check above.
  if (!takes_nv12() || !taken || width_ % 2 != 0 || height_ % 2 != 0) {
    return failed(fmt::format("encode: {}", text(AVERROR(EINVAL))));
  }
  if (const int r = av_frame_make_writable(picture_); r < 0) return failed(text(r));
  draw_yuv(scene, *picture_);
  return send_picture(pts);
}

std::expected<void, std::string> Muxer::send_picture(std::int64_t pts) { return send(*picture_, pts); }

// Draining after each send keeps the encoder ready to accept the next frame. The pts is in frames,
// the unit of the encoder's time base.
std::expected<void, std::string> Muxer::send(AVFrame& picture, std::int64_t pts) {
  picture.pts = pts;
  picture.colorspace = AVCOL_SPC_BT709;
  picture.color_range = AVCOL_RANGE_MPEG;
  if (const int r = avcodec_send_frame(video_, &picture); r < 0) {
    return failed(fmt::format("encode: {}", text(r)));
  }
  return drain_video();
}

// The stream's time base is read at each call, because writing the header may have changed the one
// set in create().
std::expected<void, std::string> Muxer::drain_video() {
  return drain([this](AVPacket* p) { return avcodec_receive_packet(video_, p); },
               [this](AVPacket* p) { return av_interleaved_write_frame(output_, p); }, 0, video_->time_base,
               output_->streams[0]->time_base, true);
}

std::expected<void, std::string> Muxer::drain_audio() {
  if (audio_ == nullptr) return {};
  return drain([this](AVPacket* p) { return avcodec_receive_packet(audio_, p); },
               [this](AVPacket* p) { return av_interleaved_write_frame(output_, p); }, 1, audio_->time_base,
               output_->streams[1]->time_base, false);
}

// An encoder without a fixed size reports 0 and gets 1024 samples per channel; larger sizes are
// kept.
int Muxer::frame_size() const { return audio_ != nullptr && audio_->frame_size > 1024 ? audio_->frame_size : 1024; }

std::expected<void, std::string> Muxer::encode_audio(std::span<const float> samples, int n) {
  if (audio_ == nullptr) return {};
  Frame frame(av_frame_alloc());
  if (!frame) return failed(fmt::format("audio-encode: {}", text(AVERROR(ENOMEM))));
  // Sample count, format and channel layout must be set before the buffer call, which sizes the
  // memory by them.
  frame->nb_samples = n;
  frame->format = audio_->sample_fmt;
  frame->sample_rate = kAudioRate;
  av_channel_layout_default(&frame->ch_layout, 2);
  if (const int r = av_frame_get_buffer(frame.get(), 0); r < 0) {
    return failed(fmt::format("audio-encode: {}", text(r)));
  }
  if (!fill_audio(*frame, samples)) {
    log::exporter().warn("audio-sampleformaat {} niet ondersteund; stilte", sample_format_name(frame->format));
  }
  frame->pts = audio_pts_;
  // Advances by the whole frame, padding included, so the chunks follow each other without a gap.
  audio_pts_ += n;
  if (const int r = avcodec_send_frame(audio_, frame.get()); r < 0) {
    return failed(fmt::format("audio-encode: {}", text(r)));
  }
  return drain_audio();
}

// Cuts the sound into encoder frames and keeps the rest for the next call. With a frame size of
// 1024, whole is 2048 floats: 5000 queued floats give two frames and leave 904. Without an audio
// encoder the samples are dropped.
std::expected<void, std::string> Muxer::push_audio(std::span<const float> samples) {
  if (audio_ == nullptr) return {};
  audio_queue_.insert(audio_queue_.end(), samples.begin(), samples.end());
  const auto whole = static_cast<std::size_t>(frame_size()) * 2;
  std::size_t used = 0;
  std::expected<void, std::string> result;
  while (result && audio_queue_.size() - used >= whole) {
    result = encode_audio(std::span(audio_queue_).subspan(used, whole), frame_size());
    used += whole;
  }
  // Removed once after the loop, so the rest is moved only one time. A chunk that failed is
  // removed too.
  audio_queue_.erase(audio_queue_.begin(), audio_queue_.begin() + static_cast<std::ptrdiff_t>(used));
  return result;
}

std::expected<void, std::string> Muxer::finish() {
  // A null frame tells the encoder that no more input comes; the drain then collects the pictures
  // it was still holding.
  if (const int r = avcodec_send_frame(video_, nullptr); r < 0) return failed(text(r));
  if (auto r = drain_video(); !r) return r;
  if (audio_ != nullptr) {
    if (!audio_queue_.empty()) {
      // Fills the last, partial frame with silence: 904 floats become 2048. It goes in before the
      // audio flush, as the encoder takes nothing after that.
      audio_queue_.resize(static_cast<std::size_t>(frame_size()) * 2, 0.0f);
      auto r = encode_audio(audio_queue_, frame_size());
      audio_queue_.clear();
      if (!r) return r;
    }
    if (const int r = avcodec_send_frame(audio_, nullptr); r < 0) return failed(text(r));
    if (auto r = drain_audio(); !r) return r;
  }
  // Comes after both drains, since the trailer completes the file's index of the packets written.
  if (const int r = av_write_trailer(output_); r < 0) return failed(fmt::format("mp4 afsluiten: {}", text(r)));
  return {};
}

}  // namespace player::exporter
