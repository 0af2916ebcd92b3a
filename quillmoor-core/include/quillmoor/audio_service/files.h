#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "quillmoor/base/clock.h"
#include "quillmoor/base/error.h"

namespace quillmoor {

class Core;

// A new temporary WAV file in the store's run folder, open for reading and
// writing. Deleted from disk when dropped.
class TempWav {
 public:
  TempWav(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  TempWav(TempWav&& other) noexcept;
  TempWav& operator=(TempWav&& other) noexcept;
  TempWav(const TempWav&) = delete;
  TempWav& operator=(const TempWav&) = delete;
  ~TempWav();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  void reset();
  std::filesystem::path path_;
  int fd_ = -1;
};

// One stored WAV file. Shared by the store, the sessions that loaded it and
// the streams that read it; the file goes from disk with the last holder.
struct File {
  File(std::string origin, std::string token_hash, TempWav temp, std::uint64_t size, std::uint64_t decoded,
       MonoTime last_use)
      : origin(std::move(origin)),
        token_hash(std::move(token_hash)),
        temp(std::move(temp)),
        size(size),
        decoded(decoded),
        last_use_(last_use) {}

  const std::filesystem::path& path() const { return temp.path(); }
  int fd() const { return temp.fd(); }
  MonoTime last_use() const;
  void touch(MonoTime now) const;

  const std::string origin;
  const std::string token_hash;  // the pairing that brought the file in
  const TempWav temp;
  const std::uint64_t size;     // bytes on disk
  const std::uint64_t decoded;  // bytes once decoded for the engine (4 a frame)

 private:
  mutable std::mutex last_use_mutex_;
  mutable MonoTime last_use_;
};

// The frames of an uploaded WAV file once every check has passed, or the
// upload's 400 error. Reads only the given bytes.
Result<std::uint64_t> checked_wav_frames(std::string_view bytes);

// The store of uploaded and recorded WAV files under "audio-cache", each bound
// to the origin and the pairing (token hash) that brought it in, within a file
// count and byte budgets kept by evicting idle files, least recently used first.
class Files {
 public:
  static constexpr std::uint64_t kMaxUpload = 67108864;  // 64 MiB
  static constexpr std::uint64_t kMaxFile = 134217728;   // 128 MiB
  static constexpr std::size_t kMaxFiles = 256;
  static constexpr std::uint64_t kReserveBudget = 402653184;  // 384 MiB
  static constexpr std::uint64_t kPublishBudget = 536870912;  // 512 MiB
  static constexpr std::uint64_t kRecordingRoom = 134217728;  // 128 MiB

  // Creates "audio-cache" below the settings directory and this run's folder
  // inside it; the bytes already there count against both budgets.
  static Result<Files> create(const std::filesystem::path& settings_dir,
                              std::shared_ptr<const Clock> clock = system_clock());

  Files(Files&&) noexcept;
  Files& operator=(Files&&) noexcept;
  ~Files();

  // Makes room for `room` bytes (evicting idle files) and a new empty file.
  Result<TempWav> reserve(std::string_view origin, std::string_view token_hash, std::uint64_t room) const;
  // Checks an upload, writes it into the store and publishes it. Blocking.
  // The label the page gave is not kept.
  Result<nlohmann::json> insert(const Core& core, std::string_view origin, std::string_view token_hash,
                                std::string_view label, std::string_view bytes) const;
  // Puts a reserved file into the store under a fresh id; deletes it on failure.
  Result<nlohmann::json> publish(const Core& core, std::string_view origin, std::string_view token_hash, TempWav file,
                                 std::uint64_t decoded) const;
  // The file of that origin and pairing; "Access denied" for any other id.
  Result<std::shared_ptr<const File>> get(std::string_view origin, std::string_view token_hash,
                                          std::string_view id) const;
  // Forgets every file of the origin; holders keep theirs until they let go.
  void revoke(std::string_view origin) const;

  // Bytes under "audio-cache" when the store opened.
  std::uint64_t existing() const;
  const std::filesystem::path& run_folder() const;
  std::size_t count() const;

 private:
  struct State;
  explicit Files(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace quillmoor
