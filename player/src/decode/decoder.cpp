#include "decode/decoder.h"

#include <pthread.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/hwcontext.h>
}

#include "log.h"
#include "media/safe_input.h"
#include "platform/codecs.h"

namespace player::decode {

using SteadyClock = std::chrono::steady_clock;

// The handle's and the thread's common state.
struct Shared {
  std::mutex queue_mutex;
  Queue queue;
  Stats stats;
  mutable std::mutex duration_mutex;
  double frame_duration = 1.0 / 30;

  // The command channel; closed when the handle goes.
  std::mutex channel_mutex;
  std::condition_variable channel_ready;
  std::deque<Cmd> commands;
  bool closed = false;

  std::function<void()> queued;
  // Why the thread ended, under queue_mutex; set before stats.failed.
  std::string failure;
  // Signalled when a frame is queued or the stream ends or fails, for frame_for.
  std::condition_variable arrived;
  // Signalled under queue_mutex's order when the owner takes frames, seeks,
  // pauses or lets go: the thread waits on it while its queue is full.
  std::condition_variable room;
  // A command or the close is on its way; the thread clears it before it
  // looks at the channel, so one sent after that look is never missed.
  std::atomic<bool> nudged{false};

  // Wakes a thread waiting for room; the lock orders this after its last look.
  void nudge() {
    nudged.store(true);
    { std::lock_guard lock(queue_mutex); }
    room.notify_one();
  }

  // Wakes frame_for; the lock orders this after its last look at the queue.
  void changed() {
    { std::lock_guard lock(queue_mutex); }
    arrived.notify_all();
  }

  double duration() const {
    std::lock_guard lock(duration_mutex);
    return frame_duration;
  }
};

namespace {

constexpr std::size_t kAhead = 6;         // frames queued ahead while playing
constexpr std::size_t kReverseChunk = 90;  // frames a reverse chunk keeps
constexpr double kDecodeOn = 1.0;         // forward jumps below this decode on
constexpr double kSameTarget = 0.0001;
constexpr const char* kMaxPixels = "33554432";
constexpr double kInf = std::numeric_limits<double>::infinity();
// A picture exactly half a frame from the wanted time (every other frame of
// a clip at half speed) is the later one's: rounding must not pick a side.
constexpr double kTie = 1e-6;

std::string text(int code) { return safe_input::error_text(code); }

struct FreeCodec {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using Codec = std::unique_ptr<AVCodecContext, FreeCodec>;
struct FreePacket {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

std::expected<Codec, std::string> open_with(const AVCodecParameters& parameters, bool hardware) {
  const AVCodec* decoder = avcodec_find_decoder(parameters.codec_id);
  if (decoder == nullptr) return std::unexpected(std::string("Decoder missing"));
  Codec context(avcodec_alloc_context3(decoder));
  if (!context) return std::unexpected(text(AVERROR(ENOMEM)));
  if (const int r = avcodec_parameters_to_context(context.get(), &parameters); r < 0) {
    return std::unexpected(text(r));
  }
  if (hardware) {
    if (platform::software_only()) return std::unexpected(std::string("Hardware decoding disabled"));
    bool found = false;
    for (int i = 0; i < 64; ++i) {
      const AVCodecHWConfig* config = avcodec_get_hw_config(decoder, i);
      if (config == nullptr) break;
      if (config->device_type == AV_HWDEVICE_TYPE_VIDEOTOOLBOX &&
          (config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) != 0) {
        found = true;
        break;
      }
    }
    if (!found) return std::unexpected(std::string("Codec has no supported hardware configuration"));
    AVBufferRef* device = nullptr;
    if (const int r = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VIDEOTOOLBOX, nullptr, nullptr, 0); r < 0) {
      return std::unexpected(fmt::format("hwdevice: {}", text(r)));
    }
    context->hw_device_ctx = device;
    context->get_format = platform::choose_format;
  } else {
    context->thread_count = 0;
    context->thread_type = FF_THREAD_FRAME;
  }
  // A crafted header must not make the decoder allocate gigabytes.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "max_pixels", kMaxPixels, 0);
  const int r = avcodec_open2(context.get(), decoder, &options);
  av_dict_free(&options);
  if (r < 0) return std::unexpected(text(r));
  return context;
}

// The thread's receiving side of the channel.
enum class Got { command, empty, closed };

class Worker {
 public:
  Worker(std::shared_ptr<Shared> shared, std::string name) : shared_(std::move(shared)), name_(std::move(name)) {}

  std::expected<void, std::string> run(const std::filesystem::path& path);

 private:
  enum class Mode { idle, single, forward, reverse };

  Got wait(Cmd& out);
  Got poll(Cmd& out);
  // Whether the handle has gone: a long step ends early so the join does not wait.
  bool closing();
  void act(const Seek& seek);
  bool queue_has_room();
  void decode_step();
  void reverse_step();
  void seek_to(double x, bool reverse, double shown);
  // Counted before the frame can be queued, so whoever takes it sees it counted.
  void count_frame();
  void add_time(SteadyClock::time_point start);
  // A frame's time in seconds, on the frame rate's grid when only the
  // container's rounding lies between them.
  double time_of(std::int64_t ts) const;
  // Gives a converted frame the stream's turn and the codec frame's sample aspect.
  void shape(std::expected<Frame, std::string>& converted) const;
  // Appends under the queue lock when the generation is still ours.
  bool offer(Frame frame);

  std::shared_ptr<Shared> shared_;
  std::string name_;
  safe_input::Input input_;
  Codec codec_;
  std::unique_ptr<AVPacket, FreePacket> packet_;
  FramePtr frame_;
  ScalerCache cache_;
  int index_ = -1;
  double tb_ = 0;
  std::int64_t s0_ = 0;
  double h_ = 1.0 / 60;
  double first_ = 0;  // seconds: where the stream's own start lies
  double grid_ = 0;   // seconds a frame at the stream's stated rate; 0 when unknown
  Turn turn_;

  Mode mode_ = Mode::idle;
  std::uint64_t generation_ = 0;
  double last_decoded_ = -kInf;
  double skip_before_ = 0;
  double reverse_position_ = 0;
  std::optional<Frame> held_;
};

Got Worker::wait(Cmd& out) {
  std::unique_lock lock(shared_->channel_mutex);
  shared_->channel_ready.wait(lock, [&] { return shared_->closed || !shared_->commands.empty(); });
  if (shared_->closed) return Got::closed;
  out = std::move(shared_->commands.front());
  shared_->commands.pop_front();
  return Got::command;
}

bool Worker::closing() {
  std::lock_guard lock(shared_->channel_mutex);
  return shared_->closed;
}

Got Worker::poll(Cmd& out) {
  std::lock_guard lock(shared_->channel_mutex);
  if (shared_->closed) return Got::closed;
  if (shared_->commands.empty()) return Got::empty;
  out = std::move(shared_->commands.front());
  shared_->commands.pop_front();
  return Got::command;
}

std::optional<Frame> deep_copy(const Frame& frame) {
  auto picture = copy_frame(*frame.picture);
  if (!picture) return std::nullopt;
  Frame copy{frame.time,       std::move(*picture), frame.kr,   frame.kb,  frame.transfer,
             frame.full_range, frame.layout,        frame.turn, frame.sar};
  return copy;
}

bool Worker::offer(Frame frame) {
  {
    std::lock_guard lock(shared_->queue_mutex);
    if (shared_->queue.generation != generation_) return false;
    shared_->queue.frames.push_back(std::move(frame));
  }
  shared_->arrived.notify_all();
  if (shared_->queued) shared_->queued();
  return true;
}

void Worker::seek_to(double x, bool reverse, double shown) {
  const std::int64_t ts = std::max(s0_ + static_cast<std::int64_t>(std::trunc(x / tb_)), s0_);
  const auto us = static_cast<std::int64_t>(std::trunc(tb_ * static_cast<double>(ts) * 1'000'000));
  if (const int r = avformat_seek_file(input_.get(), -1, std::numeric_limits<std::int64_t>::min(), us, us, 0); r < 0) {
    if (reverse) {
      log::main().warn("achteruit zoeken naar {:.3f}s: {}", shown, text(r));
    } else {
      log::main().warn("zoeken naar {:.3f}s: {}", shown, text(r));
    }
  }
  avcodec_flush_buffers(codec_.get());
}

void Worker::act(const Seek& seek) {
  generation_ = seek.generation;
  if (seek.reverse) {
    mode_ = Mode::reverse;
    reverse_position_ = seek.t;
    last_decoded_ = kInf;
    return;
  }
  if (!seek.playing && held_ && std::abs(held_->time - seek.t) <= h_) {
    // Scrubbing within half a frame of the picture shown: no decoding.
    if (auto copy = deep_copy(*held_)) offer(std::move(*copy));
    mode_ = Mode::idle;
    return;
  }
  if (seek.t < last_decoded_ || seek.t - last_decoded_ >= kDecodeOn) {
    seek_to(seek.t, false, seek.t);
    last_decoded_ = -kInf;
  }
  skip_before_ = seek.t - h_;
  mode_ = seek.playing ? Mode::forward : Mode::single;
}

bool Worker::queue_has_room() {
  std::unique_lock lock(shared_->queue_mutex);
  const auto room = [&] { return shared_->queue.generation == generation_ && shared_->queue.frames.size() < kAhead; };
  // A newer generation means its seek is on the way: the nudge that follows it ends the wait.
  shared_->room.wait(lock, [&] { return room() || shared_->nudged.load(); });
  return room();
}

void Worker::shape(std::expected<Frame, std::string>& converted) const {
  if (!converted) return;
  converted->turn = turn_;
  const AVRational sar = av_guess_sample_aspect_ratio(input_.get(), input_->streams[index_], frame_.get());
  const double r = sar.num > 0 && sar.den > 0 ? av_q2d(sar) : 1.0;
  // A ratio far outside what any format uses is a broken header, not a shape.
  converted->sar = r >= 0.1 && r <= 10 ? static_cast<float>(r) : 1.0f;
}

double Worker::time_of(std::int64_t ts) const {
  const double x = tb_ * static_cast<double>(ts - s0_);
  if (grid_ <= 0 || tb_ * 4 > grid_) return x;
  // Matroska keeps milliseconds: frames half a frame off the project's
  // (a video starting after its sound's priming) would otherwise fall on
  // either side of the choice by their rounding, one dropped, the next doubled.
  const double on_grid = first_ + std::round((x - first_) / grid_) * grid_;
  return std::abs(x - on_grid) <= tb_ ? on_grid : x;
}

void Worker::count_frame() { shared_->stats.frames.fetch_add(1, std::memory_order_relaxed); }

void Worker::add_time(SteadyClock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - start);
  shared_->stats.decode_us.fetch_add(static_cast<std::uint64_t>(elapsed.count()), std::memory_order_relaxed);
}

void Worker::decode_step() {
  const auto start = SteadyClock::now();
  const int read = av_read_frame(input_.get(), packet_.get());
  const bool eof = read == AVERROR_EOF;
  if (eof) {
    avcodec_send_packet(codec_.get(), nullptr);
  } else if (read < 0) {
    // The demuxer gives nothing more from here (a damaged index fails every
    // read after it): the stream is over until a seek, which always seeks.
    log::main().warn("lezen: {}", text(read));
    mode_ = Mode::idle;
    last_decoded_ = kInf;
    shared_->stats.ended.store(true);
    shared_->changed();
    return;
  } else if (packet_->stream_index != index_) {
    av_packet_unref(packet_.get());
    return;
  } else {
    // A packet the codec refuses yields no frame; decoding goes on.
    avcodec_send_packet(codec_.get(), packet_.get());
    av_packet_unref(packet_.get());
  }

  while (avcodec_receive_frame(codec_.get(), frame_.get()) >= 0) {
    count_frame();
    const std::int64_t ts = frame_->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE) {
      av_frame_unref(frame_.get());
      continue;
    }
    const double x = time_of(ts);
    last_decoded_ = x;
    if (x < skip_before_) {
      av_frame_unref(frame_.get());
      continue;
    }
    auto converted = to_uploadable(x, *frame_, cache_);
    shape(converted);
    av_frame_unref(frame_.get());
    if (!converted) {
      log::main().warn("frame omzetten: {}", converted.error());
      continue;
    }
    if (mode_ == Mode::single) held_ = deep_copy(*converted);
    if (!offer(std::move(*converted))) break;
    if (mode_ == Mode::single) {
      mode_ = Mode::idle;
      break;
    }
  }
  add_time(start);
  if (eof) {
    shared_->stats.ended.store(true);
    shared_->changed();
    mode_ = Mode::idle;
    last_decoded_ = kInf;
  }
}

void Worker::reverse_step() {
  const auto start = SteadyClock::now();
  const double p = reverse_position_;
  if (p < -h_) {
    shared_->stats.ended.store(true);
    shared_->changed();
    mode_ = Mode::idle;
    return;
  }
  seek_to(std::max(p, 0.0), true, p);

  std::deque<Frame> chunk;
  bool done = false;
  while (!done) {
    if (closing()) return;
    const int read = av_read_frame(input_.get(), packet_.get());
    if (read == AVERROR_EOF) {
      avcodec_send_packet(codec_.get(), nullptr);
    } else if (read < 0) {
      log::main().warn("lezen: {}", text(read));
      break;
    } else if (packet_->stream_index != index_) {
      av_packet_unref(packet_.get());
      continue;
    } else {
      avcodec_send_packet(codec_.get(), packet_.get());
      av_packet_unref(packet_.get());
    }
    for (;;) {
      const int got = avcodec_receive_frame(codec_.get(), frame_.get());
      if (got == AVERROR_EOF) done = true;
      if (got < 0) break;
      count_frame();
      const std::int64_t ts = frame_->best_effort_timestamp;
      if (ts == AV_NOPTS_VALUE) {
        av_frame_unref(frame_.get());
        continue;
      }
      const double x = time_of(ts);
      if (x > p + h_) {
        av_frame_unref(frame_.get());
        done = true;
        break;
      }
      auto converted = to_uploadable(x, *frame_, cache_);
      shape(converted);
      av_frame_unref(frame_.get());
      if (!converted) {
        log::main().warn("frame omzetten: {}", converted.error());
        continue;
      }
      chunk.push_back(std::move(*converted));
      if (chunk.size() > kReverseChunk) chunk.pop_front();
    }
  }

  bool queued = false;
  double oldest = 0;
  if (!chunk.empty()) {
    oldest = chunk.front().time;
    std::lock_guard lock(shared_->queue_mutex);
    if (shared_->queue.generation == generation_) {
      for (auto it = chunk.rbegin(); it != chunk.rend(); ++it) shared_->queue.frames.push_back(std::move(*it));
      queued = true;
    }
  }
  if (queued) shared_->arrived.notify_all();
  if (queued && shared_->queued) shared_->queued();
  add_time(start);
  // Reverse playback ends at the stream's first picture (0, or later for a
  // video that starts after its sound): a chunk reaching it would
  // otherwise be queued again on every turn.
  if (!queued || oldest <= first_) {
    shared_->stats.ended.store(true);
    shared_->changed();
    mode_ = Mode::idle;
    return;
  }
  reverse_position_ = oldest - h_;
}

std::expected<void, std::string> Worker::run(const std::filesystem::path& path) {
  auto input = safe_input::open(path);
  if (!input) return std::unexpected(fmt::format("openen: {}", text(input.error())));
  input_ = std::move(*input);
  index_ = av_find_best_stream(input_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index_ < 0) return std::unexpected(std::string(kNoVideo));
  const AVStream* stream = input_->streams[index_];
  tb_ = av_q2d(stream->time_base);
  s0_ = safe_input::origin(*input_, *stream);
  if (stream->start_time != AV_NOPTS_VALUE) first_ = std::max(tb_ * static_cast<double>(stream->start_time - s0_), 0.0);
  std::size_t matrix_size = 0;
  const std::uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &matrix_size);
  if (matrix != nullptr && matrix_size >= 9 * sizeof(std::int32_t)) {
    std::int32_t values[9];
    std::memcpy(values, matrix, sizeof values);
    turn_ = turn_of(values);
  }
  const double rate = stream->avg_frame_rate.den == 0
                          ? std::numeric_limits<double>::quiet_NaN()
                          : static_cast<double>(stream->avg_frame_rate.num) / stream->avg_frame_rate.den;
  if (rate > 1 && std::isfinite(rate)) {
    std::lock_guard lock(shared_->duration_mutex);
    shared_->frame_duration = 1 / rate;
    grid_ = 1 / rate;
  }
  h_ = shared_->duration() / 2;

  bool hardware = false;
  if (!platform::software_only()) {
    auto opened = open_with(*stream->codecpar, true);
    if (opened) {
      codec_ = std::move(*opened);
      hardware = true;
    } else {
      log::main().warn("{} niet beschikbaar ({}), software-decode", "VideoToolbox", opened.error());
    }
  }
  if (!codec_) {
    auto opened = open_with(*stream->codecpar, false);
    if (!opened) return std::unexpected(opened.error());
    codec_ = std::move(*opened);
  }
  shared_->stats.hardware.store(hardware);
  log::main().info("{}: {} {}×{} {:.3f} fps, {}", name_, avcodec_get_name(stream->codecpar->codec_id),
                   codec_->width, codec_->height, rate, hardware ? "VideoToolbox" : "software");

  packet_.reset(av_packet_alloc());
  frame_.reset(av_frame_alloc());
  if (!packet_ || !frame_) return std::unexpected(text(AVERROR(ENOMEM)));

  for (;;) {
    Cmd cmd;
    bool have = false;
    if (mode_ == Mode::idle) {
      if (wait(cmd) == Got::closed) return {};
      have = true;
    }
    shared_->nudged.store(false);
    // Only the newest waiting command counts.
    for (;;) {
      const Got got = poll(cmd);
      if (got == Got::closed) return {};
      if (got == Got::empty) break;
      have = true;
    }
    if (have) {
      if (std::holds_alternative<Pause>(cmd)) {
        mode_ = Mode::idle;
        continue;
      }
      act(std::get<Seek>(cmd));
    }
    switch (mode_) {
      case Mode::idle:
        break;
      case Mode::single:
        decode_step();
        break;
      case Mode::forward:
        if (queue_has_room()) decode_step();
        break;
      case Mode::reverse:
        if (queue_has_room()) reverse_step();
        break;
    }
  }
}

// Tells a thread waiting for room when frames left the queue since it was
// made; the queue's lock is held throughout.
class Freed {
 public:
  Freed(std::condition_variable& room, const std::deque<Frame>& frames)
      : room_(room), frames_(frames), before_(frames.size()) {}
  Freed(const Freed&) = delete;
  Freed& operator=(const Freed&) = delete;
  ~Freed() { tell(); }
  void tell() {
    if (frames_.size() < before_) room_.notify_one();
    before_ = frames_.size();
  }

 private:
  std::condition_variable& room_;
  const std::deque<Frame>& frames_;
  std::size_t before_;
};

// Linux keeps 15 bytes of a thread's name.
std::string thread_name(const std::string& file) { return ("decode " + file).substr(0, 15); }

}  // namespace

std::optional<Frame> take(Queue& queue, bool exact, bool reverse, std::uint64_t& skipped, double t, double d) {
  auto& frames = queue.frames;
  const double h = d / 2;
  if (exact) {
    if (frames.empty()) return std::nullopt;
    skipped += frames.size() - 1;
    frames.erase(frames.begin(), frames.end() - 1);
    Frame f = std::move(frames.front());
    frames.pop_front();
    return f;
  }
  if (reverse) {
    while (!frames.empty()) {
      if (frames.front().time > t + h) {
        frames.pop_front();
        ++skipped;
        continue;
      }
      if (t - h <= frames.front().time + d) {
        Frame f = std::move(frames.front());
        frames.pop_front();
        return f;
      }
      return std::nullopt;
    }
    return std::nullopt;
  }
  while (frames.size() >= 2 && frames[1].time <= t + h + kTie) {
    frames.pop_front();
    ++skipped;
  }
  if (!frames.empty() && frames.front().time <= t + h + kTie) {
    Frame f = std::move(frames.front());
    frames.pop_front();
    return f;
  }
  return std::nullopt;
}

Decoder Decoder::open(const std::filesystem::path& path, std::function<void()> queued) {
  auto shared = std::make_shared<Shared>();
  shared->queued = std::move(queued);
  std::string file = path.string();
  if (const auto slash = file.find_last_of("/\\"); slash != std::string::npos) file.erase(0, slash + 1);
  Decoder decoder(shared);
  try {
    decoder.thread_ = std::thread([shared, path, file] {
      // A name the system refuses leaves the thread unnamed, nothing more.
      pthread_setname_np(pthread_self(), thread_name(file).c_str());
      Worker worker(shared, file);
      auto result = worker.run(path);
      if (!result) {
        log::main().error("decoder {}: {}", file, result.error());
        {
          std::lock_guard lock(shared->queue_mutex);
          shared->failure = result.error();
        }
        shared->stats.failed.store(true);
        shared->changed();
      }
    });
  } catch (const std::system_error&) {
    std::fprintf(stderr, "decoder-thread\n");
    std::_Exit(1);
  }
  return decoder;
}

Decoder::Decoder(Decoder&& other) noexcept = default;

Decoder& Decoder::operator=(Decoder&& other) noexcept {
  if (this != &other) {
    close();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
    last_target_ = other.last_target_;
    last_mode_ = other.last_mode_;
    last_reverse_ = other.last_reverse_;
    generation_ = other.generation_;
    reverse_ = other.reverse_;
  }
  return *this;
}

Decoder::~Decoder() { close(); }

void Decoder::close() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->channel_mutex);
    shared_->closed = true;
    shared_->commands.clear();
  }
  shared_->channel_ready.notify_all();
  shared_->nudge();
  shared_.reset();
  if (thread_.joinable()) thread_.join();
}

void Decoder::seek_dir(bool playing, bool reverse, double t) {
  const bool r = playing && reverse;
  const Mode mode = playing ? Mode::playing : Mode::paused;
  if (last_mode_ != Mode::none && last_mode_ == mode && last_reverse_ == r && std::abs(last_target_ - t) < kSameTarget) {
    return;
  }
  last_target_ = t;
  last_mode_ = mode;
  last_reverse_ = r;
  reverse_ = r;
  ++generation_;
  {
    std::lock_guard lock(shared_->queue_mutex);
    shared_->queue.generation = generation_;
    shared_->queue.frames.clear();
  }
  shared_->stats.ended.store(false);
  {
    std::lock_guard lock(shared_->channel_mutex);
    shared_->commands.push_back(Seek{playing, r, t, generation_});
  }
  shared_->channel_ready.notify_one();
  shared_->nudge();
}

void Decoder::pause() {
  last_mode_ = Mode::none;
  {
    std::lock_guard lock(shared_->channel_mutex);
    shared_->commands.push_back(Pause{});
  }
  shared_->channel_ready.notify_one();
  shared_->nudge();
}

std::optional<Frame> Decoder::take_frame(bool exact, std::uint64_t& skipped, double t) {
  const double d = shared_->duration();
  std::optional<Frame> frame;
  bool freed = false;
  {
    std::lock_guard lock(shared_->queue_mutex);
    const std::size_t before = shared_->queue.frames.size();
    frame = take(shared_->queue, exact, reverse_, skipped, t, d);
    freed = shared_->queue.frames.size() < before;
  }
  if (freed) shared_->room.notify_one();
  return frame;
}

Wanted Decoder::frame_for(std::chrono::nanoseconds limit, double t) {
  const auto deadline = SteadyClock::now() + limit;
  std::uint64_t skipped = 0;
  for (;;) {
    const double d = shared_->duration();
    std::unique_lock lock(shared_->queue_mutex);
    auto& frames = shared_->queue.frames;
    // Whatever leaves the queue here makes room for the thread, waiting or not.
    Freed freed(shared_->room, frames);
    const bool over = shared_->stats.ended.load() || shared_->stats.failed.load();
    // Forward, the front picture is the one for t only once the picture after
    // it lies beyond t or the stream has ended: a decoder behind its caller
    // (a clip at double speed in an export) would otherwise hand over an
    // older picture, and its caller show one twice and leave the next out.
    // Pictures passed already go first, so the decoder has room for more.
    if (!reverse_) {
      while (frames.size() >= 2 && frames[1].time <= t + d / 2 + kTie) {
        frames.pop_front();
        ++skipped;
      }
    }
    const bool settled = reverse_ || over || frames.size() != 1 || frames.front().time > t + d / 2 + kTie ||
                         SteadyClock::now() > deadline;
    if (settled) {
      if (auto frame = take(shared_->queue, false, reverse_, skipped, t, d)) return std::move(*frame);
    }
    if (!frames.empty()) {
      const double front = frames.front().time;
      if (reverse_ ? front + d < t - d / 2 : front > t + d / 2 + kTie) return NoFrame{};
    }
    if (over) return NoFrame{};
    // The stream ended since the look above, without the queue's lock: its
    // last picture may be the one waiting at the front, so look again.
    if (shared_->stats.ended.load() || shared_->stats.failed.load()) continue;
    if (SteadyClock::now() > deadline) return TimedOut{};
    freed.tell();
    // Woken by the next frame queued, or the end or failure of the stream.
    shared_->arrived.wait_until(lock, deadline);
  }
}

double Decoder::frame_duration() const { return shared_->duration(); }

std::optional<std::string> Decoder::failure() const {
  if (!shared_->stats.failed.load()) return std::nullopt;
  std::lock_guard lock(shared_->queue_mutex);
  return shared_->failure;
}

const Stats& Decoder::stats() const { return shared_->stats; }

}  // namespace player::decode
