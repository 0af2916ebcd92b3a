// Clip synchronisation: loudness envelopes cross-correlated through an FFT.

#include <algorithm>
#include <bit>
#include <limits>
#include <cmath>
#include <cstring>
#include <numbers>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/endian/conversion.hpp>

#include "quillmoor/core/core.h"
#include "quillmoor/media/analysis.h"
#include "quillmoor/media/tools.h"
#include "quillmoor/runtime/blocking.h"
#include "quillmoor/media/proxy.h"

namespace quillmoor {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

// The total order of doubles as signed integers: -0 sorts below +0.
std::int64_t order_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  // Among negative doubles a larger magnitude has larger bits, so flipping all but the sign bit
  // reverses their order. -0 becomes -1, just below +0 at 0.
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

struct Clip {
  std::string grant;
  std::string version;
  double duration = 0;
  std::vector<double> envelope;
};

// Records grant and version before any audio is read, so a file changed during the analysis no
// longer matches in still_same(). The inner block closes the opened file before the long waits
// begin.
asio::awaitable<Result<Clip>> analyse(const Core& core, const std::string& origin, const std::string& token_hash,
                                      const std::string& name) {
  Clip clip;
  {
    auto opened = core.open_media(origin, name);
    if (!opened) co_return fail(opened.error());
    auto version = proxy::version(opened->file);
    if (!version) co_return fail(version.error());
    clip.grant = opened->grant_id;
    clip.version = std::move(*version);
  }
  auto summary = co_await core.media_tools().probe(core, origin, token_hash, name);
  if (!summary) co_return fail(summary.error());
  const auto duration = summary->find("duration");
  // Written as !(x > 0) so that NaN is refused along with zero and negative lengths. The upper
  // bound also limits the size of the transform in correlate().
  if (duration == summary->end() || !duration->is_number() || !(duration->get<double>() > 0) ||
      duration->get<double>() > 600)
    co_return fail(Error::invalid("Sync supports clips up to 10 minutes"));
  clip.duration = duration->get<double>();
  auto samples = co_await core.media_tools().analysis_audio(core, origin, token_hash, name, clip.duration,
                                                            MediaTools::AudioForm::synchronisation);
  if (!samples) co_return fail(samples.error());
  auto envelope = analysis::envelope(*samples);
  if (!envelope) co_return fail(envelope.error());
  clip.envelope = std::move(*envelope);
  co_return clip;
}

// Whether the clip is still the caller's and unchanged since it was analysed.
Status still_same(const Core& core, const std::string& origin, const std::string& token_hash,
                  const std::string& name, const Clip& clip) {
  if (!core.media_authorized(origin, token_hash, clip.grant)) return fail(Error::access_denied());
  auto opened = core.open_media(origin, name);
  if (!opened) return fail(opened.error());
  auto version = proxy::version(opened->file);
  if (!version) return fail(version.error());
  if (*version != clip.version) return fail(Error::access_denied());
  return {};
}

asio::awaitable<Result<json>> sync(Core core, std::string origin, std::string token_hash, std::string first,
                                   std::string second, asio::any_io_executor blocking) {
  // Held in the coroutine's frame until it ends, so one permit covers both analyses and the
  // correlation.
  auto permit = try_permit(core.heavy_permits());
  if (!permit) co_return fail(permit.error());
  auto a = co_await analyse(core, origin, token_hash, first);
  if (!a) co_return fail(a.error());
  auto b = co_await analyse(core, origin, token_hash, second);
  if (!b) co_return fail(b.error());

  // The envelopes move into the closure, so afterwards only grant, version and duration of a and b
  // may be used. The coroutine reads them from the closure, which has to live until it finishes;
  // co_spawn takes it over for that.
  auto work = [ea = std::move(a->envelope), eb = std::move(b->envelope)]() -> asio::awaitable<analysis::Match> {
    co_return analysis::correlate(ea, eb);
  };
  analysis::Match match;
  try {
    // An exception from the work, such as a failed allocation in correlate(), surfaces at this
    // await and becomes an error result.
    match = co_await asio::co_spawn(blocking, std::move(work), runtime::uncancelled_await());
  } catch (...) {
    co_return fail(Error::storage());
  }

  // Both clips are checked after the last wait, since access or a file may have changed while the
  // other clip was analysed or the correlation ran.
  if (auto same = still_same(core, origin, token_hash, first, *a); !same) co_return fail(same.error());
  if (auto same = still_same(core, origin, token_hash, second, *b); !same) co_return fail(same.error());
  co_return json{{"confidence", match.confidence},
                 {"durations", json::array({a->duration, b->duration})},
                 {"offset", match.offset}};
}

}  // namespace

namespace analysis {

// Reads little-endian 32-bit floats and keeps the largest magnitude of each run of five. A short
// last run still gives a point: 12 samples make 3 points, the last from two samples.
Result<std::vector<double>> envelope(std::string_view samples) {
  if (samples.empty() || samples.size() % 4 != 0) return fail(Error::invalid("Missing audio for sync"));
  const std::size_t count = samples.size() / 4;
  std::vector<double> out;
  out.reserve((count + 4) / 5);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t bits =
        boost::endian::load_little_u32(reinterpret_cast<const unsigned char*>(samples.data() + i * 4));
    const double v = static_cast<double>(std::bit_cast<float>(bits));
    // A single NaN or infinity would spread through the mean and the transform into the whole
    // result.
    if (!std::isfinite(v)) return fail(Error::invalid("Invalid audio samples"));
    if (i % 5 == 0) out.push_back(0.0);
    out.back() = std::max(out.back(), std::abs(v));
  }
  return out;
}

// Works in place, and the length must be a power of two, with im as long as re; correlate() pads
// its input to ensure this.
void fft(std::vector<double>& re, std::vector<double>& im, bool inverse) {
  const std::size_t n = re.size();
  if (n < 2) return;
  // Puts the values in bit-reversed order, with j counting from the top bit down: for n = 8, i =
  // 1, 2, 3 gives j = 4, 2, 6. Swapping only when i < j keeps a pair from being swapped back.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double theta = (inverse ? 2.0 : -2.0) * std::numbers::pi / static_cast<double>(len);
    const double step_re = std::cos(theta);
    const double step_im = std::sin(theta);
    const std::size_t half = len / 2;
    for (std::size_t start = 0; start < n; start += len) {
      double w_re = 1.0;
      double w_im = 0.0;
      for (std::size_t j = 0; j < half; ++j) {
        const std::size_t lo = start + j;
        const std::size_t hi = lo + half;
        const double t_re = w_re * re[hi] - w_im * im[hi];
        const double t_im = w_re * im[hi] + w_im * re[hi];
        // The upper half is written first because it needs the lower values before they are
        // updated.
        re[hi] = re[lo] - t_re;
        im[hi] = im[lo] - t_im;
        re[lo] += t_re;
        im[lo] += t_im;
        const double next_re = w_re * step_re - w_im * step_im;
        w_im = w_re * step_im + w_im * step_re;
        w_re = next_re;
      }
    }
  }
  if (inverse) {
    const double scale = static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) {
      re[i] /= scale;
      im[i] /= scale;
    }
  }
}

Match correlate(const std::vector<double>& first, const std::vector<double>& second) {
  const std::size_t la = first.size();
  const std::size_t lb = second.size();
  // Zero padding to at least la + lb keeps positive and negative shifts from overlapping in the
  // circular result. Two envelopes of 120000 points need 240000, so n becomes 262144.
  std::size_t n = 1;
  while (n < la + lb) n <<= 1;
  std::vector<double> a_re(n, 0.0), a_im(n, 0.0), b_re(n, 0.0), b_im(n, 0.0);
  // Without subtracting the mean, the clips' overall level would favour the shift with the most
  // overlap. The returned sum of squares scales the confidence later.
  auto centre = [n](const std::vector<double>& values, std::vector<double>& out) {
    double sum = 0;
    for (double v : values) sum += v;
    const double mean = values.empty() ? 0.0 : sum / static_cast<double>(values.size());
    double squares = 0;
    for (std::size_t i = 0; i < values.size() && i < n; ++i) {
      out[i] = values[i] - mean;
      squares += out[i] * out[i];
    }
    return squares;
  };
  const double saa = centre(first, a_re);
  const double sbb = centre(second, b_re);
  // A flat or silent envelope is all zeros once centred, so it has no meaningful peak and would
  // lead to a division by zero below.
  if (saa * sbb < 1e-16) return {0.0, 0.0};
  fft(a_re, a_im, false);
  fft(b_re, b_im, false);
  for (std::size_t i = 0; i < n; ++i) {
    const double p = a_re[i], q = a_im[i], r = b_re[i], s = b_im[i];
    // Multiplies the first spectrum by the conjugate of the second, (p + iq)(r - is), which the
    // inverse transform turns into the correlation at every shift.
    a_re[i] = p * r + q * s;
    a_im[i] = q * r - p * s;
  }
  fft(a_re, a_im, true);
  std::size_t index = 0;
  for (std::size_t i = 1; i < n; ++i)
    if (order_key(a_re[i]) >= order_key(a_re[index])) index = i;
  // Shifts run from -(lb - 1) to la - 1: indices below la are the first
  // clip's sound coming later (a negative offset), the rest wrap around.
  const double lag = index < la ? -static_cast<double>(index) : static_cast<double>(n - index);
  // The ratio is 1 for identical shapes; clamping absorbs rounding and turns a negative peak into
  // no confidence. As for the offset, with la = 400 and n = 1024 a peak at 200 gives -1 second and
  // one at 824 gives +1.
  const double confidence = std::clamp(a_re[index] / std::sqrt(saa * sbb), 0.0, 1.0);
  return {lag / 200.0, confidence};
}

// A plain function that hands its arguments to the coroutine, which owns them in its frame, so the
// caller's strings need not outlive the call.
asio::awaitable<Result<json>> sync_clips(Core core, std::string origin, std::string token_hash, std::string first,
                                         std::string second, asio::any_io_executor blocking) {
  return sync(std::move(core), std::move(origin), std::move(token_hash), std::move(first), std::move(second),
              std::move(blocking));
}

}  // namespace analysis

}  // namespace quillmoor
