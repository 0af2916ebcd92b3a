/*
 * Turns a codec's picture into one that can be uploaded, with its colour description.
 * to_uploadable reads the colour tags, then takes one of four paths: download from the hardware,
 * plain copy, shared luma with rewoven chroma, or conversion by swscale. The last three get their
 * target from ScalerCache, which draws buffers from a PicturePool. Such a buffer returns through
 * give_back when its last reference goes, on whatever thread that happens, so the pool has a lock
 * and is kept alive by shared ownership. The scaler has no lock, so calls on one cache must not
 * overlap.
 */
#include "decode/frame.h"

#include <fmt/format.h>

#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "media/safe_input.h"

namespace player::decode {
namespace {

// Pairs are {Kr, Kb}; green's share is what remains of 1, here 1 - 0.299 - 0.114 = 0.587.
constexpr std::pair<float, float> kBt601{0.299f, 0.114f};
constexpr std::pair<float, float> kBt709{0.2126f, 0.0722f};
constexpr std::pair<float, float> kBt2020{0.2627f, 0.0593f};

// The YUVJ formats have the planes of their YUV namesakes but imply full range by the format
// itself, even when the range tag is unset.
bool jpeg_format(int format) {
  return format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P;
}

std::string text(int code) { return safe_input::error_text(code); }

// Must stay a power of two: FFALIGN and the mask kAlign - 1 rely on it.
constexpr int kAlign = 32;
// Room past the last plane for vector code that reads a little beyond it.
constexpr std::size_t kPadding = 64;
// Free buffers kept for reuse: the decoder's queue ahead and a few in use.
constexpr std::size_t kPoolKeep = 10;

}  // namespace

// Buffers of one size; a buffer coming back when the size has changed, or
// when enough are waiting, is freed.
struct PicturePool {
  // Guards size and free, which the decoding thread and the threads dropping frames both touch.
  std::mutex mutex;
  // Bytes in each waiting buffer, padding included; 0 until the first picture is laid out.
  std::size_t size = 0;
  std::vector<std::uint8_t*> free;

  PicturePool() = default;
  PicturePool(const PicturePool&) = delete;
  PicturePool& operator=(const PicturePool&) = delete;
  // Needs no lock: each lent buffer holds a reference to the pool, so none is still out when this
  // runs.
  ~PicturePool() {
    for (auto* data : free) av_free(data);
  }
};

namespace {

// What a handed-out buffer needs to find its way back.
struct Lent {
  // Keeps the pool alive while the buffer is out, so that a frame may outlive its ScalerCache.
  std::shared_ptr<PicturePool> pool;
  std::size_t size;
};

// Called by FFmpeg when the last reference to the buffer goes. The size is compared under the lock
// because lay_out may have moved the pool to another size since the buffer was lent.
void give_back(void* opaque, std::uint8_t* data) {
  auto* lent = static_cast<Lent*>(opaque);
  {
    std::lock_guard lock(lent->pool->mutex);
    if (lent->pool->size == lent->size && lent->pool->free.size() < kPoolKeep) {
      lent->pool->free.push_back(data);
      // Null marks the buffer as kept; av_free then does nothing.
      data = nullptr;
    }
  }
  av_free(data);
  // Comes after the lock is released, since this may drop the last reference to the pool and
  // destroy its mutex.
  delete lent;
}

}  // namespace

void FreeFrame::operator()(AVFrame* frame) const { av_frame_free(&frame); }

int Frame::width() const { return picture ? picture->width : 0; }
int Frame::height() const { return picture ? picture->height : 0; }
const std::uint8_t* Frame::plane(int index) const { return picture ? picture->data[index] : nullptr; }
int Frame::stride(int index) const { return picture ? picture->linesize[index] : 0; }

ScalerCache::~ScalerCache() { sws_freeContext(scaler_); }

// The cache keeps ownership of the scaler, and a later call with other values frees it. Both sides
// have the same size, so luma is not resized and the point filter matters for chroma with other
// subsampling than 4:2:0.
std::expected<SwsContext*, std::string> ScalerCache::get(AVPixelFormat from, int width, int height, AVPixelFormat to) {
  if (scaler_ != nullptr && from == from_ && to == to_ && width == width_ && height == height_) return scaler_;
  SwsContext* made = sws_getContext(width, height, from, width, height, to, SWS_POINT, nullptr, nullptr, nullptr);
  if (made == nullptr) {
    const char* name = av_get_pix_fmt_name(from);
    return std::unexpected(fmt::format("swscale {}: {}", name ? name : "?", text(AVERROR(EINVAL))));
  }
  // Freed once its replacement exists, so a failure above leaves the old scaler and its key
  // matching.
  sws_freeContext(scaler_);
  scaler_ = made;
  from_ = from;
  to_ = to;
  width_ = width;
  height_ = height;
  return scaler_;
}

std::expected<FramePtr, std::string> ScalerCache::picture(AVPixelFormat format, int width, int height) {
  return lay_out(format, width, height, true);
}

std::expected<FramePtr, std::string> ScalerCache::chroma(int width, int height) {
  return lay_out(AV_PIX_FMT_NV12, width, height, false);
}

// Widens the row in steps until the luma stride is a multiple of 32 bytes. At width 1000, NV12
// gets there at a = 32 with 1024 bytes, P010LE already at a = 16 with 1008 samples, or 2016 bytes.
// A reused buffer still holds old pixels, so the caller must fill the planes.
std::expected<FramePtr, std::string> ScalerCache::lay_out(AVPixelFormat format, int width, int height, bool luma) {
  FramePtr frame(av_frame_alloc());
  if (!frame) return std::unexpected(text(AVERROR(ENOMEM)));
  frame->format = format;
  frame->width = width;
  frame->height = height;
  // The strides av_frame_get_buffer chooses, so the uploads see the same rows.
  for (int a = 1; a <= kAlign; a += a) {
    if (const int r = av_image_fill_linesizes(frame->linesize, format, FFALIGN(width, a)); r < 0) {
      return std::unexpected(text(r));
    }
    if ((frame->linesize[0] & (kAlign - 1)) == 0) break;
  }
  for (int i = 0; i < 4 && frame->linesize[i] != 0; ++i) frame->linesize[i] = FFALIGN(frame->linesize[i], kAlign);
  std::size_t sizes[4] = {};
  const std::ptrdiff_t strides[4] = {frame->linesize[0], frame->linesize[1], frame->linesize[2], frame->linesize[3]};
  // The height is padded to a multiple of 32 as well: 1920x1080 in NV12 counts 1088 luma and 544
  // chroma rows, 3133440 bytes before kPadding.
  if (const int r = av_image_fill_plane_sizes(sizes, format, FFALIGN(height, kAlign), strides); r < 0) {
    return std::unexpected(text(r));
  }
  // Leaves the luma out of the total; its stride stays set until the caller replaces it.
  if (!luma) sizes[0] = 0;
  std::size_t total = kPadding;
  for (const std::size_t s : sizes) total += s;

  if (!pool_) pool_ = std::make_shared<PicturePool>();
  std::uint8_t* data = nullptr;
  {
    std::lock_guard lock(pool_->mutex);
    // The pool holds a single size, so a change frees what is waiting; buffers of the old size
    // still out are freed in give_back.
    if (pool_->size != total) {
      for (auto* stale : pool_->free) av_free(stale);
      pool_->free.clear();
      pool_->size = total;
    } else if (!pool_->free.empty()) {
      data = pool_->free.back();
      pool_->free.pop_back();
    }
  }
  if (data == nullptr) data = static_cast<std::uint8_t*>(av_malloc(total));
  if (data == nullptr) return std::unexpected(text(AVERROR(ENOMEM)));
  auto* lent = new Lent{pool_, total};
  // On success the reference owns both data and lent. On failure give_back is not called, so both
  // are released by hand.
  frame->buf[0] = av_buffer_create(data, total, give_back, lent, 0);
  if (frame->buf[0] == nullptr) {
    av_free(data);
    delete lent;
    return std::unexpected(text(AVERROR(ENOMEM)));
  }
  std::size_t offset = 0;
  // Without luma, data[0] stays null and the chroma starts at offset 0.
  for (int i = luma ? 0 : 1; i < 4 && sizes[i] != 0; ++i) {
    frame->data[i] = data + offset;
    offset += sizes[i];
  }
  frame->extended_data = frame->data;
  return frame;
}

std::pair<float, float> coefficients(AVColorSpace space, AVColorPrimaries primaries, int height) {
  switch (space) {
    case AVCOL_SPC_BT709:
      return kBt709;
    case AVCOL_SPC_FCC:
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
      return kBt601;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return kBt2020;
    // From here on the matrix is a guess, with the primaries weighed before the height: BT.2020
    // primaries win even at 480 rows; otherwise 576 rows give BT.601 and 720 give BT.709.
    case AVCOL_SPC_RGB:
    case AVCOL_SPC_UNSPECIFIED:
    case AVCOL_SPC_RESERVED:
    case AVCOL_SPC_SMPTE240M:
    case AVCOL_SPC_YCGCO:
    case AVCOL_SPC_SMPTE2085:
    case AVCOL_SPC_CHROMA_DERIVED_NCL:
    case AVCOL_SPC_CHROMA_DERIVED_CL:
    case AVCOL_SPC_ICTCP:
      if (primaries == AVCOL_PRI_BT2020) return kBt2020;
      if (height < 720) return kBt601;
      return kBt709;
    default:
      return kBt709;
  }
}

std::expected<FramePtr, std::string> copy_frame(const AVFrame& source) {
  FramePtr copy(av_frame_alloc());
  if (!copy) return std::unexpected(text(AVERROR(ENOMEM)));
  copy->format = source.format;
  copy->width = source.width;
  copy->height = source.height;
  // Reads the format and size set above, so they must come first.
  if (const int r = av_frame_get_buffer(copy.get(), 32); r < 0) return std::unexpected(text(r));
  if (const int r = av_frame_copy(copy.get(), &source); r < 0) return std::unexpected(text(r));
  if (const int r = av_frame_copy_props(copy.get(), &source); r < 0) return std::unexpected(text(r));
  return copy;
}

namespace {

// Two chroma rows of n samples into one of n pairs; in blocks the compiler
// turns into vector code.
void interleave(const std::uint8_t* __restrict u, const std::uint8_t* __restrict v, std::uint8_t* __restrict out,
                std::size_t n) {
  // out needs room for 2n bytes and must not overlap u or v, as __restrict promises. With n = 35
  // two blocks cover 0 to 31 and the last loop does 32 to 34.
  constexpr std::size_t kBlock = 16;
  std::size_t x = 0;
  for (; x + kBlock <= n; x += kBlock) {
    for (std::size_t i = 0; i < kBlock; ++i) {
      out[2 * (x + i)] = u[x + i];
      out[2 * (x + i) + 1] = v[x + i];
    }
  }
  for (; x < n; ++x) {
    out[2 * x] = u[x];
    out[2 * x + 1] = v[x];
  }
}

// 8-bit 4:2:0 from the codec as NV12 without copying its luma: the picture
// holds the codec's luma buffer by reference (the codec never writes to a
// picture it gave out) and its own interleaved chroma.
std::expected<Frame, std::string> with_its_luma(Frame out, const AVFrame& source, ScalerCache& cache) {
  // Only read; this FFmpeg's signature lacks the const.
  AVBufferRef* luma = av_frame_get_plane_buffer(const_cast<AVFrame*>(&source), 0);
  if (luma == nullptr || source.data[1] == nullptr || source.data[2] == nullptr) {
    return std::unexpected(text(AVERROR(EINVAL)));
  }
  auto picture = cache.chroma(source.width, source.height);
  if (!picture) return std::unexpected(picture.error());
  AVFrame& p = **picture;
  if (const int r = av_frame_copy_props(&p, &source); r < 0) return std::unexpected(text(r));
  // buf[0] holds the pooled chroma, buf[1] a reference to the codec's luma; freeing the frame
  // releases both. Without this reference data[0] could dangle once the codec drops its picture.
  p.buf[1] = av_buffer_ref(luma);
  if (p.buf[1] == nullptr) return std::unexpected(text(AVERROR(ENOMEM)));
  p.data[0] = source.data[0];
  p.linesize[0] = source.linesize[0];
  // Rounded up so that an odd edge keeps its chroma: width 1921 gives 961 pairs, 1922 bytes.
  const auto cw = static_cast<std::size_t>(AV_CEIL_RSHIFT(source.width, 1));
  const int ch = AV_CEIL_RSHIFT(source.height, 1);
  for (int y = 0; y < ch; ++y) {
    interleave(source.data[1] + static_cast<std::ptrdiff_t>(y) * source.linesize[1],
               source.data[2] + static_cast<std::ptrdiff_t>(y) * source.linesize[2],
               p.data[1] + static_cast<std::ptrdiff_t>(y) * p.linesize[1], cw);
  }
  out.layout = kNv12;
  out.picture = std::move(*picture);
  return out;
}

}  // namespace

std::expected<Frame, std::string> to_uploadable(double time, const AVFrame& source, ScalerCache& cache) {
  Frame out;
  out.time = time;
  std::tie(out.kr, out.kb) = coefficients(source.colorspace, source.color_primaries, source.height);
  // Any other transfer, an unspecified one included, counts as SDR.
  out.transfer = source.color_trc == AVCOL_TRC_SMPTE2084 ? kPq : source.color_trc == AVCOL_TRC_ARIB_STD_B67 ? kHlg : kSdr;
  out.full_range = source.color_range == AVCOL_RANGE_JPEG || jpeg_format(source.format);

  const auto format = static_cast<AVPixelFormat>(source.format);
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  if (descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0) {
    FramePtr copy(av_frame_alloc());
    if (!copy) return std::unexpected(text(AVERROR(ENOMEM)));
    // The copy has no format or buffers yet, so FFmpeg chooses the format and allocates them.
    if (const int r = av_hwframe_transfer_data(copy.get(), &source, 0); r < 0) {
      return std::unexpected(fmt::format("hwframe-transfer {}", text(r)));
    }
    // Must precede the call below, which reads the colour tags again, this time from the copy.
    av_frame_copy_props(copy.get(), &source);
    // The transferred picture is the frame's own; it may still need converting.
    if (copy->format != AV_PIX_FMT_NV12 && copy->format != AV_PIX_FMT_P010LE) return to_uploadable(time, *copy, cache);
    out.layout = copy->format == AV_PIX_FMT_NV12 ? kNv12 : kP010;
    out.picture = std::move(copy);
    return out;
  }

  if (format == AV_PIX_FMT_NV12 || format == AV_PIX_FMT_P010LE) {
    auto copy = cache.picture(format, source.width, source.height);
    if (!copy) return std::unexpected(copy.error());
    if (const int r = av_frame_copy(copy->get(), &source); r < 0) return std::unexpected(text(r));
    if (const int r = av_frame_copy_props(copy->get(), &source); r < 0) return std::unexpected(text(r));
    out.layout = format == AV_PIX_FMT_NV12 ? kNv12 : kP010;
    out.picture = std::move(*copy);
    return out;
  }

  // The samples keep their values here, so the range flag set above still holds. YUVJ420P has the
  // same planes but goes on to the scaler.
  if (format == AV_PIX_FMT_YUV420P) return with_its_luma(std::move(out), source, cache);

  // Converted straight from the codec's picture: one pass over the bytes.
  const bool deep = descriptor != nullptr && descriptor->comp[0].depth > 8;
  // More than 8 bits goes to P010LE, so 12-bit input is reduced to 10; a format without a
  // descriptor goes to NV12.
  const AVPixelFormat target = deep ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12;
  auto scaler = cache.get(format, source.width, source.height, target);
  if (!scaler) return std::unexpected(scaler.error());
  auto converted = cache.picture(target, source.width, source.height);
  if (!converted) return std::unexpected(converted.error());
  if (const int r = av_frame_copy_props(converted->get(), &source); r < 0) return std::unexpected(text(r));
  if (const int r = sws_scale_frame(*scaler, converted->get(), &source); r < 0) return std::unexpected(text(r));
  out.layout = deep ? kP010 : kNv12;
  // swscale takes YUVJ input as full range and writes limited range to these targets, so the flag
  // must follow. It is not told of the range tag, so YUV444P tagged as full range keeps its levels
  // and its flag.
  if (jpeg_format(format)) out.full_range = false;
  out.picture = std::move(*converted);
  return out;
}

// Scores each turn by its dot product with the matrix's 2x2 part, where 65536 stands for 1. The
// entries {0, 1, -1, 0} score 2 with the fourth turn, which sends (u, v) to (-v, u). Uniform
// scaling does not alter the choice.
Turn turn_of(const std::int32_t* matrix) {
  if (matrix == nullptr) return {};
  const double m[4] = {matrix[0] / 65536.0, matrix[1] / 65536.0, matrix[3] / 65536.0, matrix[4] / 65536.0};
  // The eight signed permutations; other angles go to the closest of them.
  static constexpr std::int8_t kTurns[8][4] = {{1, 0, 0, 1},  {0, -1, 1, 0}, {-1, 0, 0, -1}, {0, 1, -1, 0},
                                               {-1, 0, 0, 1}, {1, 0, 0, -1}, {0, 1, 1, 0},   {0, -1, -1, 0}};
  Turn best;
  // Starting at 0 keeps the identity for an all-zero matrix.
  double best_dot = 0;
  for (const auto& t : kTurns) {
    const double dot = t[0] * m[0] + t[1] * m[1] + t[2] * m[2] + t[3] * m[3];
    // The margin lets the earlier entry win a tie despite rounding: at 45 degrees the identity and
    // a quarter turn both score about 1.414, and the identity stays.
    if (dot > best_dot + 1e-9) {
      best_dot = dot;
      best = Turn{t[0], t[1], t[2], t[3]};
    }
  }
  return best;
}

}  // namespace player::decode
