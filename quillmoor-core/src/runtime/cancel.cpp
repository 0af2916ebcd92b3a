/*
 * Keeps a cancel flag per thread while a CommitScope lives; commit_allowed() asks that flag, or
 * agrees when none is set. Scopes nest and must end on their own thread, in reverse order.
 */
#include "quillmoor/runtime/cancel.h"

#include <utility>

namespace quillmoor::runtime {
namespace {
thread_local std::shared_ptr<CancelFlag> current;
}

CommitScope::CommitScope(std::shared_ptr<CancelFlag> flag) : previous_(std::exchange(current, std::move(flag))) {}
CommitScope::~CommitScope() { current = std::move(previous_); }

bool commit_allowed() { return !current || current->try_commit(); }

}  // namespace quillmoor::runtime
