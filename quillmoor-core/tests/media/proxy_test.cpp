#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include "quillmoor/core/security.h"
#include "quillmoor/media/proxy.h"
#include "support/media_tools_fixture.h"
#include "support/test_support.h"

#include "quillmoor/core/config.h"

namespace quillmoor::test {
namespace {

namespace fsys = std::filesystem;
using json = nlohmann::json;

// The core's proxy cache with a fake ffmpeg that builds a "proxy" of each
// source. A source's content is its tag; the fake logs "begin <tag> <proxies
// on disk>" and "end <tag>", waits while the test holds "holds/<tag>", and
// writes "sizes/<tag>" zero bytes (or a short text when no size is set).
class ProxyTest : public CoreToolsTest {
 protected:
  void SetUp() override {
    CoreToolsTest::SetUp();
    for (const char* d : {"holds", "sizes"}) fsys::create_directories(home.path() / d);
    const std::string h = home.path().string();
    // Shell built-ins only, apart from what a held or sized build needs: 128 builds must stay quick.
    fake_tool("ffmpeg", "case \"$*\" in *-encoders*) exit 0;; esac\n"
                        "read -r tag < input\n"
                        "set -- '" + data().string() + "'/proxy-cache/.tmp*/*.mp4\n"
                        "if [ -e \"$1\" ]; then on_disk=$#; else on_disk=0; fi\n"
                        "echo \"begin $tag $on_disk\" >> '" + h + "/builds'\n"
                        "while [ -e '" + h + "/holds/'\"$tag\" ]; do sleep 0.01; done\n"
                        "echo \"end $tag\" >> '" + h + "/builds'\n"
                        "if [ -e '" + h + "/sizes/'\"$tag\" ]; then read -r n < '" + h +
                        "/sizes/'\"$tag\"; head -c \"$n\" /dev/zero; else printf 'proxy of %s' \"$tag\"; fi");
    fake_tool("ffprobe", "echo begun >> '" + h + "/probes'\n"
                         "while [ -e '" + h + "/holds/probe' ]; do sleep 0.01; done\necho '{}'");
    work.emplace(io.get_executor());
    for (auto& t : threads) t = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    // Every build task ends once nothing is held; the threads return then.
    for (const auto& e : fsys::directory_iterator(home.path() / "holds")) fsys::remove(e.path());
    work.reset();
    for (auto& t : threads) t.join();
  }

  void reopen(ProxySeams seams = {}) {
    core.reset();
    Config config = Config::create(data(), /*dev=*/true);
    config.ffmpeg_dir = ffmpeg_dir;
    CoreSeams core_seams{clock};
    core_seams.proxies = std::move(seams);
    auto opened = Core::open(std::move(config), std::move(core_seams));
    ASSERT_TRUE(opened);
    core.emplace(std::move(*opened));
  }

  // A source whose content is its tag: "<tag>.mov".
  std::string source(const std::string& tag) {
    write_file(media / (tag + ".mov"), tag);
    return tag + ".mov";
  }
  void hold(const std::string& tag) { write_file(home.path() / "holds" / tag, ""); }
  void release(const std::string& tag) { fsys::remove(home.path() / "holds" / tag); }
  void size(const std::string& tag, std::uint64_t bytes) {
    write_file(home.path() / "sizes" / tag, std::to_string(bytes));
  }
  std::string builds() const { return read_file(home.path() / "builds"); }

  Result<json> start(const std::string& name, const std::string& origin = kDevA, std::string token_hash = {}) {
    if (token_hash.empty()) token_hash = hash;
    auto task = core->proxies().start(*core, origin, token_hash, name);
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
  }
  json job(const std::string& name, const std::string& origin = kDevA) const {
    json files = core->proxies().status(*core, origin)["files"];
    return files.contains(name) ? files[name] : json();
  }
  // Waits for the event itself, however long a busy machine makes it: a
  // build's own time-out ends one that hangs, the suite's a test that does.
  template <class F>
  static bool eventually(F done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
  }
  bool settled(const std::string& name, const std::string& origin = kDevA) const {
    return eventually([&] {
      const json j = job(name, origin);
      return j.is_object() && (j["state"] == "ready" || j["state"] == "error");
    });
  }
  bool begun(const std::string& tag) const {
    return eventually([&] { return builds().find("begin " + tag + " ") != std::string::npos; });
  }
  // A ready proxy of `tag`, built now.
  std::string ready(const std::string& tag) {
    const std::string name = source(tag);
    EXPECT_TRUE(start(name));
    EXPECT_TRUE(settled(name));
    EXPECT_EQ(job(name)["state"], "ready") << job(name);
    const std::string url = job(name)["url"].is_string() ? job(name)["url"].get<std::string>() : "";
    return url.empty() ? url : url.substr(std::string("/video/").size());
  }
  static timespec mtime_of(const fsys::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mtim;
  }
  static void set_mtime(const fsys::path& p, timespec t) {
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  static void touch(const fsys::path& p) {
    timespec t = mtime_of(p);
    t.tv_sec += 10;
    set_mtime(p, t);
  }

  // An ffprobe run through the core's runner, which the fake holds while "holds/probe" exists.
  boost::asio::awaitable<Result<std::string>> probe(std::string name) {
    auto opened = core->open_media(kDevA, name);
    if (!opened) co_return fail(opened.error());
    std::vector<std::string> operation{"-show_format"};
    auto run = core->media_tools().process(*core, kDevA, hash, opened->grant_id, name, std::move(opened->file),
                                           std::move(operation), 1 << 20, Tool::ffprobe);
    co_return co_await std::move(run);
  }

  // One thread, as in order: the build tasks the starts spawn ask for the
  // build slot in the order they were started. With two, a later task could
  // reach the slot first and the order the tests expect would be a race.
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::array<std::thread, 1> threads;
};

TEST_F(ProxyTest, BuildsOneAtATimeAndAnswersAnExistingJob) {
  for (const char* tag : {"a", "b", "c"}) source(tag);
  hold("a");
  auto first = start("a.mov");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->dump(),
            R"({"needsProxy":true,"ok":true,"proxy":{"error":null,"progress":0.0,"state":"pending","url":null}})");
  ASSERT_TRUE(start("b.mov"));
  ASSERT_TRUE(start("c.mov"));
  ASSERT_TRUE(begun("a"));
  EXPECT_EQ(job("a.mov")["state"], "building");
  EXPECT_EQ(core->proxies().status(*core, kDevA)["summary"],
            (json{{"building", 1}, {"error", 0}, {"pending", 2}, {"ready", 0}}));
  // Asked again while it builds: the same job, no second build.
  EXPECT_EQ((*start("a.mov"))["proxy"]["state"], "building");
  release("a");
  for (const char* name : {"a.mov", "b.mov", "c.mov"}) ASSERT_TRUE(settled(name));
  // Strictly in turn, each begun only once the one before was on disk.
  EXPECT_EQ(builds(), "begin a 0\nend a\nbegin b 1\nend b\nbegin c 2\nend c\n");
  const json a = job("a.mov");
  EXPECT_EQ(a["progress"], 1.0);
  EXPECT_EQ(a["error"], nullptr);
  EXPECT_EQ((*start("a.mov"))["proxy"], a);
  EXPECT_EQ(core->proxies().info(kDevA), (json{{"bytes", 3 * std::string("proxy of a").size()}, {"count", 3}}));
  EXPECT_EQ(start("__quillmoor_proxy__/x").error(), Error::invalid("A proxy cannot be a proxy source"));
}

TEST_F(ProxyTest, OpensOnlyItsOwnFreshProxy) {
  const std::string name = ready("a");
  ASSERT_EQ(name.size(), std::string("__quillmoor_proxy__/").size() + 64 + 4);
  auto opened = core->open_media(kDevA, name);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->grant_id, grant_id);
  EXPECT_TRUE(opened->asset);
  char buffer[64] = {};
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(::read(opened->file.fd(), buffer, sizeof buffer))),
            "proxy of a");

  pair(kDevB);
  ASSERT_TRUE(core->grant_folder(kDevB, media, false));
  const std::string id = name.substr(20, 64);
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string origin, name;
  } refused[] = {
      {kDevB, name},
      {kDevA, "__quillmoor_proxy__/" + upper + ".mp4"},
      {kDevA, "__quillmoor_proxy__/" + id.substr(1) + ".mp4"},
      {kDevA, "__quillmoor_proxy__/" + id + "0.mp4"},
      {kDevA, "__quillmoor_proxy__/" + id},
      {kDevA, "__quillmoor_proxy__/" + id + ".mp4x"},
  };
  for (const auto& r : refused) EXPECT_EQ(core->open_media(r.origin, r.name).error(), Error::access_denied()) << r.name;

  // A touched source: the proxy leaves the status and no longer opens, yet
  // its bytes still count; a new request makes a new job.
  touch(media / "a.mov");
  EXPECT_EQ(core->open_media(kDevA, name).error(), Error::access_denied());
  EXPECT_EQ(core->proxies().status(*core, kDevA)["files"], json::object());
  EXPECT_EQ(core->proxies().info(kDevA)["count"], 1);
  ASSERT_TRUE(start("a.mov"));
  ASSERT_TRUE(settled("a.mov"));
  EXPECT_NE(job("a.mov")["url"], "/video/" + name);
  EXPECT_EQ(core->proxies().info(kDevA)["count"], 2);
}

TEST_F(ProxyTest, AccessChangesEndJobs) {
  const std::string b_token = security::hash(pair(kDevB));
  ASSERT_TRUE(core->grant_folder(kDevB, media, false));
  for (const char* tag : {"a", "b", "c", "d"}) source(tag);
  const timespec a_time = mtime_of(media / "a.mov");
  const timespec c_time = mtime_of(media / "c.mov");
  hold("a");
  ASSERT_TRUE(start("a.mov"));
  ASSERT_TRUE(begun("a"));
  ASSERT_TRUE(start("d.mov", kDevB, b_token));

  // The other origin's token changes while its job waits: it ends at once.
  ASSERT_FALSE(pair(kDevB).empty()) << "paired again elsewhere";
  core->bump();
  ASSERT_TRUE(settled("d.mov", kDevB));
  EXPECT_EQ(job("d.mov", kDevB)["error"], "Source access revoked");
  EXPECT_EQ(job("a.mov")["state"], "building");

  // "a" is touched while it builds, "c" while it waits. Nothing bumps the
  // change counter from here on, so the two wait in the order they asked.
  ASSERT_TRUE(start("c.mov"));
  ASSERT_TRUE(start("b.mov"));
  touch(media / "a.mov");
  touch(media / "c.mov");
  release("a");
  // "b" queued after "c", so once "b" builds, both earlier jobs are decided.
  ASSERT_TRUE(begun("b"));
  set_mtime(media / "a.mov", a_time);
  set_mtime(media / "c.mov", c_time);
  ASSERT_TRUE(settled("b.mov"));
  EXPECT_EQ(job("a.mov")["error"], "Access denied");
  EXPECT_EQ(job("c.mov")["error"], "Source access changed");
  EXPECT_EQ(job("b.mov")["state"], "ready");
  EXPECT_EQ(builds().find("begin c"), std::string::npos);
  // A failed job is replaced by a new one when asked again.
  EXPECT_EQ((*start("c.mov"))["proxy"]["state"], "pending");
  ASSERT_TRUE(settled("c.mov"));
  EXPECT_EQ(job("c.mov")["state"], "ready");
}

TEST_F(ProxyTest, FailedRunsEndTheirJobs) {
  const struct {
    std::string tag;
    std::uint64_t bytes;
    std::string error;
  } cases[] = {{"empty", 0, "No video stream"}, {"huge", 268'435'457, "Media output limit exceeded"}};
  for (const auto& c : cases) {
    source(c.tag);
    size(c.tag, c.bytes);
    ASSERT_TRUE(start(c.tag + ".mov"));
    ASSERT_TRUE(settled(c.tag + ".mov"));
    EXPECT_EQ(job(c.tag + ".mov")["error"], c.error) << c.tag;
    EXPECT_EQ(job(c.tag + ".mov")["url"], nullptr);
  }
  EXPECT_EQ(core->proxies().info(kDevA)["count"], 0);
  // What the failed builds wrote is removed once their build task lets go of
  // it, which is just after the job shows its error.
  EXPECT_TRUE(eventually([&] { return fsys::is_empty(core->proxies().folder()); }));
}

TEST_F(ProxyTest, ABuildFindingBothRunnerPermitsTakenIsBusy) {
  hold("probe");
  auto first = boost::asio::co_spawn(io, probe(source("p")), boost::asio::use_future);
  auto second = boost::asio::co_spawn(io, probe("p.mov"), boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return read_file(home.path() / "probes") == "begun\nbegun\n"; }));
  ASSERT_TRUE(start(source("g")));
  ASSERT_TRUE(settled("g.mov"));
  EXPECT_EQ(job("g.mov")["error"], "Too many requests");
  release("probe");
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  // The slot was given back: the next job builds.
  ready("h");
}

TEST_F(ProxyTest, AJobWaitingPastTheQueueClockTimesOut) {
  reopen(ProxySeams{std::chrono::milliseconds(200), {}});
  hold("a");
  ASSERT_TRUE(start(source("a")));
  ASSERT_TRUE(begun("a"));
  ASSERT_TRUE(start(source("t")));
  ASSERT_TRUE(settled("t.mov"));
  EXPECT_EQ(job("t.mov")["error"], "Proxy queue timed out");
  release("a");
  ASSERT_TRUE(settled("a.mov"));
  EXPECT_EQ(job("a.mov")["state"], "ready");
}

TEST_F(ProxyTest, AtMostThirtyTwoJobsWaitOrBuild) {
  // Every build is held: whichever job takes the build slot first keeps it.
  // (Holding only the first one let a later job that won the slot finish,
  // and so make room for a 33rd.)
  for (int i = 0; i < 32; ++i) hold("j" + std::to_string(i));
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(start(source("j" + std::to_string(i)))) << i;
  const auto refused = start(source("j32"));
  ASSERT_FALSE(refused) << refused->dump() << "\n"
                        << core->proxies().status(*core, kDevA).dump() << "\n"
                        << builds();
  EXPECT_EQ(refused.error(), Error::busy());
  // Asking again for a job that waits or builds is no new job.
  const auto again = start("j5.mov");
  ASSERT_TRUE(again);
  EXPECT_NE((*again)["proxy"]["state"], "error") << again->dump();
  for (int i = 0; i < 32; ++i) release("j" + std::to_string(i));
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(settled("j" + std::to_string(i) + ".mov")) << i;
  // Room again: the refused one can start now.
  EXPECT_TRUE(start("j32.mov"));
  EXPECT_TRUE(settled("j32.mov"));
}

TEST_F(ProxyTest, StartsAtOnceFromManyThreadsAdmitThirtyTwo) {
  constexpr int kStarts = 64;
  std::vector<std::string> names;
  for (int i = 0; i < kStarts; ++i) {
    hold("c" + std::to_string(i));
    names.push_back(source("c" + std::to_string(i)));
  }
  std::vector<std::optional<Result<json>>> results(kStarts);
  {
    std::latch go(kStarts);
    std::vector<std::jthread> starters;
    for (int i = 0; i < kStarts; ++i)
      starters.emplace_back([&, i] {
        go.arrive_and_wait();
        results[i] = start(names[i]);
      });
  }
  std::vector<std::string> accepted;
  for (int i = 0; i < kStarts; ++i) {
    const auto& r = *results[i];
    if (r) {
      accepted.push_back(names[i]);
    } else {
      EXPECT_EQ(r.error(), Error::busy()) << names[i];
    }
  }
  EXPECT_EQ(accepted.size(), 32u);
  const json status = core->proxies().status(*core, kDevA);
  EXPECT_EQ(status["active"].get<int>() + status["queued"].get<int>(), 32) << status.dump();
  for (int i = 0; i < kStarts; ++i) release("c" + std::to_string(i));
  for (const auto& name : accepted) ASSERT_TRUE(settled(name)) << name;
}

TEST_F(ProxyTest, AFullTableDropsAFailedJobButNeverAHeldProxy) {
  // 127 ready proxies, all being read, and one failed job.
  size("f", 0);
  std::vector<std::string> names;
  for (int i = 0; i < 128; ++i) names.push_back(source(i == 100 ? "f" : "r" + std::to_string(i)));
  for (std::size_t from = 0; from < names.size(); from += 32) {
    const std::size_t to = std::min(names.size(), from + 32);
    for (std::size_t i = from; i < to; ++i) ASSERT_TRUE(start(names[i])) << names[i];
    for (std::size_t i = from; i < to; ++i) ASSERT_TRUE(settled(names[i])) << names[i];
  }
  std::vector<OpenedMedia> reading;
  auto read_all = [&] {
    const json files = core->proxies().status(*core, kDevA)["files"];
    for (const auto& [name, j] : files.items())
      if (j["state"] == "ready") {
        auto opened = core->open_media(kDevA, j["url"].get<std::string>().substr(7));
        ASSERT_TRUE(opened) << name;
        reading.push_back(std::move(*opened));
      }
  };
  read_all();
  ASSERT_EQ(reading.size(), 127u);
  ASSERT_EQ(job("f.mov")["state"], "error");

  ASSERT_TRUE(start(source("new")));
  EXPECT_TRUE(job("f.mov").is_null());
  ASSERT_TRUE(settled("new.mov"));
  reading.clear();
  read_all();
  ASSERT_EQ(reading.size(), 128u);
  EXPECT_EQ(start(source("more")).error(), Error::busy());
  // Once nobody reads them, the oldest finished proxy makes room.
  reading.clear();
  ASSERT_TRUE(start("more.mov"));
  ASSERT_TRUE(settled("more.mov"));
  EXPECT_EQ(core->proxies().info(kDevA)["count"], 128);
}

TEST_F(ProxyTest, TheBudgetDropsUnreadProxiesAndCountsWhatEarlierRunsLeft) {
  constexpr std::uint64_t kSize = 1000;
  auto leave = [&](std::uint64_t bytes) {
    fsys::create_directories(data() / "proxy-cache");
    const int fd = ::open((data() / "proxy-cache" / "left.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);  // sparse: counted by length
    ::close(fd);
  };
  for (const char* tag : {"p1", "p2", "p3", "p4"}) size(tag, kSize);

  // Exactly the budget fits; beyond it the least recently used unread proxy goes.
  leave(Proxies::kBudget - 2 * kSize);
  reopen();
  EXPECT_EQ(core->proxies().found_bytes(), Proxies::kBudget - 2 * kSize);
  ready("p1");
  clock->advance(std::chrono::seconds(1));
  std::vector<OpenedMedia> reading;
  for (const char* tag : {"p2", "p3"}) {
    auto opened = core->open_media(kDevA, ready(tag));
    ASSERT_TRUE(opened) << tag;
    reading.push_back(std::move(*opened));
  }
  EXPECT_TRUE(job("p1.mov").is_null());
  EXPECT_EQ(core->proxies().info(kDevA), (json{{"bytes", 2 * kSize}, {"count", 2}}));
  // Only proxies being read are left: nothing is written.
  ASSERT_TRUE(start(source("p4")));
  ASSERT_TRUE(settled("p4.mov"));
  EXPECT_EQ(job("p4.mov")["error"], "Too many requests");

  // One byte more than the room a proxy needs.
  reading.clear();
  leave(Proxies::kBudget - kSize + 1);
  reopen();
  ASSERT_TRUE(start("p1.mov"));
  ASSERT_TRUE(settled("p1.mov"));
  EXPECT_EQ(job("p1.mov")["error"], "Too many requests");
}

TEST_F(ProxyTest, ClearRemovesWhatNobodyReads) {
  const std::string b_token = security::hash(pair(kDevB));
  ASSERT_TRUE(core->grant_folder(kDevB, media, false));
  ready("a");
  ready("b");
  auto opened = core->open_media(kDevA, ready("c"));
  ASSERT_TRUE(opened);
  std::optional<OpenedMedia> held(std::move(*opened));
  ASSERT_TRUE(start("a.mov", kDevB, b_token));
  ASSERT_TRUE(settled("a.mov", kDevB));
  auto cleared = core->proxies().clear(kDevA);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, (json{{"deleted", 2}, {"ok", true}}));
  EXPECT_EQ(core->proxies().info(kDevA)["count"], 1);
  EXPECT_EQ(core->proxies().info(kDevB)["count"], 1);
  int files = 0;
  for (const auto& e : fsys::directory_iterator(core->proxies().folder())) files += e.path().extension() == ".mp4";
  EXPECT_EQ(files, 2);
  // Let go of it and it is removable; its file goes with it.
  held.reset();
  EXPECT_EQ((*core->proxies().clear(kDevA))["deleted"], 1);
  EXPECT_EQ(core->proxies().info(kDevA)["count"], 0);
}

TEST_F(ProxyTest, EachRunHasItsOwnFolder) {
  const std::string old_name = ready("a");
  const fsys::path old_folder = core->proxies().folder();
  // A crashed run's folder, with nobody holding its lock, and a plain leftover.
  const fsys::path stale = data() / "proxy-cache" / ".tmpAbC123";
  fsys::create_directories(stale);
  write_file(stale / "big.mp4", std::string(10 * 1024 * 1024, 'x'));
  write_file(data() / "proxy-cache" / "left.bin", std::string(1000, 'y'));

  // A second instance on the same folder keeps the first one's folder and counts it.
  {
    auto second = Proxies::create(data());
    ASSERT_TRUE(second);
    EXPECT_FALSE(fsys::exists(stale));
    EXPECT_EQ(second->found_bytes(), 1000 + std::string("proxy of a").size());
    EXPECT_TRUE(core->open_media(kDevA, old_name));
  }
  EXPECT_TRUE(fsys::exists(old_folder));

  // After a restart the old proxy is gone, and so is its folder.
  reopen();
  EXPECT_FALSE(fsys::exists(old_folder));
  EXPECT_EQ(core->proxies().found_bytes(), 1000u);
  EXPECT_EQ(core->open_media(kDevA, old_name).error(), Error::access_denied());
}

TEST(ProxyVersion, HashesSizeAndModificationTimeInNanoseconds) {
  TempDir dir;
  const auto path = dir.path() / "clip.mp4";
  write_file(path, std::string(1'048'576, 'x'));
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
    ASSERT_EQ(::lseek(file.fd(), 10, SEEK_SET), 10);
    EXPECT_EQ(proxy::version(file), c.expected) << c.mtime.tv_sec;
    EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), 10);
  }
  confined::File closed;
  EXPECT_EQ(proxy::version(closed).error(), Error::access_denied());
}

}  // namespace
}  // namespace quillmoor::test
