/*
 * Decodes a PNG held in memory to 8-bit RGBA through libpng. decode_png checks the signature and
 * the size, sets up the conversions and reads the rows straight into the result. libpng pulls its
 * input through read_bytes and reports errors through on_error, which jumps back into decode_png;
 * the Reader carries the state that all three share.
 */
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <memory>

#include "comps/comps.h"

namespace player::comps {
namespace {

// No single chunk (text, profiles, unknown ones) may claim more than this.
constexpr png_alloc_size_t kMaxChunk = 8u << 20;
// With both sides at most 2^24, width * height * 4 is at most 2^50 and cannot overflow 64 bits.
constexpr png_uint_32 kMaxSide = 1u << 24;

struct Reader {
  std::span<const std::uint8_t> bytes;
  std::size_t offset = 0;
  std::string error;
  Rgba out;
  std::vector<png_bytep> rows;
};

void read_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  // offset never passes the size, so the subtraction cannot wrap.
  if (length > r->bytes.size() - r->offset) png_error(png, "Read Error: file truncated");
  std::memcpy(data, r->bytes.data() + r->offset, length);
  r->offset += length;
}

// libpng requires that this does not return. The message is copied before the jump, for decode_png
// to report.
void on_error(png_structp png, png_const_charp message) {
  auto* r = static_cast<Reader*>(png_get_error_ptr(png));
  r->error = message ? message : "PNG error";
  png_longjmp(png, 1);
}

// Without a handler of our own libpng would print warnings to stderr.
void on_warning(png_structp, png_const_charp) {}

}  // namespace

std::expected<Rgba, std::string> decode_png(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return std::unexpected(std::string("Invalid PNG signature"));
  // Lives on the heap and is set before setjmp, so its contents stay valid after a jump and the
  // buffers are freed on return.
  auto reader = std::make_unique<Reader>();
  reader->bytes = bytes;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, reader.get(), on_error, on_warning);
  if (!png) return std::unexpected(std::string("out of memory"));
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::unexpected(std::string("out of memory"));
  }
  // Any png_error after this point lands here, so objects with destructors belong in the Reader,
  // not in locals that a jump would skip.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::unexpected(reader->error);
  }
  png_set_read_fn(png, reader.get(), read_bytes);
  png_set_user_limits(png, kMaxSide, kMaxSide);
  png_set_chunk_malloc_max(png, kMaxChunk);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  // The picture as RGBA: refused before a byte of it is allocated.
  if (std::uint64_t(width) * height * 4 > kMaxDecodedBytes) {
    reader->error = "PNG of " + std::to_string(width) + "x" + std::to_string(height) + " exceeds the decode limit";
    png_destroy_read_struct(&png, &info, nullptr);
    return std::unexpected(reader->error);
  }
  const int type = png_get_color_type(png, info);
  // Turns palettes and low-bit grey into 8-bit samples and tRNS transparency into alpha.
  png_set_expand(png);
  png_set_strip_16(png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (!(type & PNG_COLOR_MASK_ALPHA)) png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  // Applies the conversions requested above; only then does png_get_rowbytes give the converted
  // size.
  png_read_update_info(png, info);
  // The row pointers below are width * 4 bytes apart, 400 for a width of 100; longer rows would
  // write past the buffer.
  if (png_get_rowbytes(png, info) != png_size_t(width) * 4) png_error(png, "unexpected row layout");
  reader->out.width = width;
  reader->out.height = height;
  reader->out.pixels.resize(std::size_t(width) * height * 4);
  reader->rows.resize(height);
  // These pointers go into pixels, which must not be resized until reading is done.
  for (png_uint_32 y = 0; y < height; ++y) reader->rows[y] = reader->out.pixels.data() + std::size_t(y) * width * 4;
  png_read_image(png, reader->rows.data());
  // Reads on to the end chunk, so a file cut off after its pixels still fails.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return std::move(reader->out);
}

}  // namespace player::comps
