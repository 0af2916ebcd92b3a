#pragma once

// The per-request cancel flag. A request that its gate answers with a
// time-out must not change anything afterwards, while work it handed to
// another thread may still be running. That work runs inside a CommitScope;
// every commit of the persisted state asks `commit_allowed()` under the core
// mutex first. Deciding the time-out and claiming the commit race on one
// atomic, so exactly one of them wins: a request is either answered 408 and
// commits nothing, or it commits and gets its real answer.

#include <atomic>
#include <memory>

namespace quillmoor::runtime {

class CancelFlag {
 public:
  // The gate's side: true when no commit has been made, and none will be.
  bool try_cancel() {
    State expected = State::running;
    return state_.compare_exchange_strong(expected, State::cancelled) || expected == State::cancelled;
  }
  // The work's side: true when the work may commit (again).
  bool try_commit() {
    State expected = State::running;
    return state_.compare_exchange_strong(expected, State::committed) || expected == State::committed;
  }
  bool cancelled() const { return state_.load() == State::cancelled; }

 private:
  enum class State { running, cancelled, committed };
  std::atomic<State> state_{State::running};
};

// Makes `flag` the current request's flag on this thread while it lives.
// Scopes are only opened around synchronous work, never across a wait.
class CommitScope {
 public:
  explicit CommitScope(std::shared_ptr<CancelFlag> flag);
  ~CommitScope();
  CommitScope(const CommitScope&) = delete;
  CommitScope& operator=(const CommitScope&) = delete;

 private:
  std::shared_ptr<CancelFlag> previous_;
};

// False only inside a scope whose request was answered with a time-out (and
// then that request can never commit); work outside any scope always may.
bool commit_allowed();

}  // namespace quillmoor::runtime
