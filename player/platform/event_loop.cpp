/*
 * Wraps SDL2 as a single event loop whose run() turns SDL events into Handler calls on its own
 * thread. Proxies on other threads put boxed values into SDL's queue, and dispatch takes them out
 * and owns them again. Loop, windows and proxies share one LoopShared, which tells senders whether
 * the loop is open and collects redraw requests in a flag. A loop must come from create() before
 * it can make windows; once run() returns, sends are refused, and the destructor frees what is
 * still queued.
 */
#include "platform/event_loop.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>

namespace player::platform {

// Held by shared_ptr, so a Proxy or Window may outlive the loop and still find valid state here.
// The mutex guards open; both event types are written in create(), before anything else can see
// them, and then only read.
struct LoopShared {
  std::mutex mutex;
  bool open = true;
  Uint32 user_type = 0;
  Uint32 wake_type = 0;
  // Atomic because it is read and written without the mutex. Several requests before a draw merge
  // into one.
  std::atomic<bool> redraw{false};
};

namespace {
std::atomic<bool> g_loop_exists{false};
}

bool Proxy::push(std::unique_ptr<Envelope> envelope) const {
  std::lock_guard lock(shared_->mutex);
  // The lock covers both this check and the SDL push, so an event is either queued before the loop
  // closes, where the destructor finds it, or refused. On refusal or a failed push, the unique_ptr
  // still owns the value and frees it.
  if (!shared_->open) return false;
  SDL_Event event{};
  event.type = shared_->user_type;
  event.user.data1 = envelope.get();
  if (SDL_PushEvent(&event) != 1) return false;
  envelope.release();  // the loop owns it now
  return true;
}

bool Proxy::wake() const {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->open) return false;
  SDL_Event event{};
  event.type = shared_->wake_type;
  return SDL_PushEvent(&event) == 1;
}

Window::~Window() {
  if (window_) SDL_DestroyWindow(window_);
}

void Window::set_title(const std::string& title) { SDL_SetWindowTitle(window_, title.c_str()); }

void Window::set_visible(bool visible) {
  if (visible) {
    SDL_ShowWindow(window_);
  } else {
    SDL_HideWindow(window_);
  }
}

bool Window::visible() const { return (SDL_GetWindowFlags(window_) & SDL_WINDOW_HIDDEN) == 0; }

// Like a display, a hidden window is never asked to draw.
void Window::request_redraw() {
  if (visible()) shared_->redraw = true;
}

std::pair<std::uint32_t, std::uint32_t> Window::inner_size() const {
  int w = 0, h = 0;
  SDL_GL_GetDrawableSize(window_, &w, &h);
  return {static_cast<std::uint32_t>(std::max(w, 0)), static_cast<std::uint32_t>(std::max(h, 0))};
}

double Window::scale_factor() const {
  int w = 0, h = 0, dw = 0;
  SDL_GetWindowSize(window_, &w, &h);
  // Only the widths count; h is scratch here. A window 1440 wide with a drawable of 2880 gives
  // 2.0, and a zero width gives 1.0.
  SDL_GL_GetDrawableSize(window_, &dw, &h);
  return w > 0 ? static_cast<double>(dw) / w : 1.0;
}

std::expected<std::unique_ptr<EventLoop>, std::string> EventLoop::create() {
  // Testing and setting in one step lets only one of two simultaneous callers through. Each
  // failure below must clear the flag again, or no later create() could succeed.
  if (g_loop_exists.exchange(true)) return std::unexpected(std::string("an event loop exists already"));
  // The process keeps the default reaction to SIGINT and SIGTERM.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    g_loop_exists = false;
    return std::unexpected(std::string(SDL_GetError()));
  }
  // SDL hands out a consecutive block and returns its first number, hence first and first + 1.
  const Uint32 first = SDL_RegisterEvents(2);
  if (first == static_cast<Uint32>(-1)) {
    SDL_Quit();
    g_loop_exists = false;
    return std::unexpected(std::string("no user events left"));
  }
  auto shared = std::make_shared<LoopShared>();
  shared->user_type = first;
  shared->wake_type = first + 1;
  return std::unique_ptr<EventLoop>(new EventLoop(std::move(shared)));
}

EventLoop::~EventLoop() {
  {
    // Closing comes before draining: a push after the drain would leave an envelope nobody frees.
    std::lock_guard lock(shared_->mutex);
    shared_->open = false;
  }
  // Events sent but never handled still own their values.
  SDL_Event event;
  while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, shared_->user_type, shared_->user_type) == 1) {
    delete static_cast<Envelope*>(event.user.data1);
  }
  // SDL stays initialised: a link thread may still be about to push.
  g_loop_exists = false;
}

std::expected<std::unique_ptr<Window>, std::string> EventLoop::create_window(const std::string& title, int width,
                                                                            int height) {
  // SDL reads these attributes when it creates the window, so they must be set first.
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 5);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_FRAMEBUFFER_SRGB_CAPABLE, 0);
  SDL_Window* window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width,
                                        height, SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (window == nullptr) return std::unexpected(std::string(SDL_GetError()));
  return std::unique_ptr<Window>(new Window(window, shared_));
}

void EventLoop::dispatch(Handler& handler, const void* raw) {
  const SDL_Event& e = *static_cast<const SDL_Event*>(raw);
  if (e.type == shared_->user_type) {
    // Takes back the ownership that push released. The envelope dies when this branch returns, so
    // a handler must move out whatever it wants to keep.
    std::unique_ptr<Envelope> owned(static_cast<Envelope*>(e.user.data1));
    if (owned) handler.user_event(*this, *owned);
    return;
  }
  // Waking was the whole purpose; run() goes on to about_to_wait by itself.
  if (e.type == shared_->wake_type) return;
  // The default kind is redraw, so each case that reaches the end must set its own.
  WindowEvent w;
  switch (e.type) {
    case SDL_WINDOWEVENT:
      switch (e.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
          w.kind = WindowEvent::Kind::close_requested;
          break;
        case SDL_WINDOWEVENT_SIZE_CHANGED: {
          w.kind = WindowEvent::Kind::resized;
          int dw = 0, dh = 0;
          // The event carries window units, so the pixel size is asked for here. A window that no
          // longer exists reports 0 by 0.
          if (SDL_Window* window = SDL_GetWindowFromID(e.window.windowID)) SDL_GL_GetDrawableSize(window, &dw, &dh);
          w.width = static_cast<std::uint32_t>(std::max(dw, 0));
          w.height = static_cast<std::uint32_t>(std::max(dh, 0));
          break;
        }
        case SDL_WINDOWEVENT_EXPOSED:
          // Goes through the flag so that run() paces this redraw like the others.
          shared_->redraw = true;
          return;
        default:
          return;
      }
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      w.kind = e.type == SDL_KEYDOWN ? WindowEvent::Kind::key_down : WindowEvent::Kind::key_up;
      w.key = e.key.keysym.sym;
      w.modifiers = e.key.keysym.mod;
      w.repeat = e.key.repeat != 0;
      break;
    case SDL_MOUSEMOTION:
      w.kind = WindowEvent::Kind::mouse_moved;
      w.x = static_cast<float>(e.motion.x);
      w.y = static_cast<float>(e.motion.y);
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      w.kind = e.type == SDL_MOUSEBUTTONDOWN ? WindowEvent::Kind::mouse_down : WindowEvent::Kind::mouse_up;
      w.button = e.button.button;
      w.x = static_cast<float>(e.button.x);
      w.y = static_cast<float>(e.button.y);
      break;
    case SDL_MOUSEWHEEL:
      w.kind = WindowEvent::Kind::mouse_wheel;
      w.wheel_x = e.wheel.preciseX;
      w.wheel_y = e.wheel.preciseY;
      break;
    default:
      return;  // SDL_QUIT included: closing the window is the way out
  }
  handler.window_event(*this, w);
}

void EventLoop::run(Handler& handler) {
  handler.resumed(*this);
  // Redraws come at most at a display's refresh rate: a window that asks for
  // the next frame from every frame does not spin where nothing paces the swap.
  const auto refresh = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kRedrawInterval));
  Clock::time_point next_redraw{};
  while (!exit_) {
    SDL_Event event;
    int got = 0;
    // Copies, so that a pending redraw shortens this round only and leaves the handler's choice
    // intact.
    Wait wait = wait_;
    Clock::time_point until = until_;
    if (shared_->redraw) {
      // The earlier deadline wins: with the handler's 50 ms away and the redraw due in 10 ms, the
      // wait is 10 ms. An event wait or a poll has no deadline and takes the redraw's.
      if (wait != Wait::until || next_redraw < until) until = next_redraw;
      wait = Wait::until;
    }
    if (wait == Wait::event) {
      got = SDL_WaitEvent(&event);
    } else if (wait == Wait::until) {
      // Rounded up, since 0.4 ms cut to 0 would poll in a busy loop until the deadline. The cap
      // keeps the cast within int; waking early merely starts another round.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      got = left > 0 ? SDL_WaitEventTimeout(&event, static_cast<int>(std::min<long long>(left, 1 << 30)))
                     : SDL_PollEvent(&event);
    } else {
      got = SDL_PollEvent(&event);
    }
    // Empties the queue before drawing, so a burst of input costs one redraw at most.
    if (got == 1) {
      dispatch(handler, &event);
      while (!exit_ && SDL_PollEvent(&event) == 1) dispatch(handler, &event);
    }
    if (exit_) break;
    // The exchange comes last, so a request that is not yet due stays set. Clearing before the
    // handler runs keeps a request made while drawing for the next frame.
    if (shared_->redraw && Clock::now() >= next_redraw && shared_->redraw.exchange(false)) {
      // Counted from before the draw: a 5 ms draw leaves about 11.7 ms of the 16.7 ms interval.
      next_redraw = Clock::now() + refresh;
      handler.window_event(*this, WindowEvent{});
      if (exit_) break;
    }
    handler.about_to_wait(*this);
  }
  // From here push and wake return false; values already queued stay there until the destructor.
  std::lock_guard lock(shared_->mutex);
  shared_->open = false;
}

}  // namespace player::platform
