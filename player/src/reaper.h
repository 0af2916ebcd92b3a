#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

// Ends workers off the main thread: what is handed over is destroyed (and
// so its thread stopped and joined) on the "reaper" thread, so a decoder
// stuck in a slow read never holds the event loop. The owner's destructor
// joins the reaper after everything handed to it has gone.
namespace player {

class Reaper {
 public:
  Reaper();
  ~Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Destroys `owner` (a worker, or a pointer to one) on the reaper thread.
  // Nothing waits here: the list holds only workers that were running
  // already, so it is as bounded as they are.
  template <class T>
  void take(T owner) {
    static_assert(!std::is_same_v<T, std::thread>, "a thread is handed over with join()");
    push(std::make_unique<Held<T>>(std::move(owner)));
  }
  // Joins `thread` on the reaper thread.
  void join(std::thread thread);
  // Whether something handed over has not been destroyed yet.
  bool busy() const;

 private:
  struct Grave {
    virtual ~Grave() = default;
  };
  template <class T>
  struct Held final : Grave {
    explicit Held(T o) : owner(std::move(o)) {}
    T owner;
  };
  struct Joined final : Grave {
    explicit Joined(std::thread t) : thread(std::move(t)) {}
    ~Joined() override {
      if (thread.joinable()) thread.join();
    }
    std::thread thread;
  };
  void push(std::unique_ptr<Grave> grave);
  void run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Grave>> graves_;
  std::size_t burying_ = 0;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace player
