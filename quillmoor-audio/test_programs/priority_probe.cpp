// Raises a waiting thread as the sound streams do, under the limits given,
// and prints what it got and what the kernel then says of the thread:
//   priority_probe [--no-cap-sys-nice] [--rtprio N] [--nice-limit N]
// {"kind","level","by","policy","priority","nice","rttime"}

#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "quillmoor/audio/host/thread_priority.h"

namespace {

// Works on the calling thread (pid 0). Threads created later inherit the loss, so main applies the
// options before it starts the waiting thread.
bool drop_cap_sys_nice() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the interface spreads the capabilities over two 32-bit words. CAP_SYS_NICE is
  // number 23, so its bit lies in data[0].
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const unsigned bit = 1u << CAP_SYS_NICE;
  data[0].effective &= ~bit;
  data[0].permitted &= ~bit;
  data[0].inheritable &= ~bit;
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Sets the soft and hard limits alike, so a process without privilege can't raise them again. For
// RLIMIT_NICE, 31 allows a nice value down to 20 - 31 = -11.
bool limit(int resource, rlim_t value) {
  rlimit l{value, value};
  return ::setrlimit(resource, &l) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    bool ok = true;
    if (arg == "--no-cap-sys-nice") ok = drop_cap_sys_nice();
    else if (arg == "--rtprio" && i + 1 < argc) ok = limit(RLIMIT_RTPRIO, std::strtoul(argv[++i], nullptr, 10));
    else if (arg == "--nice-limit" && i + 1 < argc) ok = limit(RLIMIT_NICE, std::strtoul(argv[++i], nullptr, 10));
    else ok = false;
    if (!ok) {
      std::fprintf(stderr, "cannot apply %s\n", arg.c_str());
      return 2;
    }
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::atomic<pid_t> tid{0};
  // Publishes its kernel thread id, then blocks until done is set, so that the thread is alive and
  // idle while main raises and queries it.
  std::thread waiting([&] {
    tid = static_cast<pid_t>(::gettid());
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  });
  while (tid.load() == 0) std::this_thread::yield();
  const auto got = quillmoor::audio::host::raise_audio_thread(tid);
  const char* kind = got.kind == quillmoor::audio::host::ThreadPriority::Kind::realtime ? "realtime"
                     : got.kind == quillmoor::audio::host::ThreadPriority::Kind::nice   ? "nice"
                                                                                           : "unchanged";
  sched_param param{};
  ::sched_getparam(tid, &param);
  // The kernel reports the reset-on-fork flag inside the policy; unmasked, a flagged FIFO thread
  // would print as "?".
  const int policy = ::sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid.load()));
  rlimit rttime{};
  ::getrlimit(RLIMIT_RTTIME, &rttime);
  std::printf("{\"kind\":\"%s\",\"level\":%d,\"by\":\"%s\",\"policy\":\"%s\",\"priority\":%d,\"nice\":%d,"
              "\"rttime\":%lld}\n",
              kind, got.level, got.by.c_str(),
              policy == SCHED_FIFO ? "fifo" : policy == SCHED_RR ? "rr" : policy == SCHED_OTHER ? "other" : "?",
              param.sched_priority, nice,
              rttime.rlim_cur == RLIM_INFINITY ? -1LL : static_cast<long long>(rttime.rlim_cur));
  {
    // Setting done under the mutex keeps the waiter from testing it, missing the change and then
    // sleeping through the notify.
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  waiting.join();
  return 0;
}
