#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

struct SDL_Window;

// The window and event-loop layer over SDL2. The loop runs on the main
// thread; other threads hand it events through a Proxy, which wakes it.
namespace player::platform {

using Clock = std::chrono::steady_clock;

// Seconds between two redraws of the window, as a 60 Hz display gives them.
inline constexpr double kRedrawInterval = 1.0 / 60;

// Input and window happenings, in window terms.
struct WindowEvent {
  enum class Kind {
    redraw,
    resized,          // width, height: the new drawable size in physical pixels
    close_requested,
    key_down,         // key (SDL keycode), modifiers, repeat
    key_up,
    mouse_moved,      // x, y: window pixels
    mouse_down,       // button, x, y
    mouse_up,
    mouse_wheel,      // wheel_x, wheel_y
  };
  Kind kind = Kind::redraw;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t key = 0;
  std::uint16_t modifiers = 0;
  bool repeat = false;
  float x = 0;
  float y = 0;
  int button = 0;
  float wheel_x = 0;
  float wheel_y = 0;
};

// A value that travels to the loop as a user event.
struct Envelope {
  virtual ~Envelope() = default;
};
template <class T>
struct Boxed final : Envelope {
  explicit Boxed(T v) : value(std::move(v)) {}
  T value;
};

struct LoopShared;

// Sends user events to the loop from any thread.
class Proxy {
 public:
  explicit Proxy(std::shared_ptr<LoopShared> shared) : shared_(std::move(shared)) {}
  // False once the loop has ended; the value is then dropped.
  bool push(std::unique_ptr<Envelope> envelope) const;
  template <class T>
  bool send(T value) const {
    return push(std::make_unique<Boxed<T>>(std::move(value)));
  }
  // Wakes the loop so that its idle handler runs; no event reaches the handler.
  bool wake() const;

 private:
  std::shared_ptr<LoopShared> shared_;
};

class Window {
 public:
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window();

  void set_title(const std::string& title);
  void set_visible(bool visible);
  bool visible() const;
  void request_redraw();
  // The drawable size in physical pixels.
  std::pair<std::uint32_t, std::uint32_t> inner_size() const;
  double scale_factor() const;
  SDL_Window* native() const { return window_; }

 private:
  friend class EventLoop;
  Window(SDL_Window* window, std::shared_ptr<LoopShared> shared) : window_(window), shared_(std::move(shared)) {}
  SDL_Window* window_;
  std::shared_ptr<LoopShared> shared_;
};

class EventLoop;

// What the loop calls, all on the main thread.
class Handler {
 public:
  virtual ~Handler() = default;
  // Once, when the loop starts.
  virtual void resumed(EventLoop& loop) = 0;
  virtual void user_event(EventLoop& loop, Envelope& event) = 0;
  virtual void window_event(EventLoop& loop, const WindowEvent& event) = 0;
  // Before the loop waits; sets how it waits.
  virtual void about_to_wait(EventLoop& loop) = 0;
};

class EventLoop {
 public:
  // One per process; fails with SDL's text.
  static std::expected<std::unique_ptr<EventLoop>, std::string> create();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  Proxy proxy() const { return Proxy(shared_); }

  // A window of this logical size with an OpenGL 4.5 core, 8-bit RGBA,
  // non-sRGB drawable; visible, resizable, decorated.
  std::expected<std::unique_ptr<Window>, std::string> create_window(const std::string& title, int width,
                                                                   int height);

  // The three waits, set by the idle handler for the following round.
  void wait_for_event() { wait_ = Wait::event; }
  void wait_until(Clock::time_point when) {
    wait_ = Wait::until;
    until_ = when;
  }
  void poll() { wait_ = Wait::poll; }
  void exit() { exit_ = true; }

  // Runs until exit(); then refuses further user events.
  void run(Handler& handler);

 private:
  enum class Wait { event, until, poll };
  explicit EventLoop(std::shared_ptr<LoopShared> shared) : shared_(std::move(shared)) {}
  void dispatch(Handler& handler, const void* sdl_event);
  std::shared_ptr<LoopShared> shared_;
  Wait wait_ = Wait::event;
  Clock::time_point until_{};
  bool exit_ = false;
};

}  // namespace player::platform
