/*
 * Gives tests a scratch folder tied to an object's lifetime, helpers that read back a descriptor
 * or a file as raw bytes, and a gtest printer for errors.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace quillmoor::testing {

// A fresh folder, canonical, removed with everything in it when dropped.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the six X's in place, so the pattern must be a mutable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmoor-fs-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    path_ = std::filesystem::canonical(made);
  }
  // A copy would remove the same folder a second time, while the other object still used it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    // With the error code a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

  // Writes a file (making its folders) and returns its full path.
  std::filesystem::path write(std::string_view rel, std::string_view bytes = "data") const {
    // An absolute `rel` would replace `path_` and land outside the folder.
    std::filesystem::path p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }

 private:
  std::filesystem::path path_;
};

// Reads from the descriptor's current offset and leaves it open; a read error ends the loop like
// end of file, keeping the bytes so far.
inline std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace quillmoor::testing

#include <ostream>

#include "quillmoor/base/error.h"

namespace quillmoor {
// Readable failures in test output.
inline void PrintTo(const Error& e, std::ostream* os) { *os << e.diagnostic(); }
}  // namespace quillmoor
