// The player's own window: resize, close, the transport keys and scrubbing
// in the timeline strip.
#include <SDL.h>

#include <algorithm>

#include "app.h"

namespace player {

// Cases that leave by break end in touch(); those that return skip it.
void App::window_event(platform::EventLoop& loop, const platform::WindowEvent& event) {
  loop_ = &loop;
  using Kind = platform::WindowEvent::Kind;
  switch (event.kind) {
    case Kind::redraw:
      if (streaming_) break;
      if (holding()) {
        held_ = true;
        return;
      }
      frame();
      return;
    case Kind::resized:
      // A minimised window reports a zero side: the surface stays as it was.
      if (gpu_ && event.width != 0 && event.height != 0) gpu_->resize(event.width, event.height);
      break;
    case Kind::close_requested:
      loop.exit();
      break;
    case Kind::key_down:
      shift_ = (event.modifiers & KMOD_SHIFT) != 0;
      key_down(event.key);
      break;
    case Kind::key_up:
      shift_ = (event.modifiers & KMOD_SHIFT) != 0;
      return;  // changes nothing in view
    case Kind::mouse_moved: {
      // The window layer reports logical units.
      const auto scale = static_cast<float>(area().scale);
      // Scaled to the pixels area() is measured in: at scale 2, x = 100 becomes 200.
      cursor_x_ = event.x * scale;
      cursor_y_ = event.y * scale;
      if (!scrubbing_ || !gpu_) return;  // a cursor that only passes by changes nothing in view
      scrub();
      break;
    }
    case Kind::mouse_down:
      if (event.button != SDL_BUTTON_LEFT) break;
      {
        const auto scale = static_cast<float>(area().scale);
        cursor_x_ = event.x * scale;
        cursor_y_ = event.y * scale;
      }
      if (gpu_ && window::in_strip(area(), cursor_y_)) {
        scrubbing_ = true;
        // Playback stops before scrub() sets the position, as toggle_play() would overwrite it
        // with the clock's time. Scrubbing then lasts until the left button is released, even
        // outside the strip.
        if (playing()) toggle_play();
        scrub();
      }
      break;
    case Kind::mouse_up:
      if (event.button == SDL_BUTTON_LEFT) scrubbing_ = false;
      break;
    case Kind::mouse_wheel:
      return;
  }
  touch();
}

void App::key_down(std::int32_t key) {
  const double t = current_time();
  const double f = frame_time();
  switch (key) {
    case SDLK_SPACE:
      toggle_play();
      break;
    case SDLK_LEFT:
    case SDLK_RIGHT: {
      // Stopping writes position_, so the step is applied afterwards, from the time read on entry.
      // At 25 fps a step is 0.04 s, or a full second with shift.
      if (playing()) toggle_play();
      const double step = shift_ ? 1.0 : f;
      position_ = clamp(key == SDLK_LEFT ? t - step : t + step);
      break;
    }
    case SDLK_DOWN: {
      // Takes the first match, so cut_points_ must be ascending. The half-frame margin skips the
      // cut the player is already on: at 25 fps and t = 1.99, a cut at 2.00 is passed over.
      const auto next = std::find_if(cut_points_.begin(), cut_points_.end(), [&](double c) { return c > t + f / 2; });
      if (next != cut_points_.end()) {
        position_ = clamp(*next);
        if (playing()) restart_clock(position_);
      }
      break;
    }
    case SDLK_UP: {
      // Ends on the last cut before the current one, or on 0 when there is none.
      double target = 0;
      for (double c : cut_points_) {
        if (c < t - f / 2) target = c;
      }
      position_ = clamp(target);
      if (playing()) restart_clock(position_);
      break;
    }
    case SDLK_HOME:
      position_ = 0;
      if (playing()) restart_clock(position_);
      break;
    case SDLK_END:
      // clamp() turns the duration into the start of the last frame.
      position_ = clamp(duration_);
      if (playing()) restart_clock(position_);
      break;
    default:
      return;
  }
  send_state(current_time());
}

void App::scrub() {
  const float frac = window::scrub_fraction(area(), cursor_x_);
  // A quarter along the strip of a 20 s project gives 5 s.
  position_ = clamp(duration_ * static_cast<double>(frac));
  if (playing()) restart_clock(position_);
  send_state(current_time());
}

}  // namespace player
