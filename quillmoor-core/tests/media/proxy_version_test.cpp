/*
 * Checks that a clip's version is the hash of its length and modification time, read through an
 * open descriptor.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quillmoor/core/security.h"
#include "quillmoor/media/proxy.h"
#include "support/test_support.h"

namespace quillmoor::test {
namespace {

TEST(ProxyVersion, HashesSizeAndModificationTimeInNanoseconds) {
  TempDir dir;
  const auto path = dir.path() / "clip.mp4";
  write_file(path, std::string(1'048'576, 'x'));
  // Seconds and nanoseconds join into one count, so 1700000000 s and 123 ns give
  // 1700000000000000123; a time before 1970 is refused.
  struct Case {
    timespec mtime;
    Result<std::string> expected;
  } cases[] = {
      {{0, 500'000'000}, security::hash("1048576:500000000")},
      {{1, 0}, security::hash("1048576:1000000000")},
      {{0, 0}, security::hash("1048576:0")},
      {{1'700'000'000, 123}, security::hash("1048576:1700000000000000123")},
      {{-1, 0}, fail(Error::access_denied())},
  };
  for (const auto& c : cases) {
    const timespec times[2] = {c.mtime, c.mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    confined::File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Moved off 0 first, so the last check in the loop shows that taking the version leaves the
    // read position alone.
    ASSERT_EQ(::lseek(file.fd(), 10, SEEK_SET), 10);
    EXPECT_EQ(proxy::version(file), c.expected) << c.mtime.tv_sec;
    EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), 10);
  }
  confined::File closed;
  EXPECT_EQ(proxy::version(closed).error(), Error::access_denied());
}

}  // namespace
}  // namespace quillmoor::test
