#include "decode/frame.h"

#include <fmt/format.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "media/safe_input.h"

namespace player::decode {
namespace {

constexpr std::pair<float, float> kBt601{0.299f, 0.114f};
constexpr std::pair<float, float> kBt709{0.2126f, 0.0722f};
constexpr std::pair<float, float> kBt2020{0.2627f, 0.0593f};

bool jpeg_format(int format) {
  return format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P;
}

std::string text(int code) { return safe_input::error_text(code); }

}  // namespace

void FreeFrame::operator()(AVFrame* frame) const { av_frame_free(&frame); }

int Frame::width() const { return picture ? picture->width : 0; }
int Frame::height() const { return picture ? picture->height : 0; }
const std::uint8_t* Frame::plane(int index) const { return picture ? picture->data[index] : nullptr; }
int Frame::stride(int index) const { return picture ? picture->linesize[index] : 0; }

ScalerCache::~ScalerCache() { sws_freeContext(scaler_); }

std::expected<SwsContext*, std::string> ScalerCache::get(AVPixelFormat from, int width, int height, AVPixelFormat to) {
  if (scaler_ != nullptr && from == from_ && to == to_ && width == width_ && height == height_) return scaler_;
  SwsContext* made = sws_getContext(width, height, from, width, height, to, SWS_POINT, nullptr, nullptr, nullptr);
  if (made == nullptr) {
    const char* name = av_get_pix_fmt_name(from);
    return std::unexpected(fmt::format("swscale {}: {}", name ? name : "?", text(AVERROR(EINVAL))));
  }
  sws_freeContext(scaler_);
  scaler_ = made;
  from_ = from;
  to_ = to;
  width_ = width;
  height_ = height;
  return scaler_;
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
  if (const int r = av_frame_get_buffer(copy.get(), 32); r < 0) return std::unexpected(text(r));
  if (const int r = av_frame_copy(copy.get(), &source); r < 0) return std::unexpected(text(r));
  if (const int r = av_frame_copy_props(copy.get(), &source); r < 0) return std::unexpected(text(r));
  return copy;
}

std::expected<Frame, std::string> to_uploadable(double time, const AVFrame& source, ScalerCache& cache) {
  Frame out;
  out.time = time;
  std::tie(out.kr, out.kb) = coefficients(source.colorspace, source.color_primaries, source.height);
  out.transfer = source.color_trc == AVCOL_TRC_SMPTE2084 ? kPq : source.color_trc == AVCOL_TRC_ARIB_STD_B67 ? kHlg : kSdr;
  out.full_range = source.color_range == AVCOL_RANGE_JPEG || jpeg_format(source.format);

  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(source.format));
  FramePtr copy;
  if (descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0) {
    copy.reset(av_frame_alloc());
    if (!copy) return std::unexpected(text(AVERROR(ENOMEM)));
    if (const int r = av_hwframe_transfer_data(copy.get(), &source, 0); r < 0) {
      return std::unexpected(fmt::format("hwframe-transfer {}", text(r)));
    }
    av_frame_copy_props(copy.get(), &source);
  } else {
    auto copied = copy_frame(source);
    if (!copied) return std::unexpected(copied.error());
    copy = std::move(*copied);
  }

  const auto format = static_cast<AVPixelFormat>(copy->format);
  if (format == AV_PIX_FMT_NV12 || format == AV_PIX_FMT_P010LE) {
    out.layout = format == AV_PIX_FMT_NV12 ? kNv12 : kP010;
    out.picture = std::move(copy);
    return out;
  }

  const AVPixFmtDescriptor* copied_descriptor = av_pix_fmt_desc_get(format);
  const bool deep = copied_descriptor != nullptr && copied_descriptor->comp[0].depth > 8;
  const AVPixelFormat target = deep ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12;
  auto scaler = cache.get(format, copy->width, copy->height, target);
  if (!scaler) return std::unexpected(scaler.error());

  FramePtr converted(av_frame_alloc());
  if (!converted) return std::unexpected(text(AVERROR(ENOMEM)));
  converted->format = target;
  converted->width = copy->width;
  converted->height = copy->height;
  if (const int r = av_frame_get_buffer(converted.get(), 32); r < 0) return std::unexpected(text(r));
  av_frame_copy_props(converted.get(), copy.get());
  if (const int r = sws_scale_frame(*scaler, converted.get(), copy.get()); r < 0) return std::unexpected(text(r));
  out.layout = deep ? kP010 : kNv12;
  if (jpeg_format(format)) out.full_range = false;
  out.picture = std::move(converted);
  return out;
}

}  // namespace player::decode
