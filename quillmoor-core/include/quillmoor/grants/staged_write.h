#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quillmoor/base/error.h"
#include "quillmoor/fs/dir.h"

namespace quillmoor {

// A hidden temporary file inside a grant's folder. Its name is removed from
// the folder when this is dropped (a failed removal is ignored).
class Staged {
 public:
  Staged(confined::Dir folder, std::string name);
  // Takes over a name already entered among those remove_staged_files knows.
  Staged(confined::Dir folder, std::string name, std::uint64_t entry);
  Staged(Staged&& other) noexcept;
  Staged& operator=(Staged&& other) noexcept;
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  ~Staged();

  const std::string& name() const noexcept { return name_; }
  const confined::Dir& folder() const noexcept { return folder_; }
  // The temporary name no longer exists (it was renamed away): nothing to remove.
  void forget() noexcept;

 private:
  confined::Dir folder_;
  std::string name_;
  std::uint64_t entry_ = 0;  // its entry among the names that remove_staged_files knows
};

// Removes the temporary file of every staged write not yet committed or
// dropped. The program calls it as it ends without unwinding its threads, so
// that no half-written file stays in a user's folder.
void remove_staged_files();
// Lets staged writes start again after an end that did not come (a restart
// whose new program would not start).
void allow_staged_files();

namespace detail {
// How a commit takes the final name (0 or errno). A parameter so that the path
// for file systems without hard links can be exercised on any file system.
using LinkStep = int (*)(const confined::Dir& folder, std::string_view from, std::string_view to);
int hard_link(const confined::Dir& folder, std::string_view from, std::string_view to);
}  // namespace detail

// The one-shot commit of a staged write: gives the staged data its final name
// only if that name is still free. Dropping it uncalled removes the temporary file.
class StagedCommit {
 public:
  StagedCommit(Staged staged, std::string final_name)
      : staged_(std::move(staged)), final_name_(std::move(final_name)) {}
  StagedCommit(StagedCommit&&) noexcept = default;
  StagedCommit& operator=(StagedCommit&&) noexcept = default;

  const std::string& temporary_name() const noexcept { return staged_.name(); }

  // 409 "File already exists" when the name is taken, 403 on any other failure.
  // Consumes the commit: the temporary name is gone afterwards in every case.
  Status operator()() && { return std::move(*this).commit_with(&detail::hard_link); }
  Status commit_with(detail::LinkStep link) &&;

 private:
  Staged staged_;
  std::string final_name_;
};

}  // namespace quillmoor
