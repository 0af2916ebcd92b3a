#pragma once

// The priority a desktop gives the threads that feed a sound device.

#include <sys/types.h>

#include <string>

namespace quillmoor::audio::host {

struct ThreadPriority {
  enum class Kind { unchanged, nice, realtime };
  Kind kind = Kind::unchanged;
  // The real-time priority (SCHED_FIFO), or the nice value.
  int level = 0;
  // What granted it: "scheduler", "rtkit" or "nice"; empty when unchanged.
  std::string by;
};

// The real-time priority asked for: below a sound server's own threads.
inline constexpr int kAudioRealtimePriority = 10;

// Raises thread `tid` of this process: real time where the process may take
// it itself (CAP_SYS_NICE, RLIMIT_RTPRIO) or the desktop's RealtimeKit
// grants it over the system bus, else the lowest nice value it may take
// (RLIMIT_NICE, RealtimeKit). Never fails: a thread that may not be raised
// stays as it is. May wait for the bus: never call it on the thread that
// feeds the device.
ThreadPriority raise_audio_thread(pid_t tid);

}  // namespace quillmoor::audio::host
