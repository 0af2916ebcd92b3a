/*
 * Turns a still image file into RGBA pixels. load() first tries decode_image(), which reads the
 * whole file into memory, checks its signature and declared size, and only then has SDL_image
 * decode it and orient() turn it. Where that fails, load() hands the path to decode_ffmpeg(),
 * which takes the first frame the decoder gives; four-component JPEGs go there from inside
 * decode_image(). fit() shrinks what either road returns. The header parsers read a borrowed view
 * of the file's bytes at fixed offsets, so changing an offset means changing the length check
 * before it.
 */
#include <SDL.h>
#include <SDL_image.h>
#include <libexif/exif-data.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include <boost/endian/conversion.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "images/images.h"
#include "media/resolver.h"
#include "media/safe_input.h"

namespace player::images {
namespace {

using Bytes = std::span<const std::uint8_t>;
using Size = std::pair<std::uint32_t, std::uint32_t>;

// These read from any byte position, aligned or not, and know nothing of the buffer's end: the
// caller checks that the bytes are there.
constexpr auto be32 = boost::endian::load_big_u32;
constexpr auto be16 = boost::endian::load_big_u16;
constexpr auto le32 = boost::endian::load_little_u32;
constexpr auto le16 = boost::endian::load_little_u16;
constexpr auto le24 = boost::endian::load_little_u24;

// One segment of a JPEG's header: its marker and its payload (what follows
// the two length bytes), cut short where the file ends.
struct Segment {
  std::uint8_t marker = 0;
  // Larger than payload.size() when the file ends inside the segment, which is how jpeg_exif()
  // tells a cut block from a whole one.
  std::size_t length = 0;  // the payload's declared length
  Bytes payload;
};

// The first header segment that `wanted` takes, walking from the start
// marker over fill bytes and stand-alone markers. Nothing once the picture
// data begins (start of scan, end of image), at a segment shorter than its
// own length field, or where the bytes run out.
template <typename Wanted>
std::optional<Segment> jpeg_segment(Bytes b, Wanted wanted) {
  // Past the two bytes of the start marker, which the callers have already checked.
  std::size_t i = 2;
  while (i + 4 <= b.size()) {
    if (b[i] != 0xFF) return std::nullopt;
    const std::uint8_t marker = b[i + 1];
    if (marker == 0xFF) {
      // One byte only: the second FF may itself be the start of the real marker.
      ++i;
      continue;
    }
    // These markers have no length field, so reading one would take the next marker's bytes for a
    // length.
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      i += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
    const std::size_t length = be16(&b[i + 2]);
    // The length counts its own two bytes; below 2, the subtraction that follows would wrap round.
    if (length < 2) return std::nullopt;
    const Segment segment{marker, length - 2, b.subspan(i + 4, std::min(length - 2, b.size() - (i + 4)))};
    if (wanted(segment)) return segment;
    // The marker's two bytes are not in the length: a segment at 2 with length 16 has 14 payload
    // bytes and the next marker is at 20.
    i += 2 + length;
  }
  return std::nullopt;
}

// Width and height from the first start-of-frame segment: a marker of
// C0..CF but the tables (C4, CC) and the reserved C8 that share the range.
std::optional<Size> jpeg_size(Bytes b) {
  const auto frame = jpeg_segment(b, [](const Segment& s) {
    return s.marker >= 0xC0 && s.marker <= 0xCF && s.marker != 0xC4 && s.marker != 0xC8 && s.marker != 0xCC;
  });
  // Precision, then height and width.
  if (!frame || frame->payload.size() < 5) return std::nullopt;
  // The file has height before width; Size is width first.
  return Size{be16(&frame->payload[3]), be16(&frame->payload[1])};
}

// Walks the RIFF chunks after the 12-byte file header and takes the size from the first of the
// three chunk kinds that carry one, each with its own packing.
std::optional<Size> webp_size(Bytes b) {
  std::size_t i = 12;
  while (i + 8 <= b.size()) {
    const std::uint32_t length = le32(&b[i + 4]);
    const std::uint8_t* d = &b[i + 8];
    const std::size_t left = b.size() - (i + 8);
    // The extended header stores each side less one in 24 bits, so 1920 is stored as 1919.
    if (std::memcmp(&b[i], "VP8X", 4) == 0 && left >= 10) return Size{le24(d + 4) + 1, le24(d + 7) + 1};
    if (std::memcmp(&b[i], "VP8L", 4) == 0 && left >= 5) {
      // After one signature byte come two 14-bit fields, width lowest, each again less one.
      const std::uint32_t bits = le32(d + 1);
      return Size{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
    }
    // Here the sides are stored as they are, in the low 14 bits; the two bits above are a scaling
    // hint and are masked off.
    if (std::memcmp(&b[i], "VP8 ", 4) == 0 && left >= 10) return Size{le16(d + 6) & 0x3FFFu, le16(d + 8) & 0x3FFFu};
    // Chunks are padded to an even length, and the padding byte is not counted: a length of 5
    // moves on by 14.
    i += 8 + length + (length & 1);
  }
  return std::nullopt;
}

// The logical screen of a GIF and its first image, which the decoder
// allocates at the image's own size however small the screen claims to be.
std::optional<Size> gif_size(Bytes b) {
  Size size{le16(&b[6]), le16(&b[8])};
  std::size_t i = 13;
  // A global colour table follows the header when the top bit is set. Low bits of 7 give 3 << 8 =
  // 768 bytes, so the first block is at 781.
  if (b[10] & 0x80) i += 3u << ((b[10] & 7) + 1);
  while (i < b.size()) {
    if (b[i] == 0x2C) {
      if (i + 10 > b.size()) return std::nullopt;
      return Size{std::max<std::uint32_t>(size.first, le16(&b[i + 5])),
                  std::max<std::uint32_t>(size.second, le16(&b[i + 7]))};
    }
    if (b[i] != 0x21 || i + 2 >= b.size()) return std::nullopt;
    // An extension: its label, then sub-blocks up to an empty one.
    i += 2;
    while (i < b.size() && b[i] != 0) i += 1 + b[i];
    // Steps over the empty sub-block's zero byte to the next block.
    ++i;
  }
  return std::nullopt;
}

// The first IFD of a TIFF: a tag's first value.
std::optional<std::uint32_t> tiff_tag(Bytes b, std::uint16_t tag) {
  if (b.size() < 8) return std::nullopt;
  const bool little = b[0] == 'I';
  // The file's first letter picks the byte order for every number read after it.
  auto u16 = [&](std::size_t o) { return little ? le16(&b[o]) : be16(&b[o]); };
  auto u32 = [&](std::size_t o) { return little ? le32(&b[o]) : be32(&b[o]); };
  const std::size_t ifd = u32(4);
  if (ifd + 2 > b.size()) return std::nullopt;
  const std::size_t count = u16(ifd);
  for (std::size_t k = 0; k < count; ++k) {
    // Entries are 12 bytes each, after the two-byte count: tag, type, number of values, then the
    // value or its offset.
    const std::size_t e = ifd + 2 + 12 * k;
    if (e + 12 > b.size()) return std::nullopt;
    if (u16(e) != tag) continue;
    const std::uint16_t type = u16(e + 2);
    // Type 3 is a 16-bit value at the front of the four-byte field. Read as 32 bits in a
    // big-endian file, 600 would come out as 39321600.
    return type == 3 ? std::uint32_t(u16(e + 8)) : u32(e + 8);
  }
  return std::nullopt;
}

// A JPEG of four components (CMYK or YCCK): the image decoder hands their
// bytes over as if they were red, green, blue and alpha.
bool four_component_jpeg(Bytes b) {
  // Also called for files of other kinds, so the start marker is checked here before the walk.
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return false;
  const auto frame = jpeg_segment(b, [](const Segment& s) {
    return s.marker >= 0xC0 && s.marker <= 0xCF && s.marker != 0xC4 && s.marker != 0xC8 && s.marker != 0xCC;
  });
  // Precision, height, width, then the number of components.
  return frame && frame->payload.size() >= 6 && frame->payload[5] == 4;
}

// The EXIF block of a JPEG ("Exif\0\0" and what follows), wherever its APP1
// segment lies among the header's segments: editors put comments and other
// application blocks before it.
std::optional<Bytes> jpeg_exif(Bytes b) {
  const auto app1 = jpeg_segment(b, [](const Segment& s) {
    // A block cut short by the end of the file is passed over, not handed on in part.
    return s.marker == 0xE1 && s.payload.size() == s.length && s.length >= 6 &&
           std::memcmp(s.payload.data(), "Exif\0\0", 6) == 0;
  });
  if (!app1) return std::nullopt;
  return app1->payload;
}

// The EXIF orientation a file declares, 1 when none can be read.
int orientation(Bytes b) {
  // Expects the data to begin with "Exif\0\0", as libexif does; the callers add it where the
  // container leaves it out.
  auto from_exif = [](const std::uint8_t* data, std::size_t size) {
    int value = 1;
    if (ExifData* exif = exif_data_new_from_data(data, unsigned(size))) {
      if (ExifEntry* entry = exif_data_get_entry(exif, EXIF_TAG_ORIENTATION)) {
        value = exif_get_short(entry->data, exif_data_get_byte_order(exif));
      }
      exif_data_unref(exif);
    }
    return value;
  };
  int value = 1;
  if (b.size() > 4 && b[0] == 0xFF && b[1] == 0xD8) {
    if (const auto exif = jpeg_exif(b)) value = from_exif(exif->data(), exif->size());
  } else if (b.size() > 8 && (std::memcmp(b.data(), "II*\0", 4) == 0 || std::memcmp(b.data(), "MM\0*", 4) == 0)) {
    value = int(tiff_tag(b, 274).value_or(1));
  } else if (b.size() > 8 && std::memcmp(b.data(), "\x89PNG", 4) == 0) {
    for (std::size_t i = 8; i + 12 <= b.size();) {
      const std::uint32_t length = be32(&b[i]);
      // The loop condition keeps i + 12 within the file, so this subtraction can't wrap. It also
      // makes sure the chunk's data and checksum are there before they are read or skipped.
      if (length > b.size() - i - 12) break;
      if (std::memcmp(&b[i + 4], "eXIf", 4) == 0) {
        // A PNG stores the bare TIFF block, so the prefix is put before it.
        std::vector<std::uint8_t> raw = {'E', 'x', 'i', 'f', 0, 0};
        raw.insert(raw.end(), &b[i + 8], &b[i + 8] + length);
        value = from_exif(raw.data(), raw.size());
        break;
      }
      // The search ends where the pixel data begins; an eXIf chunk after it is not looked for.
      if (std::memcmp(&b[i + 4], "IDAT", 4) == 0) break;
      i += 12 + length;
    }
  } else if (b.size() > 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(&b[8], "WEBP", 4) == 0) {
    for (std::size_t i = 12; i + 8 <= b.size();) {
      const std::uint32_t length = le32(&b[i + 4]);
      if (length > b.size() - i - 8) break;
      if (std::memcmp(&b[i], "EXIF", 4) == 0) {
        std::vector<std::uint8_t> raw = {'E', 'x', 'i', 'f', 0, 0};
        const std::uint8_t* d = &b[i + 8];
        std::size_t n = length;
        // Some files carry the prefix in the chunk already; it is dropped here so that it doesn't
        // stand there twice.
        if (n >= 6 && std::memcmp(d, "Exif\0\0", 6) == 0) d += 6, n -= 6;
        raw.insert(raw.end(), d, d + n);
        value = from_exif(raw.data(), raw.size());
        break;
      }
      i += 8 + length + (length & 1);
    }
  }
  // orient() has cases for 2 to 8 only, so anything outside 1 to 8 counts as upright.
  return value >= 1 && value <= 8 ? value : 1;
}

// The picture as the orientation says it is to be seen.
Rgba orient(Rgba in, int o) {
  if (o == 1) return in;
  // Orientations 5 to 8 swap the axes, so the output's width is the input's height.
  const bool swap = o >= 5;
  Rgba out;
  out.width = swap ? in.height : in.width;
  out.height = swap ? in.width : in.height;
  out.pixels.resize(in.pixels.size());
  const std::uint32_t w = in.width, h = in.height;
  // Goes over the output and looks up each pixel's source. For orientation 6 and a stored 3 × 2
  // picture the output is 2 × 3: its (0, 0) comes from (0, 1), the bottom-left, and its (1, 0)
  // from (0, 0), a quarter turn clockwise.
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      std::uint32_t sx = 0, sy = 0;
      switch (o) {
        case 2: sx = w - 1 - x; sy = y; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sx = x; sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
      }
      std::memcpy(&out.pixels[(std::size_t(y) * out.width + x) * 4], &in.pixels[(std::size_t(sy) * w + sx) * 4], 4);
    }
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("Couldn't open ") + path.string() + ": " + std::strerror(errno));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string("Error reading ") + path.string());
  return bytes;
}

// The fallback text keeps load()'s message readable when SDL has left no reason.
std::string sdl_error() {
  const char* e = IMG_GetError();
  return e && *e ? e : "Unsupported image format";
}

// Declared ahead because decode_image() needs it for four-component JPEGs.
std::expected<Rgba, std::string> decode_ffmpeg(const std::filesystem::path& path);

// The image decoder's road.
std::expected<Rgba, std::string> decode_image(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  // SDL reads straight from `bytes` without a copy, so the vector must outlive `rw`.
  SDL_RWops* rw = SDL_RWFromConstMem(bytes->data(), int(bytes->size()));
  if (!rw) return std::unexpected(std::string(SDL_GetError()));
  // Each test puts the stream back where it was, so the next one and the decoder start at the
  // beginning.
  const bool known = IMG_isPNG(rw) || IMG_isJPG(rw) || IMG_isWEBP(rw) || IMG_isTIF(rw) || IMG_isGIF(rw) || IMG_isBMP(rw);
  if (!known) {
    SDL_RWclose(rw);
    return std::unexpected(std::string("Unsupported image format"));
  }
  // The decoder allocates the whole picture at once; refuse what it could
  // not hold before it tries.
  const auto size = declared_size(*bytes);
  if (!size) {
    SDL_RWclose(rw);
    return std::unexpected(std::string("image header without a size"));
  }
  // Multiplied in 64 bits: 65536 × 65536 would be 0 in 32 bits and pass the limit.
  if (std::uint64_t(size->first) * size->second > kMaxPixels || size->first == 0 || size->second == 0) {
    SDL_RWclose(rw);
    return std::unexpected("image of " + std::to_string(size->first) + "x" + std::to_string(size->second) +
                           " pixels exceeds the decode limit");
  }
  if (four_component_jpeg(*bytes)) {
    SDL_RWclose(rw);
    auto picture = decode_ffmpeg(path);
    if (!picture) return std::unexpected("CMYK JPEG: " + picture.error());
    // decode_ffmpeg() returns the pixels as stored, so the file's orientation is applied here.
    return orient(std::move(*picture), orientation(*bytes));
  }
  // Clears what an earlier call on this thread left, so that sdl_error() reports this decode.
  SDL_ClearError();
  // The 1 hands `rw` over: SDL_image closes it on success and on failure, so it must not be closed
  // again below.
  SDL_Surface* surface = IMG_Load_RW(rw, 1);
  if (!surface) return std::unexpected(sdl_error());
  // RGBA32 means the byte order R, G, B, A on any machine, which is the order Rgba keeps.
  SDL_Surface* rgba = SDL_ConvertSurfaceFormat(surface, SDL_PIXELFORMAT_RGBA32, 0);
  SDL_FreeSurface(surface);
  if (!rgba) return std::unexpected(std::string(SDL_GetError()));
  Rgba out;
  out.width = std::uint32_t(rgba->w);
  out.height = std::uint32_t(rgba->h);
  out.pixels.resize(std::size_t(out.width) * out.height * 4);
  SDL_LockSurface(rgba);
  // Row by row, because a surface's pitch may be wider than its pixels while Rgba has no gaps.
  for (std::uint32_t y = 0; y < out.height; ++y)
    std::memcpy(&out.pixels[std::size_t(y) * out.width * 4], static_cast<std::uint8_t*>(rgba->pixels) + std::size_t(y) * rgba->pitch,
                std::size_t(out.width) * 4);
  SDL_UnlockSurface(rgba);
  SDL_FreeSurface(rgba);
  return orient(std::move(out), orientation(*bytes));
}

// FFmpeg's free functions take the address of a pointer to null it; these deleters give them their
// own copy, so unique_ptr can own the objects.
struct FreeCodec {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FreeFrame {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct FreePacket {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// A quarter of kMaxPixels, as text because codec options are strings. An 8192 × 8192 still passes
// the check in decode_image() but is refused by the FFmpeg decoder.
constexpr const char* kDecoderMaxPixels = "33554432";

// Converts a frame to RGBA at `w` × `h` with the bilinear scaler.
std::expected<Rgba, std::string> scale(const std::uint8_t* const* data, const int* lines, AVPixelFormat format, int sw,
                                       int sh, int w, int h) {
  SwsContext* sws = sws_getContext(sw, sh, format, w, h, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!sws) return std::unexpected(safe_input::error_text(AVERROR(EINVAL)));
  Rgba out;
  out.width = std::uint32_t(w);
  out.height = std::uint32_t(h);
  out.pixels.resize(std::size_t(w) * h * 4);
  // RGBA is a single packed plane, so the other three stay empty.
  std::uint8_t* dst[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
  int dst_lines[4] = {w * 4, 0, 0, 0};
  const int r = sws_scale(sws, data, lines, 0, sh, dst, dst_lines);
  // Freed before the result is looked at, so the error return doesn't leak it.
  sws_freeContext(sws);
  if (r < 0) return std::unexpected(safe_input::error_text(r));
  return out;
}

std::expected<Rgba, std::string> decode_ffmpeg(const std::filesystem::path& path) {
  namespace si = safe_input;
  // Asked before the file is opened, so a refused path never reaches the demuxer.
  if (!media::allowed(path)) return std::unexpected(si::error_text(AVERROR_INVALIDDATA));
  auto input = si::open(path);
  if (!input) return std::unexpected(si::error_text(input.error()));
  // Borrowed: `input` owns the context and must live until decoding is done.
  AVFormatContext* format = input->get();
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return std::unexpected(std::string("geen beeld"));
  const AVCodec* codec = avcodec_find_decoder(format->streams[index]->codecpar->codec_id);
  if (!codec) return std::unexpected(si::error_text(AVERROR_DECODER_NOT_FOUND));
  std::unique_ptr<AVCodecContext, FreeCodec> decoder(avcodec_alloc_context3(codec));
  if (!decoder) return std::unexpected(si::error_text(AVERROR(ENOMEM)));
  if (int e = avcodec_parameters_to_context(decoder.get(), format->streams[index]->codecpar); e < 0)
    return std::unexpected(si::error_text(e));
  AVDictionary* options = nullptr;
  av_dict_set(&options, "max_pixels", kDecoderMaxPixels, 0);
  const int opened = avcodec_open2(decoder.get(), codec, &options);
  // avcodec_open2 leaves the options it didn't take in the dictionary, so it is freed whether or
  // not the opening succeeded.
  av_dict_free(&options);
  if (opened < 0) return std::unexpected(si::error_text(opened));
  std::unique_ptr<AVPacket, FreePacket> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FreeFrame> frame(av_frame_alloc());
  if (!packet || !frame) return std::unexpected(si::error_text(AVERROR(ENOMEM)));
  // Starts as "needs more input" so the loop runs at least once; it goes on feeding packets until
  // the decoder gives a frame or an error other than that.
  int got = AVERROR(EAGAIN);
  while (got == AVERROR(EAGAIN)) {
    const int r = av_read_frame(format, packet.get());
    if (r == AVERROR_EOF) {
      // The empty packet tells the decoder that no more input comes, so it gives out a frame it
      // was still holding back.
      avcodec_send_packet(decoder.get(), nullptr);
      got = avcodec_receive_frame(decoder.get(), frame.get());
      break;
    }
    if (r < 0) return std::unexpected(si::error_text(r));
    if (packet->stream_index == index) {
      const int sent = avcodec_send_packet(decoder.get(), packet.get());
      // The decoder keeps its own reference to the data; the packet must be emptied before the
      // next read fills it.
      av_packet_unref(packet.get());
      if (sent < 0 && sent != AVERROR(EAGAIN)) return std::unexpected(si::error_text(sent));
      got = avcodec_receive_frame(decoder.get(), frame.get());
    } else {
      av_packet_unref(packet.get());
    }
  }
  if (got < 0) return std::unexpected(si::error_text(got));
  if (frame->width <= 0 || frame->height <= 0) return std::unexpected(std::string("ongeldige pixels"));
  // The size stays the same; only the pixel format changes.
  return scale(frame->data, frame->linesize, AVPixelFormat(frame->format), frame->width, frame->height, frame->width,
               frame->height);
}

// Fitted within the largest texture, keeping the aspect ratio.
std::expected<Rgba, std::string> fit(Rgba in) {
  const std::uint32_t side = std::max(in.width, in.height);
  if (side <= kMaxSide) return in;
  // One factor for both sides: 12000 × 3000 becomes 8192 × 2048.
  const double k = double(kMaxSide) / side;
  const int w = std::max(1, int(std::lround(in.width * k)));
  // A very thin picture would round to nothing: 20000 × 1 gives 0.41 and so 0, which is raised to
  // 1.
  const int h = std::max(1, int(std::lround(in.height * k)));
  const std::uint8_t* data[4] = {in.pixels.data(), nullptr, nullptr, nullptr};
  const int lines[4] = {int(in.width) * 4, 0, 0, 0};
  return scale(data, lines, AV_PIX_FMT_RGBA, int(in.width), int(in.height), w, h);
}

}  // namespace

// Picks the parser by the file's signature. Each length check also covers the fixed offsets read
// right after it, such as the 24 bytes of a PNG up to the end of its height.
std::optional<Size> declared_size(Bytes b) {
  if (b.size() >= 24 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0 && std::memcmp(&b[12], "IHDR", 4) == 0)
    return Size{be32(&b[16]), be32(&b[20])};
  if (b.size() >= 4 && b[0] == 0xFF && b[1] == 0xD8) return jpeg_size(b);
  if (b.size() >= 16 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(&b[8], "WEBP", 4) == 0)
    return webp_size(b);
  if (b.size() >= 8 && (std::memcmp(b.data(), "II*\0", 4) == 0 || std::memcmp(b.data(), "MM\0*", 4) == 0)) {
    const auto w = tiff_tag(b, 256);
    const auto h = tiff_tag(b, 257);
    if (w && h) return Size{*w, *h};
    return std::nullopt;
  }
  if (b.size() >= 13 && (std::memcmp(b.data(), "GIF87a", 6) == 0 || std::memcmp(b.data(), "GIF89a", 6) == 0))
    return gif_size(b);
  if (b.size() >= 26 && b[0] == 'B' && b[1] == 'M') {
    const std::uint32_t header = le32(&b[14]);
    // The oldest header kind, 12 bytes long, has 16-bit sides; the others are read as signed
    // 32-bit.
    if (header == 12) return Size{le16(&b[18]), le16(&b[20])};
    const auto w = std::int32_t(le32(&b[18]));
    const auto h = std::int32_t(le32(&b[22]));
    // A negative height marks rows stored top first, so only its size counts. Negating in 64 bits
    // holds even for the lowest 32-bit value, which has no positive twin in 32 bits.
    return Size{std::uint32_t(w < 0 ? -std::int64_t(w) : w), std::uint32_t(h < 0 ? -std::int64_t(h) : h)};
  }
  return std::nullopt;
}

// Tries the image decoder first and FFmpeg for whatever it refuses, be it an unknown format, a
// missing size or a failed decode. When both fail, the error carries both reasons.
std::expected<Rgba, std::string> load(const std::filesystem::path& path) {
  auto image = decode_image(path);
  if (!image) {
    auto fallback = decode_ffmpeg(path);
    if (!fallback) return std::unexpected(image.error() + "; ffmpeg: " + fallback.error());
    image = std::move(fallback);
  }
  return fit(std::move(*image));
}

}  // namespace player::images
