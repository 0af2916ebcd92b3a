#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quillmoor::test {

// A fresh folder under the system temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillmoor-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) std::abort();
    path_ = std::filesystem::canonical(made);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points HOME and the XDG base folders of this process at `home`, so that
// nothing a test starts reads or writes the user's own folders.
inline void use_home(const std::filesystem::path& home) {
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names in `dir` that start with ".tmp" (left-over temporary files).
inline int temp_files_in(const std::filesystem::path& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".tmp")) ++n;
  return n;
}

// Makes every save of "state.json" in `data_dir` fail: a rename cannot
// replace a non-empty directory (permissions do not stop root).
inline void break_saves(const std::filesystem::path& data_dir) {
  std::filesystem::remove(data_dir / "state.json");
  std::filesystem::create_directories(data_dir / "state.json" / "keep");
}

inline void mend_saves(const std::filesystem::path& data_dir) {
  std::filesystem::remove_all(data_dir / "state.json");
}

// Waits until the process `pid` has ended (a zombie that no one reaps has
// ended too). A pidfd is readable from the moment the process exits, so this
// waits on the end itself; the minute is only there so that a process that
// never ends fails the test instead of hanging it.
inline bool process_gone(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;  // already reaped
  pollfd watch{fd, POLLIN, 0};
  int ready = 0;
  while ((ready = ::poll(&watch, 1, 60'000)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  return ready == 1;
}

}  // namespace quillmoor::test
