/*
 * Turns queued pictures into Annex-B H.264 packets with libavcodec. The loop takes a job, opens an
 * encoder when none is open or the size changed, fills that encoder's one reusable frame from
 * whichever picture form the job carries, sends it and drains the packets that are ready. The byte
 * helpers replace length prefixes with start codes and put parameter sets in front of key packets
 * that lack them. An encoder that fails is dropped and its name remembered, so a later job moves
 * on to the next candidate. Encoder state stays local to the loop; the spare buffers have their
 * own lock.
 */
#include "stream/encoder.h"

#include <chrono>
#include <cstring>
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "log.h"
#include "media/safe_input.h"
#include "platform/codecs.h"

namespace player::stream {
namespace {

using Bytes = std::span<const std::uint8_t>;
constexpr std::uint8_t kStart[] = {0, 0, 0, 1};

spdlog::logger& logger() {
  static const auto l = log::get(log::kStream);
  return *l;
}

bool starts_with_code(Bytes b) {
  return (b.size() >= 3 && b[0] == 0 && b[1] == 0 && b[2] == 1) ||
         (b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1);
}

void append_unit(std::vector<std::uint8_t>& out, Bytes unit) {
  out.insert(out.end(), std::begin(kStart), std::end(kStart));
  out.insert(out.end(), unit.begin(), unit.end());
}

struct FreeCodec {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FreeFrame {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct FreePacket {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FreeScaler {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

// One open encoder and what it carries from job to job. `pending` maps each submitted pts to its
// job's `t`, as a packet may come out in a later call than its picture went in. `codec` keeps the
// string read from the latest key packet, so that packets without parameter sets can be labelled
// too.
struct Encoder {
  std::optional<std::string> codec;
  std::unique_ptr<AVFrame, FreeFrame> frame;
  platform::Candidate candidate;
  std::unique_ptr<AVCodecContext, FreeCodec> context;
  std::uint32_t width = 0, height = 0;
  std::int64_t pts = 0;
  std::map<std::int64_t, double> pending;
  // For decoded pictures: kept while their size stays the same.
  std::unique_ptr<SwsContext, FreeScaler> scaler;
};

// Encoders that are fed three separate planes; the others get NV12, with Cb and Cr interleaved in
// one plane.
bool planar(std::string_view name) { return name == "libx264" || name == "libx265" || name == "libopenh264"; }

// Tries the platform's candidates in their order, passing over names in `failed`. When none opens,
// the error is that of the last one that refused, or the initial text if none got as far as
// opening.
std::expected<Encoder, std::string> open(std::uint32_t w, std::uint32_t h, const std::vector<std::string>& failed) {
  std::string error = "geen H.264-encoder";
  for (const auto& candidate : platform::candidates(false)) {
    if (std::find(failed.begin(), failed.end(), candidate.name) != failed.end()) continue;
    const AVCodec* codec = avcodec_find_encoder_by_name(std::string(candidate.name).c_str());
    if (!codec) continue;
    std::unique_ptr<AVCodecContext, FreeCodec> c(avcodec_alloc_context3(codec));
    if (!c) return std::unexpected(safe_input::error_text(AVERROR(ENOMEM)));
    c->width = int(w);
    c->height = int(h);
    c->pix_fmt = planar(candidate.name) ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    // The pts counts pictures, one step per job, whatever time lies between them; the real time is
    // looked up in `pending`.
    c->time_base = AVRational{1, 60};
    c->framerate = AVRational{60, 1};
    // B-frames would make the encoder hold pictures back until a later one arrives, which delays a
    // live stream.
    c->max_b_frames = 0;
    c->bit_rate = bit_rate(w, h);
    c->gop_size = 120;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_range = AVCOL_RANGE_MPEG;
    auto options = candidate.options(true);
    // avcodec_open2 replaces the dictionary with one holding the options it did not use, so
    // ownership is given up here and whatever is left is freed after the call, on success and
    // failure alike.
    AVDictionary* raw = options.release();
    const int r = avcodec_open2(c.get(), codec, &raw);
    av_dict_free(&raw);
    if (r < 0) {
      error = std::string(candidate.name) + ": " + safe_input::error_text(r);
      continue;
    }
    Encoder e;
    e.candidate = candidate;
    e.width = w;
    e.height = h;
    e.frame.reset(av_frame_alloc());
    if (!e.frame) return std::unexpected(safe_input::error_text(AVERROR(ENOMEM)));
    e.frame->format = c->pix_fmt;
    e.frame->width = int(w);
    e.frame->height = int(h);
    // Alignment can make a row longer than its visible width, which is why every write into the
    // frame goes by linesize.
    if (int a = av_frame_get_buffer(e.frame.get(), 32); a < 0) return std::unexpected(safe_input::error_text(a));
    e.context = std::move(c);
    logger().info("stream: {} {}×{}", candidate.name, w, h);
    return e;
  }
  return std::unexpected(error);
}

// Encodes one job and returns the packets that are ready, which may be none. After an error the
// caller discards the encoder, so entries left in `pending` do not matter.
std::expected<std::vector<Packet>, std::string> encode(Encoder& e, const Job& job) {
  const auto began = std::chrono::steady_clock::now();
  const std::size_t w = job.width, h = job.height;
  const AVFrame* picture = job.picture.get();
  const bool from_rgba = !picture && !job.rgba.empty();
  // The byte count must match the size exactly: 1280×720 needs 3,686,400 bytes as RGBA and
  // 1,382,400 as NV12. Sides must be even because each chroma sample covers 2×2 pixels.
  const std::size_t size = from_rgba ? job.rgba.size() : job.nv12.size();
  if (picture) {
    if (w % 2 || h % 2 || w == 0 || h == 0 || picture->format != AV_PIX_FMT_NV12 || picture->width <= 0 ||
        picture->height <= 0) {
      return std::unexpected(std::string("Invalid NV12 frame"));
    }
  } else if (w % 2 || h % 2 || size != (from_rgba ? w * h * 4 : w * h * 3 / 2)) {
    return std::unexpected(std::string(from_rgba ? "Invalid RGBA frame" : "Invalid NV12 frame"));
  }
  AVFrame* f = e.frame.get();
  // The encoder may still hold a reference to the buffer of an earlier picture; this gives the
  // frame a new one in that case, so that picture is not overwritten.
  if (int r = av_frame_make_writable(f); r < 0) return std::unexpected(safe_input::error_text(r));
  if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_NV12) {
    return std::unexpected(std::string("Unsupported stream input format"));
  }
  const bool planes = f->format == AV_PIX_FMT_YUV420P;
  if (picture) {
    // Both sides are BT.709 video range, so this only resamples the planes.
    SwsContext* made = sws_getCachedContext(e.scaler.release(), picture->width, picture->height, AV_PIX_FMT_NV12,
                                            int(w), int(h), AVPixelFormat(f->format), SWS_BILINEAR, nullptr,
                                            nullptr, nullptr);
    // sws_getCachedContext reuses or frees the context passed in, so the pointer was released to
    // it and its result is owned from here, null included.
    e.scaler.reset(made);
    if (!made) return std::unexpected(std::string("Unsupported stream input format"));
    if (sws_scale(made, picture->data, picture->linesize, 0, picture->height, f->data, f->linesize) != int(h)) {
      return std::unexpected(std::string("Invalid NV12 frame"));
    }
  } else if (from_rgba) {
    // For NV12 output, Cr starts one byte after Cb in the same plane and both advance by two; with
    // separate planes each advances by one.
    rgba_to_yuv420(job.rgba, job.width, job.height,
                   {.y = f->data[0], .y_stride = std::size_t(f->linesize[0]), .cb = f->data[1],
                    .cr = planes ? f->data[2] : f->data[1] + 1, .c_stride = std::size_t(f->linesize[1]),
                    .c_step = planes ? 1u : 2u});
  } else {
    const std::uint8_t* luma = job.nv12.data();
    const std::uint8_t* chroma = luma + w * h;
    for (std::size_t y = 0; y < h; ++y) std::memcpy(f->data[0] + y * f->linesize[0], luma + y * w, w);
    // Chroma has half the rows, but each is still `w` bytes: w/2 pairs of Cb and Cr.
    for (std::size_t y = 0; y < h / 2; ++y) {
      const std::uint8_t* row = chroma + y * w;
      if (!planes) {
        std::memcpy(f->data[1] + y * f->linesize[1], row, w);
        continue;
      }
      std::uint8_t* cb = f->data[1] + y * f->linesize[1];
      std::uint8_t* cr = f->data[2] + y * f->linesize[2];
      // Splits the pairs: row bytes 0 and 1 become cb[0] and cr[0], bytes 2 and 3 become cb[1] and
      // cr[1].
      for (std::size_t x = 0; x < w / 2; ++x) {
        cb[x] = row[2 * x];
        cr[x] = row[2 * x + 1];
      }
    }
  }
  // Entries leave only when their packet comes back, so 120 of them mean the encoder has stalled;
  // the error makes the loop switch to another.
  if (e.pending.size() >= 120) return std::unexpected(std::string("Encoder produced no output for 120 frames"));
  // Recorded before sending, because the drain below may already return this very pts.
  e.pending[e.pts] = job.t;
  f->pts = e.pts++;
  // Set for each job since the frame is reused: a key request left standing would carry over to
  // the next picture.
  f->pict_type = job.key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  f->key_frame = job.key ? 1 : 0;
  f->color_range = AVCOL_RANGE_MPEG;
  f->colorspace = AVCOL_SPC_BT709;
  if (int r = avcodec_send_frame(e.context.get(), f); r < 0) return std::unexpected(safe_input::error_text(r));

  std::vector<Packet> out;
  std::unique_ptr<AVPacket, FreePacket> pkt(av_packet_alloc());
  const Bytes extra(e.context->extradata, std::size_t(std::max(e.context->extradata_size, 0)));
  // A nonzero result ends the drain, normally EAGAIN when the encoder wants another picture first.
  while (avcodec_receive_packet(e.context.get(), pkt.get()) == 0) {
    auto bytes = annex_b(Bytes(pkt->data, std::size_t(pkt->size)), extra);
    if (!bytes) return std::unexpected(bytes.error());
    const bool key = pkt->flags & AV_PKT_FLAG_KEY;
    // A receiver can start decoding only at a key packet that brings its parameter sets. If the
    // encoder keeps them in its extradata, they are put in front here.
    if (key && !codec_string(*bytes)) {
      auto sets = parameter_sets(extra);
      if (!sets) return std::unexpected(sets.error());
      sets->insert(sets->end(), bytes->begin(), bytes->end());
      bytes = std::move(*sets);
    }
    if (pkt->pts == AV_NOPTS_VALUE) return std::unexpected(std::string("Missing encoder timestamp"));
    const auto at = e.pending.find(pkt->pts);
    if (at == e.pending.end()) return std::unexpected(std::string("Unknown encoder timestamp"));
    const double t = at->second;
    e.pending.erase(at);
    if (key) {
      if (auto c = codec_string(*bytes)) e.codec = std::move(c);
    }
    // Packets cannot be labelled until a key packet has supplied a sequence parameter set.
    if (!e.codec) return std::unexpected(std::string("Encoder did not supply H.264 parameter sets"));
    out.push_back(Packet{std::move(*bytes), *e.codec, t, job.width, job.height, 0, key});
    av_packet_unref(pkt.get());
  }
  // Measured over the whole call, so colour conversion or scaling counts too, and every packet of
  // the call gets the same figure.
  const float ms = float(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() * 1000);
  for (auto& p : out) p.encode_ms = ms;
  return out;
}

}  // namespace

// Hands out the buffer returned last; its old size and contents are still there, so the caller
// must set both.
std::vector<std::uint8_t> Spares::take() {
  std::lock_guard lock(mutex_);
  if (free_.empty()) return {};
  auto bytes = std::move(free_.back());
  free_.pop_back();
  return bytes;
}

// Keeps at most `keep_` buffers and frees the rest. A vector without storage would save no
// allocation, so it is ignored.
void Spares::give(std::vector<std::uint8_t> bytes) {
  if (bytes.capacity() == 0) return;
  std::lock_guard lock(mutex_);
  if (free_.size() < keep_) free_.push_back(std::move(bytes));
}

std::int64_t bit_rate(std::uint32_t width, std::uint32_t height) {
  // 1280×720 gives 5,529,600 bit/s; 640×360 would give 1,382,400 and is raised to 3,000,000.
  return std::max(std::int64_t(double(width) * double(height) * 60 * 0.1), std::int64_t(3'000'000));
}

std::expected<std::vector<std::uint8_t>, std::string> annex_b(Bytes packet, Bytes extradata) {
  if (starts_with_code(packet)) return std::vector<std::uint8_t>(packet.begin(), packet.end());
  // In an AVC configuration record the low two bits of the fifth byte hold the prefix length minus
  // one, so 0xFF means four bytes. Without such a record four is assumed.
  const std::size_t prefix = extradata.size() > 4 && extradata[0] == 1 ? (extradata[4] & 3) + 1 : 4;
  std::vector<std::uint8_t> out;
  out.reserve(packet.size() + 16);
  std::size_t i = 0;
  while (i < packet.size()) {
    if (packet.size() - i < prefix) return std::unexpected(std::string("Truncated AVC length"));
    std::size_t n = 0;
    // The length is big-endian: 00 00 01 02 reads as 258.
    for (std::size_t k = 0; k < prefix; ++k) n = n << 8 | packet[i + k];
    i += prefix;
    // Compared with the bytes that remain rather than by adding to `i`, so a huge length cannot
    // wrap round.
    if (n == 0 || n > packet.size() - i) return std::unexpected(std::string("Invalid AVC NAL size"));
    append_unit(out, packet.subspan(i, n));
    i += n;
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> parameter_sets(Bytes extra) {
  if (starts_with_code(extra)) return std::vector<std::uint8_t>(extra.begin(), extra.end());
  std::vector<std::uint8_t> out;
  // Extradata in neither form gives an empty result, not an error; a key packet then stays as it
  // was.
  if (!(extra.size() > 6 && extra[0] == 1)) return out;
  std::size_t i = 6;
  // Reads `count` units, each behind a two-byte length. It advances the shared `i`, so the second
  // call starts where the first ended.
  auto sets = [&](std::size_t count) -> std::expected<void, std::string> {
    for (std::size_t s = 0; s < count; ++s) {
      if (extra.size() - i < 2) return std::unexpected(std::string("Truncated AVC header"));
      const std::size_t n = std::size_t(extra[i]) << 8 | extra[i + 1];
      i += 2;
      if (n > extra.size() - i) return std::unexpected(std::string("Truncated AVC parameter set"));
      append_unit(out, extra.subspan(i, n));
      i += n;
    }
    return {};
  };
  // The low five bits hold the number of sequence parameter sets: 0xE1 means one. The picture
  // parameter set count after them takes a whole byte.
  if (auto r = sets(extra[5] & 31); !r) return std::unexpected(r.error());
  if (i >= extra.size()) return std::unexpected(std::string("Missing AVC PPS count"));
  const std::size_t pps = extra[i++];
  if (auto r = sets(pps); !r) return std::unexpected(r.error());
  return out;
}

std::optional<std::string> codec_string(Bytes b) {
  for (std::size_t i = 0; i + 4 <= b.size(); ++i) {
    std::size_t header = 0;
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      header = i + 3;
    } else if (i + 4 < b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) {
      header = i + 4;
    } else {
      continue;
    }
    // Unit type 7 is a sequence parameter set. For 67 64 00 1F, 0x67 & 31 is 7 and the result is
    // avc1.64001F.
    if (header + 3 >= b.size() || (b[header] & 31) != 7) continue;
    char text[16];
    std::snprintf(text, sizeof text, "avc1.%02X%02X%02X", b[header + 1], b[header + 2], b[header + 3]);
    return std::string(text);
  }
  return std::nullopt;
}

// `failed` lives as long as the loop, so an encoder that broke once is not tried again, not even
// at another size.
void encode_loop(const std::function<std::optional<Job>()>& next,
                 const std::function<bool(std::vector<Packet>)>& send) {
  std::optional<Encoder> encoder;
  std::vector<std::string> failed;
  while (auto job = next()) {
    if (!encoder || encoder->width != job->width || encoder->height != job->height) {
      // The old encoder is closed before the new one opens, so the two never hold resources at
      // once.
      encoder.reset();
      auto opened = open(job->width, job->height, failed);
      if (!opened) {
        logger().error("stream-encoder: {}", opened.error());
        continue;
      }
      encoder.emplace(std::move(*opened));
    }
    auto packets = encode(*encoder, *job);
    // Done before the result is checked, so the buffer goes back after a failed encode as well.
    if (job->spares) job->spares->give(std::move(job->rgba));
    if (!packets) {
      logger().warn("stream-encode: {}; trying another encoder", packets.error());
      failed.emplace_back(encoder->candidate.name);
      encoder.reset();
      // The failed job is not repeated; the next one opens the next candidate.
      continue;
    }
    if (!send(std::move(*packets))) return;
  }
}

}  // namespace player::stream
