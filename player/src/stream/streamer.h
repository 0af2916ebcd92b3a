#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "gpu/compositor.h"
#include "gpu/device.h"
#include "stream/encoder.h"

// The live preview's main-thread half: the frame's layers drawn into a
// texture of the stream size and read back through three rotating slots
// without ever waiting for the GPU; the pictures go to the "stream-encode"
// thread, oldest first, which turns them into the encoder's 4:2:0 planes and
// encodes them, and come back as packets; their buffers come back for the
// next pictures. The colour conversion runs there rather than as GPU passes:
// on a software rasteriser two extra passes cost several times the CPU of the
// plain loop, and they held up the main thread. A frame that is one untouched
// video filling the canvas in the encoder's own colours is not drawn at all:
// its decoded picture goes to that thread, which scales it (on a software
// rasteriser the draw costs several times the scale).
namespace player::stream {

// Readback buffers that rotate.
inline constexpr std::size_t kSlots = 3;
// Jobs the encoder thread may have waiting.
inline constexpr std::size_t kJobQueue = 2;

// The stream size for a requested box and a project size: never above the
// box, never upscaled, at most 1920 on the long side, even sides of at least 2.
std::pair<std::uint32_t, std::uint32_t> target_size(std::uint32_t request_w, std::uint32_t request_h,
                                                    std::uint32_t project_w, std::uint32_t project_h);

// The bounded job queue between the halves; offered to without waiting.
class JobQueue {
 public:
  enum class Offer { accepted, full, closed };
  Offer offer(Job job);
  // Waits for a job; nothing once closed.
  std::optional<Job> pop();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool closed_ = false;
};

// The unbounded packet queue back to the main thread.
class PacketQueue {
 public:
  bool push(std::vector<Packet> packets);
  std::vector<Packet> take();
  void close();

 private:
  std::mutex mutex_;
  std::vector<Packet> packets_;
  bool closed_ = false;
};

// One frame on its way back: its own picture, so that later frames never
// draw over one not yet copied, and the buffer it is copied into.
struct Readback {
  std::shared_ptr<gpu::Texture> rgba;
  std::shared_ptr<gpu::Buffer> buffer;
  // 0 free, 1 drawn and not yet copied back, 2 copy submitted and mapping
  // asked for, 3 mapped and ready.
  std::shared_ptr<std::atomic<std::uint8_t>> state = std::make_shared<std::atomic<std::uint8_t>>(0);
  double t = 0;
  std::uint64_t sequence = 0;
  bool key = false;
};

struct Target {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;  // bytes a row in the readback buffer
  std::vector<Readback> slots;
};

// What one render did, for the bench and the tests.
struct RenderCounts {
  std::uint64_t rendered = 0;
  std::uint64_t no_free_slot = 0;  // frames skipped for want of a readback buffer
  std::uint64_t dropped = 0;       // jobs the full queue refused
  std::uint64_t direct = 0;        // frames handed over as their decoded picture
};

// The encoder thread's body; `encode_loop` unless a test gives another.
using EncodeBody = std::function<void(const std::function<std::optional<Job>()>& next,
                                      const std::function<bool(std::vector<Packet>)>& send)>;

class Streamer {
 public:
  // Starts "stream-encode"; the player stops naming "stream-thread" when it cannot.
  // `packed` runs on the encoder thread after packets were queued (to wake the loop).
  explicit Streamer(gpu::Format format, std::function<void()> packed = {}, EncodeBody body = encode_loop);
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;
  // Ends the encoder thread.
  ~Streamer();

  std::pair<std::uint32_t, std::uint32_t> size() const { return {width_, height_}; }
  // A new stream size: the target goes and the next frame is a key frame.
  void resize(std::uint32_t width, std::uint32_t height);
  // The following rendered frame is encoded as a key frame.
  void request_key();

  // One frame of prepared layers (uniforms written for the stream canvas).
  void render(gpu::Compositor& compositor, const std::vector<gpu::LayerTex*>& layers, bool playing,
              std::uint64_t generation, std::uint64_t changes, double t, double fps);
  // Every encoded packet that waits.
  std::vector<Packet> take_packets() { return packets_->take(); }

  const RenderCounts& counts() const { return counts_; }
  // Some readback is still on its way to the encoder.
  bool in_flight() const;
  bool key_wanted() const { return key_wanted_; }

  // Tests: the job queue, to fill it from outside.
  JobQueue& jobs() { return *jobs_; }

 private:
  struct LastRender {
    double t;
    std::uint64_t generation;
    std::uint64_t changes;
    bool operator==(const LastRender&) const = default;
  };
  // `copy`: frames drawn earlier are copied back first.
  void poll(gpu::Device& device, bool copy);
  void copy_back(Readback& slot);
  void deliver();
  void release(Readback& slot);
  void make_target(gpu::Device& device);

  gpu::Format format_;
  std::shared_ptr<JobQueue> jobs_ = std::make_shared<JobQueue>();
  std::shared_ptr<PacketQueue> packets_ = std::make_shared<PacketQueue>();
  // One buffer a slot and a queued job, and the one being encoded.
  std::shared_ptr<Spares> spares_ = std::make_shared<Spares>(kSlots + kJobQueue + 1);
  std::thread thread_;
  std::optional<LastRender> last_render_;
  std::optional<Target> target_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  double last_playing_t_ = -std::numeric_limits<double>::infinity();
  std::uint64_t sequence_ = 0;
  bool key_wanted_ = true;
  RenderCounts counts_;
};

}  // namespace player::stream
