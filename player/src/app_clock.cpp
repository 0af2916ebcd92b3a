#include "app.h"

namespace player {

double App::frame_time() const { return project_.settings.fps > 1 ? 1.0 / project_.settings.fps : 1.0 / 30; }

double App::clamp(double x) const { return std::min(std::max(x, 0.0), std::max(duration_ - frame_time(), 0.0)); }

double App::current_time() const {
  if (!play_start_) return position_;
  if (audio_) return audio_->time();
  return origin_ + std::chrono::duration<double>(platform::Clock::now() - *play_start_).count();
}

void App::toggle_play() {
  if (!play_start_) {
    // Playback that reached the end starts again from the beginning.
    if (position_ >= duration_ - frame_time()) position_ = 0;
    play_start_ = platform::Clock::now();
    origin_ = position_;
    // Every decoder is positioned afresh for playback.
    for (auto& [key, slot] : slots_) slot.running = false;
    start_audio(position_);
    return;
  }
  position_ = current_time();
  play_start_.reset();
  if (audio_) audio_->stop();
  for (auto& [key, slot] : slots_) {
    // pause() also forgets the last positioning, so the next still-frame seek is carried out.
    if (slot.running && slot.decoder) slot.decoder->pause();
    slot.running = false;
  }
}

void App::restart_clock(double x) {
  play_start_ = platform::Clock::now();
  origin_ = x;
  for (auto& [key, slot] : slots_) slot.running = false;
  start_audio(x);
}

void App::take_audio() {
  if (!audio_opening_) return;
  auto outcome = audio_opening_->take();
  if (!outcome) return;
  // Its thread has finished: only its return is left to join.
  audio_opening_.reset();
  if (!*outcome) return;
  const double t = current_time();
  audio_ = std::move(*outcome);
  // The decoders are where they are; only the sound joins in.
  if (playing()) start_audio(t);
  // The title names the output now.
  touch();
}

void App::start_audio(double x) {
  if (!audio_) return;
  audio_->start(x);
  sync_audio(x);
}

void App::sync_audio(double x) {
  if (!audio_) return;
  if (auto leavers = audio_->sync(project_, resolver_, offline_, x)) reaper_.take(std::move(*leavers));
}

}  // namespace player
