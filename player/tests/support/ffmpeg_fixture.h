#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/run_command.h"
#include "support/test_support.h"

// Media made by the ffmpeg program, staged under hashed names in a media root.
namespace player::test {

// Runs ffmpeg with these arguments (after the input options), writing `out`.
// Returns ffmpeg's messages when it fails, else an empty text.
inline std::string ffmpeg(const std::string& arguments, const std::filesystem::path& out) {
  const auto result = quillmoor::testing::run_command("ffmpeg -nostdin -hide_banner -v error -y " + arguments + " '" +
                                                      out.string() + "' 2>&1");
  return result.exit_code == 0 ? std::string() : "ffmpeg " + arguments + ": " + result.out;
}

// A media root named by QUILLMOOR_MEDIA_ROOT for as long as it lives.
class MediaRoot {
 public:
  MediaRoot() { ::setenv("QUILLMOOR_MEDIA_ROOT", dir_.path().c_str(), 1); }
  ~MediaRoot() { ::unsetenv("QUILLMOOR_MEDIA_ROOT"); }

  // A staged name for a number: 64 hexadecimal digits and the extension.
  static std::string name(int n, const std::string& extension) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016x", n);
    return std::string(48, 'a') + digits + "." + extension;
  }
  // The path a file staged under name(n, extension) has.
  std::filesystem::path path(int n, const std::string& extension) const { return dir_.path() / name(n, extension); }
  // Makes a file with ffmpeg straight into the root.
  std::string make(int n, const std::string& extension, const std::string& arguments) const {
    return ffmpeg(arguments, path(n, extension));
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  quillmoor::test::TempDir dir_;
};

// Collects what is written to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() : file_(dir_.path() / "stderr") {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  // Everything written so far.
  std::string text() {
    std::fflush(stderr);
    return quillmoor::test::read_file(file_);
  }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  quillmoor::test::TempDir dir_;
  std::filesystem::path file_;
  int saved_ = -1;
};

}  // namespace player::test
