#pragma once

// The streamed body of a media answer: chunks the page cache holds go by
// sendfile(2), the others through one buffer (read on the blocking pool when
// they must wait), and access is checked again while it sends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "quillmoor/core/core.h"
#include "quillmoor/fs/dir.h"
#include "quillmoor/http/server.h"
#include "quillmoor/runtime/semaphore.h"

namespace quillmoor::http {

// Bytes sent per chunk of a streamed answer.
inline constexpr std::size_t kMediaChunkSize = 65'536;
// Longest a single chunk read may take before the stream breaks off.
inline constexpr std::chrono::seconds kMediaReadTimeout{30};

// What a streamed body reads, who may read it, and what it holds until it ends.
struct MediaSource {
  Core core;
  std::string origin;
  std::string token_hash;
  std::string grant_id;
  std::shared_ptr<confined::File> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  runtime::Permit permit;
  std::shared_ptr<const void> asset;
  asio::any_io_executor pool;  // where reads that must wait run
};

// The body of `length` bytes from `offset`: it writes itself onto the
// connection's socket and breaks off when access goes, the file ends early,
// a read times out or the peer has gone.
StreamBody media_body(MediaSource source);

}  // namespace quillmoor::http
