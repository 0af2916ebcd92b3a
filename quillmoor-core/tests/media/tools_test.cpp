#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "support/clone_mount.h"
#include "support/media_tools_fixture.h"
#include "quillmoor/core/config.h"
#include "quillmoor/fs/work_folder.h"

namespace quillmoor::test {
namespace {

using namespace std::chrono_literals;

TEST_F(MediaToolsTest, ArgumentsAreTheFixedHeadAndTheOperation) {
  const auto args = home.path() / "args";
  fake_tool("ffprobe", "printf '%s\\n' \"$@\" > '" + args.string() + "'\nprintf '{}'");
  fake_tool("ffmpeg", "printf '%s\\n' \"$@\" > '" + args.string() + "'");
  write_file(media / "clip.MP4", "data");
  write_file(media / "clip.mkv", "data");
  write_file(media / "clip.aiff", "data");
  auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(read_file(args));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };

  EXPECT_EQ(run(process("clip.MP4", {"-show_streams", "-of", "json"})).value(), "{}");
  EXPECT_EQ(lines(), (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-max_alloc", "268435456",
                                               "-protocol_whitelist", "file,pipe", "-format_whitelist", "mov", "-f",
                                               "mov", "-enable_drefs", "0", "-use_absolute_path", "0", "-i", "input",
                                               "-show_streams", "-of", "json"}));
  EXPECT_TRUE(run(process("clip.mkv", {"x y", "$HOME"}, 100, Tool::ffmpeg)));
  EXPECT_EQ(lines(), (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-max_alloc", "268435456",
                                               "-nostdin", "-threads", "2", "-filter_threads", "1",
                                               "-protocol_whitelist", "file,pipe", "-format_whitelist", "matroska",
                                               "-f", "matroska", "-i", "input", "x y", "$HOME"}));

  std::filesystem::remove(args);
  EXPECT_EQ(run(process("clip.aiff", {})).error(), Error::invalid("Unsupported media format"));
  EXPECT_FALSE(std::filesystem::exists(args));
  EXPECT_EQ(leftovers(), 0);
  EXPECT_EQ(runner->staged_bytes(), 0u);
}

TEST_F(MediaToolsTest, ToolSeesOnlyItsStagedCopy) {
  fake_tool("ffprobe", "pwd; cat input");
  write_file(media / "clip.mp4", std::string(200'000, 'x') + "end");
  auto out = run(process("clip.mp4", {}));
  ASSERT_TRUE(out);
  const auto folder = out->substr(0, out->find('\n'));
  EXPECT_EQ(std::filesystem::path(folder).parent_path(), data() / "media-temp");
  EXPECT_EQ(out->substr(out->find('\n') + 1), std::string(200'000, 'x') + "end");
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(leftovers(), 0);
}

// A run takes no copy of its source: a shared one is read through the
// descriptor the tool inherits (or a clone where the file system has them),
// an owned one is linked; only a system with neither gets a copy. Either way
// the run's folder goes and the source stays as it was.
TEST_F(MediaToolsTest, ARunReadsItsSourceWithoutACopy) {
  fake_tool("ffprobe", "stat -L -c %i input; if [ -L input ]; then readlink input; else stat -c %F input; fi; "
                       "echo " + std::string("$(ls -A | wc -l)") + "; cat input");
  write_file(media / "clip.mp4", "the clip");
  struct stat st{};
  ASSERT_EQ(::stat((media / "clip.mp4").c_str(), &st), 0);
  const std::string inode = std::to_string(st.st_ino);
  struct Case {
    Source source;
    bool copy_only;
    bool same_file;
    std::string how;  // of "input": the descriptor, or a regular file (a link, a clone or a copy)
  } cases[] = {
      {Source::shared, false, true, "/dev/fd/3"},
      {Source::owned, false, true, "regular file"},
      {Source::shared, true, false, "regular file"},
      {Source::owned, true, true, "regular file"},
  };
  for (const auto& c : cases) {
    MediaToolSeams seams;
    seams.copy_only = c.copy_only;
    make_tools(seams);
    auto out = run(process("clip.mp4", {}, 1 << 20, Tool::ffprobe, c.source));
    ASSERT_TRUE(out);
    std::istringstream lines(*out);
    std::string ino, how, count, content;
    std::getline(lines, ino);
    std::getline(lines, how);
    std::getline(lines, count);
    std::getline(lines, content);
    const std::string label = std::to_string(int(c.source)) + (c.copy_only ? " copy only" : "");
    // A clone is a file of its own, so only a shared source may differ here.
    if (c.source == Source::owned || c.how != "regular file") {
      EXPECT_EQ(ino == inode, c.same_file) << label;
    }
    if (c.how == "/dev/fd/3") EXPECT_TRUE(how == c.how || how == "regular file") << label << ": " << how;
    else EXPECT_EQ(how, c.how) << label;
    EXPECT_EQ(count, "1") << label;  // the folder holds "input" and nothing else
    EXPECT_EQ(content, "the clip") << label;
    EXPECT_EQ(read_file(media / "clip.mp4"), "the clip");
    EXPECT_EQ(leftovers(), 0);
    EXPECT_EQ(runner->staged_bytes(), 0u);
  }
}

// A gibibyte's run costs no copy: nothing is counted against the budget
// while the tool runs, and nothing is written.
TEST_F(MediaToolsTest, ALargeSourceIsNotCopied) {
  fake_tool("ffprobe", "head -c 4 input");
  {
    std::ofstream sparse(media / "big.mp4", std::ios::binary);
    sparse << "head";
  }
  std::filesystem::resize_file(media / "big.mp4", 1ull << 30);
  std::atomic<std::uint64_t> peak{0};
  MediaToolSeams seams;
  const MediaTools* tools_seen = nullptr;
  seams.started = [&](Tool) {
    if (tools_seen != nullptr) peak = std::max<std::uint64_t>(peak.load(), tools_seen->staged_bytes());
  };
  make_tools(seams);
  tools_seen = &*runner;
  EXPECT_EQ(run(process("big.mp4", {})).value(), "head");
  EXPECT_EQ(peak.load(), 0u);
  EXPECT_EQ(leftovers(), 0);
}

// Where the file system clones, a run's "input" is a clone: nothing is
// copied or counted, and the tool sees the source as it was when the run
// began even when the source is rewritten meanwhile.
TEST_F(MediaToolsTest, OnAFileSystemThatClonesTheSourceIsCloned) {
  CloneMount mount(home.path());
  if (mount.path().empty()) GTEST_SKIP() << mount.reason();
  const auto clips = mount.path() / "media";
  std::filesystem::create_directories(clips);
  write_file(clips / "clip.mp4", "the clip");
  ASSERT_TRUE(core->grant_folder(kDevA, clips, false));
  std::atomic<std::uint64_t> staged_while_running{1};
  MediaToolSeams seams;
  seams.started = [&](Tool) { staged_while_running = runner->staged_bytes(); };
  auto made = MediaTools::create(mount.path() / "settings", tools, seams);
  ASSERT_TRUE(made);
  runner.emplace(std::move(*made));
  fake_tool("ffprobe", "if [ -L input ]; then echo link; else echo file; fi; printf rewritten > '" +
                           (clips / "clip.mp4").string() + "'; cat input");
  EXPECT_EQ(run(process("clip.mp4", {})).value(), "file\nthe clip");
  EXPECT_EQ(staged_while_running.load(), 0u);
  EXPECT_EQ(read_file(clips / "clip.mp4"), "rewritten");
  EXPECT_TRUE(std::filesystem::is_empty(mount.path() / "settings" / "media-temp"));
}

TEST_F(MediaToolsTest, FailuresKillTheToolAndRemoveTheCopy) {
  write_file(media / "clip.mp4", "data");
  const auto pids = home.path() / "pids";
  // A failing tool is never waited for: each sleeper below holds the output
  // open for 30 s, far longer than any of these runs may take.
  constexpr auto kNotWaitedFor = 20s;
  struct Case {
    std::string script;
    std::size_t limit;
    Result<std::string> expected;
  } cases[] = {
      // Overruns its limit only once its sleeper runs.
      {"sleep 30 & echo $$ $! > '" + pids.string() + "'; head -c 101 /dev/zero; wait", 100,
       fail(Error::invalid("Media output limit exceeded"))},
      {"head -c 101 /dev/zero; sleep 30", 100, fail(Error::invalid("Media output limit exceeded"))},
      {"head -c 100 /dev/zero", 100, std::string(100, '\0')},
      {"printf '{}'; exit 1", 100, fail(Error::invalid("Unsupported or invalid media"))},
      {"kill -9 $$", 100, fail(Error::invalid("Unsupported or invalid media"))},
  };
  for (const auto& c : cases) {
    fake_tool("ffprobe", c.script);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(process("clip.mp4", {}, c.limit)), c.expected) << c.script;
    EXPECT_LT(std::chrono::steady_clock::now() - started, kNotWaitedFor) << c.script;
    EXPECT_EQ(leftovers(), 0) << c.script;
    EXPECT_EQ(runner->staged_bytes(), 0u);
  }
  // The killed tool went with its whole process group.
  std::istringstream in(read_file(pids));
  pid_t shell = 0, sleeper = 0;
  in >> shell >> sleeper;
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(process_gone(shell));
  EXPECT_TRUE(process_gone(sleeper));

  // Each tool has its own time-out; these tools would run for 30 s.
  MediaToolSeams seams;
  seams.ffprobe_timeout = seams.ffmpeg_timeout = 300ms;
  make_tools(seams);
  for (const auto& [tool, name] : {std::pair{Tool::ffprobe, "ffprobe"}, std::pair{Tool::ffmpeg, "ffmpeg"}}) {
    fake_tool(name, "sleep 30 & wait");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(process("clip.mp4", {}, 100, tool)).error(), Error::invalid("Media process timed out")) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, kNotWaitedFor) << name;
    EXPECT_EQ(leftovers(), 0) << name;
  }

  // No tools: refused after staging, the copy removed.
  std::filesystem::remove_all(tools);
  make_tools();
  EXPECT_FALSE(runner->available());
  EXPECT_EQ(run(process("clip.mp4", {})).error(), Error::not_available());
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(MediaToolsTest, RevokingTheGrantWhileTheToolRunsKillsIt) {
  const auto marker = home.path() / "started";
  fake_tool("ffprobe", "touch '" + marker.string() + "'; sleep 30");
  write_file(media / "clip.mp4", "data");
  std::thread revoker([&] {
    while (!std::filesystem::exists(marker)) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(core->revoke_grant(grant_id));
  });
  const auto started = std::chrono::steady_clock::now();
  auto out = run(process("clip.mp4", {}));
  revoker.join();
  EXPECT_EQ(out.error(), Error::access_denied());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "killed, not waited for";
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(MediaToolsTest, CallerThatStopsWaitingEndsTheRun) {
  const auto pids = home.path() / "pids";
  fake_tool("ffprobe", "sleep 30 & echo $$ $! > '" + pids.string() + "'; wait");
  write_file(media / "clip.mp4", "data");
  // Gives up once the tool runs, the way a page that goes away does.
  auto tool_running = [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 6000 && read_file(pids).find('\n') == std::string::npos; ++i) {
      timer.expires_after(5ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  };
  auto give_up = [&]() -> boost::asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto first = co_await (process("clip.mp4", {}) || tool_running());
    EXPECT_EQ(first.index(), 1u);
  };
  boost::asio::io_context io;
  boost::asio::co_spawn(io, give_up(), boost::asio::detached);
  io.run();
  std::istringstream in(read_file(pids));
  pid_t shell = 0, sleeper = 0;
  in >> shell >> sleeper;
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(process_gone(shell));
  EXPECT_TRUE(process_gone(sleeper));
  EXPECT_EQ(leftovers(), 0);
  fake_tool("ffprobe", "printf ok");
  EXPECT_EQ(run(process("clip.mp4", {})).value(), "ok");
}

TEST_F(MediaToolsTest, AccessLostAfterTheToolEndedStillRefuses) {
  // The tool revokes nothing itself; the grant goes while it prints.
  write_file(media / "clip.mp4", "data");
  fake_tool("ffprobe", "printf ok");
  auto task = [&]() -> boost::asio::awaitable<Result<std::string>> {
    auto opened = core->open_media(kDevA, "clip.mp4");
    EXPECT_TRUE(core->revoke_grant(grant_id));
    co_return co_await runner->process(*core, kDevA, hash, opened->grant_id, "clip.mp4", std::move(opened->file), {},
                                       100, Tool::ffprobe);
  };
  EXPECT_EQ(run(task()).error(), Error::access_denied());
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(MediaToolsTest, ThirdConcurrentRunIsRefused) {
  const auto marker = home.path() / "started";
  fake_tool("ffprobe", "echo >> '" + marker.string() + "'; sleep 30");
  write_file(media / "clip.mp4", "data");
  boost::asio::io_context io;
  auto first = boost::asio::co_spawn(io, process("clip.mp4", {}), boost::asio::use_future);
  auto second = boost::asio::co_spawn(io, process("clip.mp4", {}), boost::asio::use_future);
  // Starts once both runs have their tools going, then ends them.
  auto late = [&]() -> boost::asio::awaitable<Result<std::string>> {
        boost::asio::steady_timer timer(io);
        for (int i = 0; i < 6000 && read_file(marker).size() < 2; ++i) {
          timer.expires_after(5ms);
          co_await timer.async_wait(boost::asio::use_awaitable);
        }
        auto refused = co_await process("clip.mp4", {});
        EXPECT_TRUE(core->revoke_grant(grant_id));
        co_return refused;
  };
  auto third = boost::asio::co_spawn(io, late(), boost::asio::use_future);
  io.run();
  auto a = first.get(), b = second.get(), c = third.get();
  EXPECT_EQ(c.error(), Error::busy());
  EXPECT_EQ(a.error(), Error::access_denied());
  EXPECT_EQ(b.error(), Error::access_denied());
  EXPECT_EQ(leftovers(), 0);
}

// Only a whole copy is counted; a source that no budget could ever hold is
// refused by name, for good, not as a busy moment.
TEST_F(MediaToolsTest, StagingBudgetCountsWhatIsCopied) {
  fake_tool("ffprobe", "printf ok");
  // A sparse file counts its full length and costs no disk.
  const std::uint64_t budget = MediaTools::kStagingBudget;
  {
    std::ofstream sparse(data() / "media-temp" / "old", std::ios::binary);
  }
  std::filesystem::resize_file(data() / "media-temp" / "old", budget - 5);
  write_file(media / "five.mp4", "12345");
  write_file(media / "six.mp4", "123456");
  {
    std::ofstream sparse(media / "huge.mp4", std::ios::binary);
  }
  std::filesystem::resize_file(media / "huge.mp4", budget + 1);

  make_tools();
  EXPECT_EQ(runner->staged_bytes(), budget - 5);
  EXPECT_EQ(run(process("six.mp4", {})).value(), "ok");
  EXPECT_EQ(run(process("huge.mp4", {})).value(), "ok");
  EXPECT_EQ(runner->staged_bytes(), budget - 5);

  MediaToolSeams copying;
  copying.copy_only = true;
  make_tools(copying);
  EXPECT_EQ(run(process("six.mp4", {})).error(), Error::busy());
  EXPECT_EQ(run(process("five.mp4", {})).value(), "ok");
  const auto refused = run(process("huge.mp4", {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), MediaTools::kTooLargeToStage);
  EXPECT_EQ(refused.error().status, 400);
  EXPECT_EQ(runner->staged_bytes(), budget - 5);
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(MediaToolsTest, LeftoversOfEarlierRunsGoButLiveRunsStay) {
  auto live = WorkFolder::create(data() / "media-temp");
  ASSERT_TRUE(live);
  write_file(live->path() / "input", "live bytes");
  const auto stale = data() / "media-temp" / ".tmpAbC123";
  write_file(stale / "input", std::string(1000, 's'));

  // A second start beside the live run, the way a second instance starts.
  auto second = Core::open(Config::create(data(), true), CoreSeams{clock});
  ASSERT_TRUE(second);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_EQ(read_file(live->path() / "input"), "live bytes");
  make_tools();
  EXPECT_EQ(runner->staged_bytes(), 10u);
  EXPECT_TRUE(live->remove());
}

}  // namespace
}  // namespace quillmoor::test
