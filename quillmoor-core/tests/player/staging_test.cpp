#include "quillmoor/player/staging.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <regex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "support/clone_mount.h"
#include "support/core_fixture.h"

namespace quillmoor::test {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using player::Staging;

constexpr std::uint64_t kChunk = Staging::kChunk;

// A paired page with a writable active grant "media" and a session folder.
// Sources are copied unless a test stages them in place.
class StagingTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    hash = security::hash(pair(kDevA));
    media = make_folder("media");
    session = make_folder("session");
    grant_id = core->grant_folder(kDevA, media, true).value_or("");
    ASSERT_FALSE(grant_id.empty());
    make_staging(0);
  }
  void make_staging(std::uint64_t existing, bool copy_only = true) {
    player::StagingSeams seams;
    seams.copy_only = [copy_only] { return copy_only; };
    seams.after_chunk = [this](std::uint64_t n) {
      chunks = n;
      if (hook) hook(n);
    };
    auto made = Staging::create(session, existing, pool.get_executor(), seams);
    ASSERT_TRUE(made);
    staging.emplace(std::move(*made));
  }

  // A project with one track holding clips that name these files.
  static Json project_of(const std::vector<Json>& files) {
    Json clips = Json::array();
    for (const auto& f : files) {
      Json clip = {{"id", "c"}, {"startTime", 0}, {"duration", 1}};
      if (!f.is_discarded()) clip["file"] = f;
      clips.push_back(clip);
    }
    return Json{{"timeline", {{"tracks", Json::array({Json{{"clips", clips}}})}}}};
  }
  Status stage(Json& project) {
    io.restart();
    auto done = asio::co_spawn(io, player::stage_project(*core, kDevA, hash, *staging, project), asio::use_future);
    io.run();
    return done.get();
  }
  Status stage_files(const std::vector<Json>& files) {
    Json p = project_of(files);
    return stage(p);
  }
  static std::string message(const Status& s) { return s ? "ok" : std::string(s.error().message); }

  std::vector<std::string> session_files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(session)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The revision of a file as the staging computes it: size and modification time.
  static std::string version_of(const std::filesystem::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return security::hash(std::to_string(st.st_size) + ":" +
                          std::to_string(st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec));
  }

  // A copy's last reference can drop on the pool after its stage call has
  // returned, and it takes its completion channel with it: the context the
  // channel belongs to must outlive the pool, so it is declared first.
  asio::io_context io;
  asio::thread_pool pool{2};
  std::string hash, grant_id;
  std::filesystem::path media, session;
  std::optional<Staging> staging;
  std::atomic<std::uint64_t> chunks{0};
  std::function<void(std::uint64_t)> hook;
};

TEST_F(StagingTest, SourcesAreStagedOnceUnderTheirKey) {
  write_file(media / "Clip.MOV", std::string(3 * kChunk + 7, 'v'));
  Json project = project_of({"Clip.MOV", "", 7, Json(Json::value_t::discarded), "Clip.MOV"});
  project["strandelMediaSources"] = {{"folder", "/somewhere"}};
  ASSERT_TRUE(stage(project));

  const std::string key = security::hash(grant_id + ":Clip.MOV:" + version_of(media / "Clip.MOV"));
  ASSERT_EQ(session_files(), std::vector<std::string>{key + ".mov"});
  EXPECT_TRUE(std::regex_match(key + ".mov", std::regex("[0-9a-f]{64}\\.mov")));
  EXPECT_EQ(read_file(session / (key + ".mov")), read_file(media / "Clip.MOV"));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(session / (key + ".mov")), 0666u & ~mask);

  const auto& clips = project["timeline"]["tracks"][0]["clips"];
  EXPECT_EQ(clips[0]["file"], key + ".mov");
  EXPECT_EQ(clips[4]["file"], key + ".mov");
  EXPECT_EQ(clips[1]["file"], "");
  EXPECT_EQ(clips[2]["file"], 7);
  EXPECT_FALSE(clips[3].contains("file"));
  EXPECT_TRUE(project["strandelMediaSources"].is_null());
  EXPECT_EQ(staging->grants(), std::set<std::string>{grant_id});
  EXPECT_EQ(staging->budget(), Staging::kSessionReserve + 3 * kChunk + 7);

  // A later project naming the same unchanged file copies nothing.
  chunks = 0;
  ASSERT_TRUE(stage_files({"Clip.MOV"}));
  EXPECT_EQ(chunks, 0u);
  EXPECT_EQ(staging->budget(), Staging::kSessionReserve + 3 * kChunk + 7);
}

// Where the session folder's file system links (or clones), a source is
// staged as the opened file itself: a file larger than the whole budget
// stages, counts nothing and copies nothing, and the folder's removal takes
// only the staged name.
TEST_F(StagingTest, SourcesAreStagedInPlaceWithoutACopy) {
  make_staging(0, /*copy_only=*/false);
  const auto source = media / "A001.MP4";
  write_file(source, "camera");
  std::filesystem::resize_file(source, Staging::kBudget + 1);  // sparse
  ASSERT_EQ(message(stage_files({"A001.MP4"})), "ok");
  ASSERT_EQ(staging->staged().size(), 1u);
  const auto staged = session / staging->staged().begin()->second;
  struct stat user{}, in_session{};
  ASSERT_EQ(::stat(source.c_str(), &user), 0);
  ASSERT_EQ(::lstat(staged.c_str(), &in_session), 0);
  EXPECT_TRUE(S_ISREG(in_session.st_mode));  // what the player's opening takes
  EXPECT_EQ(in_session.st_size, user.st_size);
  // The file itself, or where the file system clones, a clone sharing its blocks.
  EXPECT_TRUE(in_session.st_ino == user.st_ino || in_session.st_blocks <= user.st_blocks);
  auto head_of = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string head(6, '\0');
    in.read(head.data(), 6);
    return head;
  };
  EXPECT_EQ(head_of(staged), "camera");
  EXPECT_EQ(chunks, 0u);
  EXPECT_EQ(staging->budget(), Staging::kSessionReserve);

  std::filesystem::remove_all(session);
  EXPECT_EQ(std::filesystem::file_size(source), Staging::kBudget + 1);
  EXPECT_EQ(head_of(source), "camera");
}

// Where the session folder's file system clones, the staged file is a clone:
// nothing is copied or counted, and it keeps what the source held when it
// was staged.
TEST_F(StagingTest, OnAFileSystemThatClonesASourceIsStagedAsAClone) {
  CloneMount mount(home.path());
  if (mount.path().empty()) GTEST_SKIP() << mount.reason();
  media = mount.path() / "media";
  session = mount.path() / "session";
  std::filesystem::create_directories(media);
  std::filesystem::create_directories(session);
  grant_id = core->grant_folder(kDevA, media, true).value_or("");
  make_staging(0, /*copy_only=*/false);
  write_file(media / "take.mp4", "the take");
  ASSERT_EQ(message(stage_files({"take.mp4"})), "ok");
  const auto staged = session / staging->staged().begin()->second;
  struct stat user{}, in_session{};
  ASSERT_EQ(::stat((media / "take.mp4").c_str(), &user), 0);
  ASSERT_EQ(::lstat(staged.c_str(), &in_session), 0);
  EXPECT_TRUE(S_ISREG(in_session.st_mode));
  EXPECT_NE(in_session.st_ino, user.st_ino);
  EXPECT_EQ(chunks, 0u);
  EXPECT_EQ(staging->budget(), Staging::kSessionReserve);
  write_file(media / "take.mp4", "rewritten");
  EXPECT_EQ(read_file(staged), "the take");
  staging.reset();
}

TEST_F(StagingTest, NamesThatDoNotStage) {
  write_file(media / "notes.txt", "x");
  struct Case {
    std::string file;
    std::string want;
  } cases[] = {
      {"missing.mp4", "Access denied"},
      {"notes.txt", "Unsupported media format"},
      {"../x.mp4", "Invalid path component"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(stage_files({c.file})), c.want) << c.file;
  EXPECT_TRUE(session_files().empty());
  EXPECT_EQ(staging->budget(), Staging::kSessionReserve);
}

// Which failures are the source's own, so that the page is told which file
// it was; and a player's message naming a staged file leads back to the
// page's name for it.
TEST_F(StagingTest, TheSourceOfAFailureIsNamedAsThePageNamesIt) {
  write_file(media / "take.mp4", "the take");
  write_file(media / "notes.txt", "x");
  const auto failed_on = [&](const std::vector<Json>& files) {
    Json p = project_of(files);
    std::string failed;
    io.restart();
    auto done = asio::co_spawn(io, player::stage_project(*core, kDevA, hash, *staging, p, &failed), asio::use_future);
    io.run();
    done.get();
    return failed;
  };
  EXPECT_EQ(failed_on({"take.mp4", "notes.txt"}), "notes.txt");
  EXPECT_EQ(failed_on({"../x.mp4"}), "../x.mp4");
  EXPECT_EQ(failed_on({"missing.mp4"}), "") << "access is not the file's fault";
  make_staging(Staging::kBudget - Staging::kSessionReserve);
  EXPECT_EQ(failed_on({"take.mp4"}), "") << "the budget is the session's";

  make_staging(0);
  write_file(media / "day 2" / "other.mp4", "another take");
  ASSERT_EQ(failed_on({"day 2/other.mp4"}), "");
  const std::string staged = staging->staged().begin()->second;
  EXPECT_EQ(staging->page_name_in("decoder " + staged + ": openen: Invalid data found when processing input"),
            "day 2/other.mp4");
  EXPECT_EQ(staging->page_name_in("gpu: lost"), std::nullopt);
}

TEST_F(StagingTest, AtMostSixtyFourSources) {
  std::vector<Json> names;
  for (int i = 0; i < 64; ++i) {
    names.push_back("s" + std::to_string(i) + ".wav");
    write_file(media / names.back().get<std::string>(), "w");
  }
  ASSERT_TRUE(stage_files(names));
  write_file(media / "one-more.wav", "w");
  EXPECT_EQ(message(stage_files({"s1.wav", "one-more.wav"})), "Too many player sources");
  EXPECT_EQ(message(stage_files({"s63.wav", "s0.wav"})), "ok");
  EXPECT_EQ(session_files().size(), 64u);
}

TEST_F(StagingTest, BudgetOfTheWholeTempFolder) {
  make_staging(Staging::kBudget - Staging::kSessionReserve - 5);
  write_file(media / "five.wav", "12345");
  write_file(media / "one.wav", "1");
  ASSERT_TRUE(stage_files({"five.wav"}));
  EXPECT_EQ(staging->budget(), Staging::kBudget);
  EXPECT_EQ(message(stage_files({"one.wav"})), "Player staging quota exceeded");
  EXPECT_EQ(staging->budget(), Staging::kBudget);
  EXPECT_EQ(session_files().size(), 1u);
}

// A copy that fails part-way leaves no file and gives its bytes back, so the
// same source can be staged again.
TEST_F(StagingTest, FailedCopiesLeaveNothingBehind) {
  const auto source = media / "take.mp4";
  const std::string bytes(5 * kChunk, 't');
  write_file(source, bytes);
  struct stat original{};
  ASSERT_EQ(::stat(source.c_str(), &original), 0);
  // Puts back the same bytes and time: the source key does not change.
  auto restore = [&] {
    write_file(source, bytes);
    const struct timespec times[2] = {original.st_atim, original.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  };

  struct Case {
    std::string what;
    std::uint64_t at_chunk;
    std::function<void()> act;
    std::string want;
  } cases[] = {
      {"truncated", 1, [&] { std::filesystem::resize_file(source, kChunk); }, "Source changed"},
      {"time ran out", 2, [&] { clock->advance(Staging::kTimeout + std::chrono::seconds(1)); },
       "Media preparation timed out"},
      {"grant revoked", 3, [&] { ASSERT_TRUE(core->revoke_grant(grant_id)); }, "Access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hook = [&](std::uint64_t n) {
      if (n == c.at_chunk) c.act();
    };
    EXPECT_EQ(message(stage_files({"take.mp4"})), c.want);
    EXPECT_EQ(chunks, c.at_chunk);  // not one chunk more
    EXPECT_TRUE(session_files().empty());
    EXPECT_EQ(staging->budget(), Staging::kSessionReserve);
    EXPECT_TRUE(staging->staged().empty());
    hook = nullptr;
    restore();
  }
  // After a revocation the folder comes back under a new grant.
  grant_id = core->grant_folder(kDevA, media, true).value_or("");
  ASSERT_EQ(message(stage_files({"take.mp4"})), "ok");
  EXPECT_EQ(read_file(session / staging->staged().begin()->second), bytes);
  EXPECT_EQ(staging->budget(), Staging::kSessionReserve + bytes.size());
}

TEST_F(StagingTest, SessionThatStopsWaitingStopsTheCopy) {
  write_file(media / "take.mp4", std::string(5 * kChunk, 't'));
  asio::cancellation_signal stop;
  std::promise<void> unwound;
  // After chunk 2 the session goes away; the copy must not go on once it has.
  hook = [&](std::uint64_t n) {
    if (n != 2) return;
    asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
    unwound.get_future().wait();
  };
  Json project = project_of({"take.mp4"});
  asio::co_spawn(io, player::stage_project(*core, kDevA, hash, *staging, project),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr, Status) { unwound.set_value(); }));
  io.run();
  pool.join();  // the copying thread has finished
  EXPECT_EQ(chunks, 2u);
  EXPECT_TRUE(session_files().empty());
  EXPECT_TRUE(staging->staged().empty());
}

}  // namespace
}  // namespace quillmoor::test
