#include "gpu/yuv420.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace player::gpu {
namespace {

// Fixed-point (15 fractional bits, so that SSE2's 16-bit multiplies take
// them) BT.709 video-range coefficients on 0..255 values: Y of one pixel,
// Cb and Cr of the sum of four.
constexpr double kScale = 32768.0;
constexpr std::int32_t fixed(double v) { return static_cast<std::int32_t>(v * kScale + (v < 0 ? -0.5 : 0.5)); }
constexpr std::int32_t kYr = fixed(0.2126 * 219 / 255), kYg = fixed(0.7152 * 219 / 255),
                       kYb = fixed(0.0722 * 219 / 255);
constexpr std::int32_t kCbR = fixed(-0.114572 * 224 / 255 / 4), kCbG = fixed(-0.385428 * 224 / 255 / 4),
                       kCbB = fixed(0.5 * 224 / 255 / 4);
constexpr std::int32_t kCrR = fixed(0.5 * 224 / 255 / 4), kCrG = fixed(-0.454153 * 224 / 255 / 4),
                       kCrB = fixed(-0.045847 * 224 / 255 / 4);
// The offsets with half a step, so that the shift rounds to the nearest.
constexpr std::int32_t kLumaOffset = (16 << 15) + (1 << 14);
constexpr std::int32_t kChromaOffset = (128 << 15) + (1 << 14);

std::uint8_t luma_of(const std::uint8_t* p) {
  return static_cast<std::uint8_t>((kYr * p[0] + kYg * p[1] + kYb * p[2] + kLumaOffset) >> 15);
}

std::uint8_t byte_of(std::int32_t fixed_value) {
  return static_cast<std::uint8_t>(std::clamp(fixed_value >> 15, 0, 255));
}

// One 2×2 block: `a` two pixels of the upper row, `b` of the lower.
void block(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* upper, std::uint8_t* lower, std::uint8_t* cb,
           std::uint8_t* cr) {
  upper[0] = luma_of(a);
  upper[1] = luma_of(a + 4);
  lower[0] = luma_of(b);
  lower[1] = luma_of(b + 4);
  const std::int32_t r = a[0] + a[4] + b[0] + b[4];
  const std::int32_t g = a[1] + a[5] + b[1] + b[5];
  const std::int32_t bl = a[2] + a[6] + b[2] + b[6];
  *cb = byte_of(kCbR * r + kCbG * g + kCbB * bl + kChromaOffset);
  *cr = byte_of(kCrR * r + kCrG * g + kCrB * bl + kChromaOffset);
}

#if defined(__SSE2__)
// The sums of neighbouring 32-bit lanes: (m0 + m1, m2 + m3, n0 + n1, n2 + n3).
__m128i pair_sums(__m128i m, __m128i n) {
  const __m128 fm = _mm_castsi128_ps(m);
  const __m128 fn = _mm_castsi128_ps(n);
  return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(fm, fn, _MM_SHUFFLE(2, 0, 2, 0))),
                       _mm_castps_si128(_mm_shuffle_ps(fm, fn, _MM_SHUFFLE(3, 1, 3, 1))));
}

// Eight pixels of a row (`p0`, `p1`): their luma as 16-bit lanes; in
// `pairs_low` and `pairs_high` the 16-bit channel sums of each two
// neighbours (pixels 0+1 and 2+3, then 4+5 and 6+7).
__m128i luma8(__m128i p0, __m128i p1, __m128i& pairs_low, __m128i& pairs_high) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i k = _mm_setr_epi16(kYr, kYg, kYb, 0, kYr, kYg, kYb, 0);
  const __m128i a = _mm_unpacklo_epi8(p0, zero);
  const __m128i b = _mm_unpackhi_epi8(p0, zero);
  const __m128i c = _mm_unpacklo_epi8(p1, zero);
  const __m128i d = _mm_unpackhi_epi8(p1, zero);
  pairs_low = _mm_add_epi16(_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b));
  pairs_high = _mm_add_epi16(_mm_unpacklo_epi64(c, d), _mm_unpackhi_epi64(c, d));
  const __m128i offset = _mm_set1_epi32(kLumaOffset);
  const __m128i y0 = _mm_srai_epi32(_mm_add_epi32(pair_sums(_mm_madd_epi16(a, k), _mm_madd_epi16(b, k)), offset), 15);
  const __m128i y1 = _mm_srai_epi32(_mm_add_epi32(pair_sums(_mm_madd_epi16(c, k), _mm_madd_epi16(d, k)), offset), 15);
  return _mm_packs_epi32(y0, y1);
}

// Eight pixels of two rows: eight luma samples of each and four of Cb and Cr.
void blocks8(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* upper, std::uint8_t* lower,
             std::uint8_t* cb, std::uint8_t* cr, std::size_t step) {
  __m128i top_low, top_high, bottom_low, bottom_high;
  const __m128i yt = luma8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(top)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + 16)), top_low, top_high);
  const __m128i yb = luma8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + 16)), bottom_low, bottom_high);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(upper), _mm_packus_epi16(yt, yt));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(lower), _mm_packus_epi16(yb, yb));
  const __m128i s0 = _mm_add_epi16(top_low, bottom_low);
  const __m128i s1 = _mm_add_epi16(top_high, bottom_high);
  const __m128i kb = _mm_setr_epi16(kCbR, kCbG, kCbB, 0, kCbR, kCbG, kCbB, 0);
  const __m128i kr = _mm_setr_epi16(kCrR, kCrG, kCrB, 0, kCrR, kCrG, kCrB, 0);
  const __m128i offset = _mm_set1_epi32(kChromaOffset);
  const __m128i vb = _mm_srai_epi32(_mm_add_epi32(pair_sums(_mm_madd_epi16(s0, kb), _mm_madd_epi16(s1, kb)), offset), 15);
  const __m128i vr = _mm_srai_epi32(_mm_add_epi32(pair_sums(_mm_madd_epi16(s0, kr), _mm_madd_epi16(s1, kr)), offset), 15);
  alignas(16) std::uint8_t c[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(c), _mm_packus_epi16(_mm_packs_epi32(vb, vr), _mm_setzero_si128()));
  for (std::size_t i = 0; i < 4; ++i) {
    cb[i * step] = c[i];
    cr[i * step] = c[4 + i];
  }
}
#endif

}  // namespace

void rgba_to_yuv420(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                    const Planes& out) {
  const std::size_t w = width & ~1u;
  const std::size_t h = height & ~1u;
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  if (rgba.size() < row_bytes * height) return;
  const std::size_t step = out.c_step;
  // Both rows of a block in one pass, so each RGBA byte is read once.
  for (std::size_t y = 0; y < h / 2; ++y) {
    const std::uint8_t* top = rgba.data() + 2 * y * row_bytes;
    const std::uint8_t* bottom = top + row_bytes;
    std::uint8_t* upper = out.y + 2 * y * out.y_stride;
    std::uint8_t* lower = upper + out.y_stride;
    std::uint8_t* cb = out.cb + y * out.c_stride;
    std::uint8_t* cr = out.cr + y * out.c_stride;
    std::size_t x = 0;
#if defined(__SSE2__)
    for (; x + 8 <= w; x += 8) {
      blocks8(top + 4 * x, bottom + 4 * x, upper + x, lower + x, cb + x / 2 * step, cr + x / 2 * step, step);
    }
#endif
    for (; x < w; x += 2) {
      block(top + 4 * x, bottom + 4 * x, upper + x, lower + x, cb + x / 2 * step, cr + x / 2 * step);
    }
  }
}

}  // namespace player::gpu
