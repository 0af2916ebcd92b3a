/*
 * Runs pictures through Processor, which stages a source in a job folder under "pictures-temp",
 * has the converter develop it first if the caller marks it RAW, and hands the result to a helper
 * program. The base fixture puts shell scripts in the place of both programs and reads what they
 * logged; the derived one links in the built helper and the real converter and probes the pictures
 * that come back. A test first puts its programs and pictures in place, then drives the coroutine
 * to its end, mostly through run_picture. Many tests end by counting the job folders left behind.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "quillmoor/core/config.h"
#include "quillmoor/fs/work_folder.h"
#include "quillmoor/pictures/process.h"
#include "support/core_fixture.h"
#include "support/dng_writer.h"
#include "support/run_command.h"

namespace quillmoor::test {
namespace {

namespace asio = boost::asio;
using picture_process::Access;

const std::filesystem::path kBuiltHelper = std::filesystem::path(QUILLMOOR_BINARY_DIR) / "app/tarnwick-quillmoor-pictures";

// A paired origin with a folder grant "photos", and a tools folder whose
// "helper" and "raw" are small scripts or the real programs.
class PicturesProcessTest : public CoreTest {
 protected:
  void SetUp() override {
    // Writing to a pipe whose reader has exited raises SIGPIPE, which by default ends the whole
    // process. Ignored, it leaves the write to fail with an error, which matters for helpers that
    // exit without reading their input.
    std::signal(SIGPIPE, SIG_IGN);
    tools = make_folder("tools");
    photos = make_folder("photos");
    reopen();
  }
  // Builds core and processor afresh on the same data folder, with the old core destroyed before
  // the new one opens. Pairing and granting are done again, so hash and grant_id change here and
  // must be read after the call. The seams let a test shorten the processor's limits.
  void reopen(picture_process::Seams seams = {}) {
    core.reset();
    Config config = Config::create(data(), /*dev=*/true);
    config.pictures_helper = tools / "helper";
    config.raw_binary = tools / "raw";
    auto opened = Core::open(std::move(config), CoreSeams{clock});
    ASSERT_TRUE(opened);
    core.emplace(std::move(*opened));
    hash = security::hash(pair(kDevA));
    grant_id = core->grant_folder(kDevA, photos, false).value_or("");
    ASSERT_FALSE(grant_id.empty());
    auto made = Processor::create(data(), seams);
    ASSERT_TRUE(made);
    processor.emplace(std::move(*made));
  }
  void script(const std::string& name, const std::string& body) {
    // Removed first, so that a symlink standing under this name is replaced and not written
    // through to the program it points to.
    std::filesystem::remove(tools / name);
    write_file(tools / name, "#!/bin/sh\n" + body + "\n");
    ::chmod((tools / name).c_str(), 0755);
  }
  void real_helper() { std::filesystem::create_symlink(kBuiltHelper, tools / "helper"); }
  void real_converter() { std::filesystem::create_symlink("/usr/bin/dcraw_emu", tools / "raw"); }
  std::string log() const { return read_file(home.path() / "log"); }
  std::string log_path() const { return (home.path() / "log").string(); }

  Access access() const { return Access{kDevA, hash, {grant_id}}; }
  // Takes its arguments by value because an asio awaitable does not start until it is spawned and
  // run. By then the temporaries of the call, such as the string made from "a.jpg", are gone, and
  // references to them would dangle.
  asio::awaitable<Result<std::string>> picture(std::string name, nlohmann::json request, bool raw = false) {
    auto grant = core->active_grant(kDevA);
    if (!grant) co_return fail(Error::access_denied());
    auto file = grant->open_read(name);
    if (!file) co_return fail(file.error());
    // The processor gets the opened file rather than its name, and the access it has to hold while
    // it works: origin, token hash and grant ids.
    co_return co_await processor->run(*core, std::move(request), std::move(*file), raw, access());
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    // Each call has its own loop. It returns from run() when the task has no work left, so get()
    // then has its value ready, or rethrows what the task threw.
    asio::io_context io;
    auto done = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return done.get();
  }
  Result<std::string> run_picture(const std::string& name, nlohmann::json request, bool raw = false) {
    return run(picture(name, std::move(request), raw));
  }
  // Job folders (and their lock files) left under "pictures-temp".
  int leftovers() const {
    int n = 0;
    // Counts direct children by their .tmp prefix, so a folder such as "kept", which a test puts
    // there itself, is not counted.
    for (const auto& e : std::filesystem::directory_iterator(data() / "pictures-temp"))
      if (e.path().filename().string().starts_with(".tmp")) ++n;
    return n;
  }
  void make_picture(const std::string& name, const std::string& bytes = "picture bytes") {
    write_file(photos / name, bytes);
  }
  void sparse(const std::filesystem::path& path, std::uint64_t size) {
    std::filesystem::create_directories(path.parent_path());
    // Creates an empty file and then extends it without writing data, so on a file system with
    // sparse files a picture of many megabytes costs almost no disk space.
    std::ofstream(path).close();
    std::filesystem::resize_file(path, size);
  }
  void wait_for_file(const std::filesystem::path& path) {
    while (!std::filesystem::exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  static bool process_gone(const std::string& pid_text) {
    // The number ends at the newline that echo wrote. Text without a number gives 0, which counts
    // as not gone, because kill(0, ...) would address the test's own process group. Signal 0
    // delivers nothing and just checks that the process exists; an ended child that has not been
    // waited for still does, so true also means it was reaped.
    const pid_t pid = std::atoi(pid_text.c_str());
    return pid > 0 && ::kill(pid, 0) != 0;
  }

  std::filesystem::path tools, photos;
  std::string hash, grant_id;
  std::optional<Processor> processor;
};

TEST_F(PicturesProcessTest, HelperSeesTheProtocolAndTheConverterSeesOnlyItsArguments) {
  ::setenv("NODE_OPTIONS", "--require=evil.js", 1);
  ::setenv("NODE_PATH", "/tmp/evil", 1);
  // Standard input goes to a file named after the shell's process id, so the two runs below do not
  // overwrite each other. The shared log then gets the environment, the argument count, the job
  // folder's listing with hidden files, and the staged input.
  script("helper", "cat > \"" + log_path() + ".stdin.$$\"\n"
                   "{ echo \"secret=$QUILLMOOR_HELPER_SECRET\"; echo \"node=${NODE_OPTIONS-unset}/${NODE_PATH-unset}\";"
                   " echo \"args=$#\"; ls -A; cat input; echo; } >> \"" + log_path() + "\"\n"
                   "printf answer");
  script("raw", "{ echo \"raw args=$*\"; echo \"raw secret=${QUILLMOOR_HELPER_SECRET-unset}\"; ls -A; } >> \"" +
                    log_path() + "\"\nprintf developed");
  make_picture("a.jpg", "jpeg bytes");
  make_picture("b.dng", "raw bytes");

  // The request carries a secret of its own, which the run's secret must replace; the check of
  // standard input further down would find the caller's text otherwise.
  auto plain = run_picture("a.jpg", {{"kind", "thumb"}, {"size", 512}, {"secret", "from the caller"}});
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(*plain, "answer");
  auto raw = run_picture("b.dng", {{"kind", "thumb"}, {"size", 512}}, /*raw=*/true);
  ASSERT_TRUE(raw) << raw.error().message;
  ::unsetenv("NODE_OPTIONS");
  ::unsetenv("NODE_PATH");

  const std::string text = log();
  std::smatch m;
  // The listing holds "input" and nothing else, so a plain picture's job folder has no other file
  // in it, not even a hidden one. The variables set above must read "unset" in the helper.
  const std::regex first("secret=([0-9a-f]{64})\nnode=unset/unset\nargs=0\ninput\njpeg bytes\n");
  ASSERT_TRUE(std::regex_search(text, m, first)) << text;
  // Copied out because the next search reuses m.
  const std::string secret1 = m[1];
  // At this point the folder holds "raw-input" alone: "input" appears after the converter has
  // answered, and the helper's pattern below shows the converter's text in it.
  EXPECT_NE(text.find("raw args=-h -w -T -Z - raw-input\nraw secret=unset\nraw-input\n"), std::string::npos) << text;
  const std::regex second("secret=([0-9a-f]{64})\nnode=unset/unset\nargs=0\ninput\nraw-input\ndeveloped\n");
  ASSERT_TRUE(std::regex_search(text, m, second)) << text;
  EXPECT_NE(secret1, m[1]) << "a fresh secret every run";

  // Standard input: the request, compact, in name order, with the run's secret.
  std::vector<std::string> inputs;
  for (const auto& e : std::filesystem::directory_iterator(home.path()))
    if (e.path().filename().string().starts_with("log.stdin.")) inputs.push_back(read_file(e.path()));
  ASSERT_EQ(inputs.size(), 2u);
  std::sort(inputs.begin(), inputs.end());
  // The folder is listed in no fixed order and the texts differ first in their random secrets, so
  // the first run's request may sort into either place.
  EXPECT_TRUE(inputs[0] == R"({"kind":"thumb","secret":")" + secret1 + R"(","size":512})" ||
              inputs[1] == R"({"kind":"thumb","secret":")" + secret1 + R"(","size":512})")
      << inputs[0] << "\n" << inputs[1];
  EXPECT_EQ(leftovers(), 0);

  // Only thumbnails are developed at half size; only exports into a format
  // that keeps 16 bits are developed at 16 bits.
  struct Development {
    const char* format;
    const char* args;
  };
  for (const auto& d : {Development{"jpeg", "raw args=-w -T -Z - raw-input\n"},
                        Development{"png", "raw args=-6 -w -T -Z - raw-input\n"},
                        Development{"tiff", "raw args=-6 -w -T -Z - raw-input\n"}}) {
    // Without this the arguments of an earlier format would still be in the log and could satisfy
    // the search.
    std::filesystem::remove(log_path());
    auto exported = run_picture("b.dng", {{"kind", "export"}, {"format", d.format}, {"longestEdge", 0}}, /*raw=*/true);
    ASSERT_TRUE(exported) << exported.error().message;
    EXPECT_NE(log().find(d.args), std::string::npos) << d.format << ": " << log();
  }

  // A 16-bit development past the converter's output limit is made again at 8 bits.
  script("raw", "echo \"raw args=$*\" >> \"" + log_path() + "\"\n"
                "case \"$1\" in -6) head -c 134217729 /dev/zero ;; *) printf developed ;; esac");
  std::filesystem::remove(log_path());
  // For -6 the script writes 134217729 bytes, one more than 128 * 1024 * 1024, which puts it past
  // the limit. The second call, without -6, answers with a short text.
  auto large = run_picture("b.dng", {{"kind", "export"}, {"format", "png"}, {"longestEdge", 0}}, /*raw=*/true);
  ASSERT_TRUE(large) << large.error().message;
  // The two lines stand back to back although the helper logs to the same file, so the helper did
  // not run between the two developments.
  EXPECT_NE(log().find("raw args=-6 -w -T -Z - raw-input\nraw args=-w -T -Z - raw-input\n"), std::string::npos) << log();
  EXPECT_NE(log().rfind("developed\n"), std::string::npos) << log();
}

TEST_F(PicturesProcessTest, OutcomesOfTheHelperRun) {
  make_picture("a.jpg");
  const std::string pid_file = (home.path() / "pid").string();
  struct Case {
    const char* what;
    std::string body;
    nlohmann::json request;
    std::optional<std::string> error;  // none: success
  };
  // One MiB is more than a pipe holds by default on Linux (64 KiB), so the request cannot be
  // written in full to a helper that does not read it. The run has to report the helper's failure
  // instead of hanging or stopping at the broken write.
  const std::string big_stack(1 << 20, 'x');
  // The metadata limit includes its last byte: 1048576 bytes pass and 1048577 fail. The helper
  // that goes over would sleep another 30 seconds, so finding it gone shows that it was killed. A
  // complete answer does not make up for a non-zero exit.
  const std::vector<Case> cases = {
      {"metadata at its limit", "cat > /dev/null; head -c 1048576 /dev/zero", {{"kind", "metadata"}}, std::nullopt},
      {"metadata one byte over", "echo $$ > " + pid_file + "; cat > /dev/null; head -c 1048577 /dev/zero; sleep 30",
       {{"kind", "metadata"}}, "Picture output exceeds limit"},
      {"a full answer, then exit 1", "cat > /dev/null; printf answer; exit 1", {{"kind", "thumb"}},
       "Unsupported or invalid picture"},
      {"exit without reading the input", "exit 1", {{"kind", "export"}, {"stack", {{"data", big_stack}}}},
       "Unsupported or invalid picture"},
      {"killed by a signal", "cat > /dev/null; kill -9 $$", {{"kind", "thumb"}}, "Unsupported or invalid picture"},
  };
  for (const auto& c : cases) {
    // One case writes this file; a process id left from it would otherwise be checked again after
    // the later cases.
    std::filesystem::remove(pid_file);
    script("helper", c.body);
    auto out = run_picture("a.jpg", c.request);
    if (c.error) {
      ASSERT_FALSE(out) << c.what;
      EXPECT_EQ(out.error().message, *c.error) << c.what;
      EXPECT_EQ(out.error().status, 400) << c.what;
    } else {
      ASSERT_TRUE(out) << c.what << ": " << out.error().message;
      // The one case that expects success is the metadata answer at exactly its limit, so the size
      // can be fixed here.
      EXPECT_EQ(out->size(), 1'048'576u);
    }
    if (std::filesystem::exists(pid_file)) {
      EXPECT_TRUE(process_gone(read_file(pid_file))) << c.what;
    }
    EXPECT_EQ(leftovers(), 0) << c.what;
  }
}

TEST_F(PicturesProcessTest, MissingProgramsAndTheDeadline) {
  make_picture("a.jpg");
  make_picture("b.dng");
  // No helper: 503, but a RAW source is staged and converted first.
  script("raw", "echo converted >> \"" + log_path() + "\"; printf tiff");
  auto plain = run_picture("a.jpg", {{"kind", "thumb"}});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), Error::not_available());
  auto raw = run_picture("b.dng", {{"kind", "thumb"}}, true);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(), Error::not_available());
  // One line, from the second run: the plain picture did not start the converter, and the RAW one
  // did although no helper was there to take its result.
  EXPECT_EQ(log(), "converted\n");
  // No converter: only RAW sources fail.
  std::filesystem::remove(tools / "raw");
  script("helper", "cat > /dev/null; printf ok");
  EXPECT_TRUE(run_picture("a.jpg", {{"kind", "thumb"}}));
  auto no_converter = run_picture("b.dng", {{"kind", "thumb"}}, true);
  ASSERT_FALSE(no_converter);
  EXPECT_EQ(no_converter.error(), Error::not_available());

  // A helper that never ends is killed at the (shortened) deadline.
  reopen({.child_limit = std::chrono::milliseconds(300)});
  const std::string pid_file = (home.path() / "pid").string();
  // The id is written under another name and then moved, so the file is complete as soon as it
  // exists. With exec, sleep takes over the shell's process id, and the recorded id is that of the
  // process which has to be killed.
  script("helper", "echo $$ > " + pid_file + ".tmp; mv " + pid_file + ".tmp " + pid_file + "; exec sleep 60");
  make_picture("a.jpg");
  auto stuck = run_picture("a.jpg", {{"kind", "thumb"}});
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message, "Picture processing timed out");
  // On a busy machine the deadline can pass before the helper has said who it
  // is; whatever did start must be gone.
  if (std::filesystem::exists(pid_file)) {
    EXPECT_TRUE(process_gone(read_file(pid_file)));
  }
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(PicturesProcessTest, RevokedAccessKillsTheHelper) {
  make_picture("a.jpg");
  const auto started = home.path() / "started";
  script("helper", "echo $$ > \"" + started.string() + ".tmp\"; mv \"" + started.string() + ".tmp\" \"" +
                       started.string() + "\"; exec sleep 60");
  // Revoking has to come from a second thread, as run_picture keeps this one busy until the run
  // ends. It waits for the helper's file first, so that access is lost in the middle of a run and
  // not before it.
  std::thread revoker([&] {
    wait_for_file(started);
    EXPECT_TRUE(core->revoke_grant(grant_id));
  });
  auto out = run_picture("a.jpg", {{"kind", "thumb"}});
  // Joined before the first fatal assertion: leaving the test with a thread still joinable would
  // end the whole program.
  revoker.join();
  ASSERT_FALSE(out);
  // The caller learns that access was lost, not that the helper was killed, which would read as an
  // invalid picture.
  EXPECT_EQ(out.error(), Error::access_denied());
  EXPECT_TRUE(process_gone(read_file(started)));
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(PicturesProcessTest, RunsTakeTheSlotStrictlyInTurn) {
  make_picture("a.jpg");
  // The pause between the two lines gives an overlapping run time to log its own start, which
  // would show up as two starts in a row.
  script("helper", "echo start >> \"" + log_path() + "\"; sleep 0.05; echo end >> \"" + log_path() +
                       "\"; printf ok");
  asio::io_context io;
  // Spawning just queues the three tasks; they begin together in io.run() and compete for the slot
  // on one thread.
  auto a = asio::co_spawn(io, picture("a.jpg", {{"kind", "thumb"}}), asio::use_future);
  auto b = asio::co_spawn(io, picture("a.jpg", {{"kind", "thumb"}}), asio::use_future);
  auto c = asio::co_spawn(io, picture("a.jpg", {{"kind", "thumb"}}), asio::use_future);
  io.run();
  EXPECT_TRUE(a.get() && b.get() && c.get());
  EXPECT_EQ(log(), "start\nend\nstart\nend\nstart\nend\n");
}

TEST_F(PicturesProcessTest, AWaitPastTheSlotLimitIsBusy) {
  reopen({.slot_wait = std::chrono::milliseconds(200)});
  make_picture("a.jpg");
  const auto release = home.path() / "release";
  const auto started = home.path() / "started";
  script("helper", "touch \"" + started.string() + "\"; while [ ! -e \"" + release.string() +
                       "\" ]; do sleep 0.01; done; printf ok");
  asio::io_context io;
  auto first = asio::co_spawn(io, picture("a.jpg", {{"kind", "thumb"}}), asio::use_future);
  // The first run needs a thread of its own, because the second one is driven from here on a
  // separate loop. Both share the processor and with it the slot.
  std::thread runner([&] { io.run(); });
  wait_for_file(started);
  // The first run holds the slot until the test lets it go.
  auto waited = run_picture("a.jpg", {{"kind", "thumb"}});
  // The first helper loops until this file exists, so it is written, and the thread joined, before
  // an assertion can leave the test.
  write_file(release, "");
  runner.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), Error::busy());
  EXPECT_TRUE(first.get());
  // The permit that went free after the give-up is not lost.
  EXPECT_TRUE(run_picture("a.jpg", {{"kind", "thumb"}}));
}

TEST_F(PicturesProcessTest, SizeLimitsAndLeftoversOfCrashedRuns) {
  // Answers with the number of bytes it finds in the staged file, which shows below that a source
  // of the largest size arrives whole.
  script("helper", "cat > /dev/null; wc -c < input");
  make_picture("empty.jpg", "");
  auto empty = run_picture("empty.jpg", {{"kind", "thumb"}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), Error::invalid("Picture is empty"));
  sparse(photos / "max.jpg", picture_process::kMaxSource);
  auto max = run_picture("max.jpg", {{"kind", "thumb"}});
  ASSERT_TRUE(max) << max.error().message;
  EXPECT_EQ(std::stoull(*max), picture_process::kMaxSource);
  // The limit itself is still accepted above; one byte more is refused.
  sparse(photos / "over.jpg", picture_process::kMaxSource + 1);
  auto over = run_picture("over.jpg", {{"kind", "thumb"}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Picture exceeds 128 MiB");

  // More than the budget already under "pictures-temp" (a live folder here).
  sparse(data() / "pictures-temp" / "kept" / "big", picture_process::kTempBudget + 1);
  make_picture("a.jpg");
  auto full = run_picture("a.jpg", {{"kind", "thumb"}});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), Error::busy());
  // Cleared so that the budget is free again for the run at the end of the test.
  std::filesystem::remove_all(data() / "pictures-temp" / "kept");

  // A crashed run's job folder is removed at start; a live one stays.
  sparse(data() / "pictures-temp" / ".tmpCRASH1" / "input", 600u << 20);
  // Has to stay in scope until the end: this object is what marks the folder as in use, while
  // .tmpCRASH1 beside it has no owner.
  auto live = WorkFolder::create(data() / "pictures-temp");
  ASSERT_TRUE(live);
  write_file(live->path() / "input", "held");
  // Starting a second processor on the same data folder is what triggers the cleaning; the
  // fixture's own processor was created before either folder existed.
  ASSERT_TRUE(Processor::create(data()));
  EXPECT_FALSE(std::filesystem::exists(data() / "pictures-temp" / ".tmpCRASH1"));
  EXPECT_TRUE(std::filesystem::exists(live->path() / "input"));
  EXPECT_TRUE(run_picture("a.jpg", {{"kind", "thumb"}}));
}

// The stand-in helper itself, with the real converter in front of it.
class StandInHelperTest : public PicturesProcessTest {
 protected:
  void SetUp() override {
    // The base class goes first because it makes the tools folder that the links are put into.
    PicturesProcessTest::SetUp();
    real_helper();
    real_converter();
  }
  // A plain colour is quick to make at any size but rounds odd sizes up to even ones.
  void lavfi(const std::string& name, const std::string& size, const std::string& source = "color=c=teal:") {
    const std::string cmd = "/usr/bin/ffmpeg -hide_banner -loglevel error -y -f lavfi -i " + source + ":size=" + size +
                            " -frames:v 1 '" + (photos / name).string() + "'";
    // system() gives the shell's wait status, which is 0 when ffmpeg ran and succeeded.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // codec,width,height of a picture the helper answered.
  std::string probe(const std::string& bytes) {
    const auto where = home.path() / "answer";
    write_file(where, bytes);
    // ffprobe calls the JPEG codec mjpeg, so expectations say mjpeg where the request said jpeg.
    return testing::run_command("/usr/bin/ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" +
                                where.string() + "'")
        .out;
  }
};

TEST_F(StandInHelperTest, ExportsNeverEnlargeAndKeepTheFormat) {
  lavfi("big.jpg", "4000x3000");
  // The height 75 is odd, which the plain colour source would round up, so this one uses the test
  // pattern.
  lavfi("small.jpg", "100x75", "testsrc=");

  struct Export {
    const char* format;
    const char* file;
    int longest;
    const char* expected;
  };
  // 4000x3000 limited to 1000 gives 1000 by 3000 * 1000 / 4000 = 750. An edge of 0 keeps the size,
  // and 100x75 stays as it is because it is already below 1000.
  for (const auto& e : std::vector<Export>{{"png", "big.jpg", 1000, "png,1000,750\n"},
                                           {"jpeg", "big.jpg", 1000, "mjpeg,1000,750\n"},
                                           {"tiff", "big.jpg", 1000, "tiff,1000,750\n"},
                                           {"webp", "big.jpg", 1000, "webp,1000,750\n"},
                                           {"jpeg", "big.jpg", 0, "mjpeg,4000,3000\n"},
                                           {"png", "small.jpg", 1000, "png,100,75\n"}}) {
    auto out = run_picture(e.file, {{"kind", "export"}, {"format", e.format}, {"quality", 80},
                                    {"longestEdge", e.longest}, {"stack", nlohmann::json::object()}});
    ASSERT_TRUE(out) << e.format << ": " << out.error().message;
    EXPECT_EQ(probe(*out), e.expected) << e.format << " " << e.longest;
  }
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(StandInHelperTest, ThumbnailsMetadataAndRawPictures) {
  lavfi("big.jpg", "4000x3000");
  auto thumb = run_picture("big.jpg", {{"kind", "thumb"}, {"size", 512}});
  ASSERT_TRUE(thumb) << thumb.error().message;
  EXPECT_EQ(probe(*thumb), "mjpeg,512,384\n");

  // EXIF written by a real tool comes back beside the size and format.
  ASSERT_EQ(testing::run_command("exiftool -q -overwrite_original -Make=Tarnwick '" + (photos / "big.jpg").string() +
                                 "'")
                .exit_code,
            0);
  auto meta = run_picture("big.jpg", {{"kind", "metadata"}});
  ASSERT_TRUE(meta) << meta.error().message;
  const auto parsed = nlohmann::json::parse(*meta);
  EXPECT_EQ(parsed["format"], "jpeg");
  EXPECT_EQ(parsed["width"], 4000);
  EXPECT_EQ(parsed["height"], 3000);
  EXPECT_EQ(parsed["make"], "Tarnwick");

  // A camera RAW file goes through the converter first.
  write_file(photos / "shot.dng", small_dng());
  auto raw = run_picture("shot.dng", {{"kind", "thumb"}, {"size", 16}}, true);
  ASSERT_TRUE(raw) << raw.error().message;
  EXPECT_EQ(probe(*raw), "mjpeg,16,12\n");

  // A picture in a format no trusted loader reads, under a picture name.
  lavfi("odd.pcx", "64x48");
  // Renamed afterwards because ffmpeg picks the output format from the extension; writing straight
  // to odd.jpg would have made a real JPEG.
  std::filesystem::rename(photos / "odd.pcx", photos / "odd.jpg");
  auto odd = run_picture("odd.jpg", {{"kind", "thumb"}, {"size", 64}});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message, "Unsupported or invalid picture");
  EXPECT_EQ(leftovers(), 0);
}

// A 1600x1200 RAW file exported at its own size ("longestEdge" 0) comes
// out at the size its metadata reports, not at the converter's half size.
TEST_F(StandInHelperTest, RawExportsAtTheSizeItsMetadataReports) {
  write_file(photos / "shot.dng", small_dng(1600, 1200));
  // Not marked as RAW, so the converter is left out and the helper reads the size from the DNG
  // itself. The export below does go through the converter, and at half size it would come out as
  // 800x600.
  auto meta = run_picture("shot.dng", {{"kind", "metadata"}});
  ASSERT_TRUE(meta) << meta.error().message;
  const auto parsed = nlohmann::json::parse(*meta);
  const std::string size = std::to_string(parsed["width"].get<int>()) + "," + std::to_string(parsed["height"].get<int>());
  EXPECT_EQ(size, "1600,1200");
  auto out = run_picture("shot.dng", {{"kind", "export"}, {"format", "jpeg"}, {"quality", 80}, {"longestEdge", 0},
                                      {"stack", nlohmann::json::object()}},
                         true);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(probe(*out), "mjpeg," + size + "\n");
  EXPECT_EQ(leftovers(), 0);
}

// A JPEG or PNG cut short is not a picture the helper can export, nor show
// as a thumbnail: it fails instead of coming out with its missing part
// filled in grey.
TEST_F(StandInHelperTest, APictureThatCannotBeReadWholeFailsItsExportAndItsThumbnail) {
  const nlohmann::json thumb{{"kind", "thumb"}, {"size", 256}};
  for (const char* name : {"whole.jpg", "whole.png"}) {
    lavfi(name, "640x480", "testsrc=");
    const std::string bytes = read_file(photos / name);
    const std::string cut = std::string("cut") + std::filesystem::path(name).extension().string();
    // Multiplied before dividing, as 45 / 100 alone is 0 in integers. A file of 1000 bytes keeps
    // its first 450, enough for the header but not for the whole picture.
    write_file(photos / cut, bytes.substr(0, bytes.size() * 45 / 100));
    // Tries the export at its own size, reduced, and with an edit in the stack, so the refusal
    // does not depend on one of these ways. The first entry spells out std::pair because the type
    // of the whole list is deduced from it.
    for (const auto& [edge, stack] : {std::pair{0, nlohmann::json::object()},
                                      {200, nlohmann::json::object()},
                                      {0, nlohmann::json{{"geometry", {{"rotation", 3}}}}}}) {
      const nlohmann::json request{{"kind", "export"}, {"format", "png"}, {"quality", 80}, {"longestEdge", edge},
                                   {"stack", stack}};
      // The uncut picture goes through the same request first, which shows that the refusal after
      // it comes from the missing bytes and not from the request.
      auto whole = run_picture(name, request);
      ASSERT_TRUE(whole) << whole.error().message;
      auto refused = run_picture(cut, request);
      ASSERT_FALSE(refused) << cut << " longest edge " << edge << " " << stack;
      EXPECT_EQ(refused.error(), Error::invalid("Unsupported or invalid picture"));
    }
    auto whole = run_picture(name, thumb);
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(probe(*whole), "mjpeg,256,192\n");
    auto refused = run_picture(cut, thumb);
    ASSERT_FALSE(refused) << cut;
    EXPECT_EQ(refused.error(), Error::invalid("Unsupported or invalid picture"));
  }
  EXPECT_EQ(leftovers(), 0);
}

// A RAW file exported into a format that keeps 16 bits is developed at 16
// bits; every format carries the camera's make and model.
TEST_F(StandInHelperTest, RawExportsKeepSixteenBitsAndTheCamera) {
  write_file(photos / "shot.dng", small_dng(160, 120));
  struct Case {
    const char* format;
    const char* depth;  // as exiftool names it
  };
  // The depth is one number for PNG and JPEG and one for each channel for TIFF. WebP has an empty
  // text, which skips the depth check below.
  for (const auto& c : {Case{"png", "16"}, Case{"tiff", "16 16 16"}, Case{"jpeg", "8"}, Case{"webp", ""}}) {
    auto out = run_picture("shot.dng", {{"kind", "export"}, {"format", c.format}, {"quality", 90}, {"longestEdge", 0},
                                        {"stack", {{"basic", {{"exposure", 0.5}}}}}},
                           true);
    ASSERT_TRUE(out) << c.format << ": " << out.error().message;
    const auto file = home.path() / (std::string("out.") + c.format);
    write_file(file, *out);
    // exiftool prints an array with one object for each file, hence the [0].
    const auto tags = nlohmann::json::parse(
        testing::run_command("exiftool -j -Make -Model -BitDepth -BitsPerSample '" + file.string() + "'").out)[0];
    EXPECT_EQ(tags.value("Make", ""), "Tarnwick") << c.format << " " << tags;
    EXPECT_EQ(tags.value("Model", ""), "Test") << c.format << " " << tags;
    if (*c.depth != '\0') {
      const auto depth = tags.contains("BitDepth") ? tags["BitDepth"] : tags["BitsPerSample"];
      // exiftool's JSON gives a single depth as a number and several as a string, so 16 is dumped
      // to text before it is compared and "16 16 16" is taken as it is.
      EXPECT_EQ(depth.is_string() ? depth.get<std::string>() : depth.dump(), c.depth) << c.format << " " << tags;
    }
    // Still a whole picture after its metadata was written.
    EXPECT_EQ(probe(*out), std::string(c.format == std::string("jpeg") ? "mjpeg" : c.format) + ",160,120\n");
  }
  // A 16-bit PNG of the developed picture has more than 256 levels in a channel.
  write_file(home.path() / "deep.png", *run_picture("shot.dng", {{"kind", "export"}, {"format", "png"}, {"quality", 90},
                                                                 {"longestEdge", 0}, {"stack", nlohmann::json::object()}},
                                                    true));
  const std::string samples = testing::run_command("/usr/bin/ffmpeg -v error -i '" + (home.path() / "deep.png").string() +
                                                   "' -f rawvideo -pix_fmt rgb48le -").out;
  // Three channels of two bytes make 6 bytes a pixel, so 160 * 120 pixels are 115200 bytes. The
  // loop below relies on this when it reads two bytes at each step.
  ASSERT_EQ(samples.size(), 160u * 120 * 6);
  std::set<int> levels;
  // Steps from pixel to pixel and reads the red sample, low byte first: 0x34 0x12 becomes 0x1234.
  // The casts keep bytes from 0x80 up from turning negative.
  for (std::size_t i = 0; i < samples.size(); i += 6)
    levels.insert(static_cast<unsigned char>(samples[i]) | static_cast<unsigned char>(samples[i + 1]) << 8);
  std::set<int> coarse;
  for (int v : levels) coarse.insert(v >> 8);
  // Samples widened from 8 bits have one low byte for each high byte, and the two sets would be
  // equally large. More full values than high bytes means that some differ in their low byte
  // alone.
  EXPECT_GT(levels.size(), coarse.size()) << "the red channel has only 8-bit steps";
  EXPECT_EQ(leftovers(), 0);
}

TEST(PicturesHelperProgram, RefusesAWrongSecretAndArguments) {
  TempDir dir;
  write_file(dir.path() / "input", "x");
  const std::string secret(64, 'a');
  // The secret in the environment is 64 times "a" and the one in the request 64 times "b", so both
  // have the same length and differ in content alone.
  const std::string run = "cd '" + dir.path().string() + "' && printf '%s' '{\"kind\":\"metadata\",\"secret\":\"" +
                          std::string(64, 'b') + "\"}' | QUILLMOOR_HELPER_SECRET=" + secret + " '" +
                          kBuiltHelper.string() + "'";
  // The status printed is the helper's, the last program of the pipeline. Nothing stands before
  // it, so the helper wrote no answer to its standard output.
  auto wrong = testing::run_command(run + "; echo \"exit=$?\"");
  EXPECT_EQ(wrong.out, "exit=3\n");
  auto extra = testing::run_command("'" + kBuiltHelper.string() + "' script.js < /dev/null 2>/dev/null; echo \"exit=$?\"");
  EXPECT_EQ(extra.out, "exit=2\n");
}

}  // namespace
}  // namespace quillmoor::test
