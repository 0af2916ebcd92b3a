/*
 * Tests the store of audio files: checked uploads, lookup by origin, pairing hash and id,
 * eviction, revocation, reservations and the run folders on disk. An upload goes through insert
 * and is found again with get, whose shared pointer keeps the file in use; a reservation is a
 * temporary file that publish turns into a stored one or deletes. Most checks come in pairs, the
 * store's own count and the number of files in its run folder, so a file left behind on disk shows
 * up too. The folder tests at the end create stores directly, because they need control of what
 * lies in the cache before the start.
 */
#include "quillmoor/audio_service/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support/audio_service.h"

namespace quillmoor {
namespace {

using test::kOriginA;
using test::kOriginB;
using test::kTokenA;
using test::kTokenB;

class AudioFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.core);
    auto made = Files::create(env.settings(), clock);
    ASSERT_TRUE(made) << made.error().diagnostic();
    files.emplace(std::move(*made));
  }

  std::string hash_a() const { return security::hash(kTokenA); }
  std::string hash_b() const { return security::hash(kTokenB); }

  Result<nlohmann::json> upload(const std::string& bytes, const std::string& origin = kOriginA, std::string hash = {}) {
    // An empty hash stands for the origin's first pairing. After a repair a test has to pass the
    // new hash itself, or the upload goes in under the old one.
    if (hash.empty()) hash = origin == kOriginA ? hash_a() : hash_b();
    return files->insert(*env.core, origin, hash, "take.wav", bytes);
  }
  std::string upload_id(const std::string& bytes, const std::string& origin = kOriginA) {
    auto stored = upload(bytes, origin);
    EXPECT_TRUE(stored) << stored.error().diagnostic();
    // The failure above does not end the test, so a refused upload yields an empty id here instead
    // of reading a missing value.
    return stored ? (*stored)["wavPath"].get<std::string>() : std::string();
  }
  // 0.01 s at 8000 Hz is 80 frames of 2 bytes, small enough to fill the store by count without
  // coming near its byte limits.
  std::string small_wav() { return test::sox_wav(env.scratch(), "-r 8000 -c 1 -b 16", "trim 0 0.01"); }
  std::size_t temp_files() const {
    std::size_t n = 0;
    // Looks at the disk and not at the store's map, so it also counts reservations, revoked files
    // still held and leftovers of refused uploads.
    for (const auto& e : std::filesystem::directory_iterator(files->run_folder())) n += e.is_regular_file();
    return n;
  }

  test::PairedCore env;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Optional because create can fail: SetUp fills it and reports the error there.
  std::optional<Files> files;
};

std::string message(const Result<nlohmann::json>& r) { return r ? "stored" : std::string(r.error().message); }

TEST_F(AudioFiles, StoresCheckedUploadsUnderFreshIdsOfTheirPairing) {
  const std::string wav = test::sox_wav(env.scratch(), "-r 48000 -c 2 -b 24", "synth 0.5 sine 440");
  auto first = upload(wav);
  ASSERT_TRUE(first) << first.error().diagnostic();
  EXPECT_EQ((*first)["size"], wav.size());
  const std::string id = (*first)["wavPath"];
  // 6 characters of "audio_", 64 of the id proper and 4 of ".wav".
  EXPECT_EQ(id.size(), 74u);
  EXPECT_TRUE(id.starts_with("audio_") && id.ends_with(".wav"));

  auto file = files->get(kOriginA, hash_a(), id);
  ASSERT_TRUE(file);
  // Half a second at 48000 Hz is 24,000 frames, and decoded counts 4 bytes for each, 96,000 in
  // all, although the upload has two 24-bit channels and so 6 bytes a frame.
  EXPECT_EQ((*file)->decoded, 4u * 24000);
  EXPECT_EQ(test::read_file((*file)->path()), wav);
  EXPECT_EQ((*file)->path().parent_path(), files->run_folder());

  // The same bytes again: another id, both counted.
  auto second = upload(wav);
  ASSERT_TRUE(second);
  EXPECT_NE((*second)["wavPath"], id);
  EXPECT_EQ(files->count(), 2u);

  // Another origin, or an id never given out, get the same answer.
  for (auto denied : {files->get(kOriginB, hash_b(), id), files->get(kOriginA, hash_b(), id),
                      files->get(kOriginA, hash_a(), "audio_" + std::string(64, '0') + ".wav")}) {
    // A wrong origin, a wrong hash and an unknown id must look alike, so that the answer does not
    // tell a caller whether an id exists.
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), Error::access_denied());
  }
}

TEST_F(AudioFiles, UploadChecksAnswerTheirMessagesAndStoreNothing) {
  const auto dir = env.scratch();
  std::string float_wav = test::sox_wav(dir, "-r 8000 -c 1 -e floating-point -b 32", "synth 0.01 sine 440");
  std::string nan_wav = float_wav;
  test::put_float(nan_wav, 3, std::numeric_limits<float>::quiet_NaN());
  std::string loud_wav = float_wav;
  // Just above the limit, and still a different float from 8. The case with -8.0f below passes, so
  // the allowed range is -8 to 8 with both ends included.
  test::put_float(loud_wav, 3, 8.0001f);
  std::string eight_wav = float_wav;
  test::put_float(eight_wav, 3, -8.0f);
  std::string int_wav = test::sox_wav(dir, "-r 8000 -c 2 -b 16", "trim 0 0.01");

  // Cut where the samples begin. The 4 bytes before that point are the data chunk's size; setting
  // them to 0 keeps header and length in agreement, so the file is refused for having no samples
  // and not for being truncated.
  std::string empty_data = int_wav.substr(0, test::data_offset(int_wav));
  std::memset(empty_data.data() + empty_data.size() - 4, 0, 4);
  std::string odd_samples = int_wav;  // stereo with half a frame more
  {
    // A 16-bit stereo frame has 4 bytes. The declared size and the data both grow by 2, from 320
    // to 322, so the bytes are all there but the last frame lacks its second channel. memcpy is
    // used because the size field need not be aligned for a 32-bit access.
    const std::size_t at = test::data_offset(odd_samples);
    std::uint32_t size;
    std::memcpy(&size, odd_samples.data() + at - 4, 4);
    size += 2;
    std::memcpy(odd_samples.data() + at - 4, &size, 4);
    odd_samples += std::string(2, '\0');
  }

  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  // Cases sit on both sides of a limit where they can: 600 s passes and 601 s fails, 8000 Hz
  // passes and 7999 Hz fails. The cut at 36 keeps the 12-byte RIFF header and the 24-byte format
  // chunk and drops the data chunk. For float data the place of the cut decides the message: 2
  // bytes less splits a 4-byte sample and gives "Invalid WAV samples", while 8 bytes less removes
  // two whole samples and gives "Truncated WAV".
  const std::vector<Case> cases{
      {"not RIFF", "hello world, not a wav", "Invalid WAV"},
      {"no data chunk", int_wav.substr(0, 36), "Invalid WAV"},
      {"zero samples", empty_data, "WAV format or duration exceeds limits"},
      {"8-bit", test::sox_wav(dir, "-r 8000 -c 1 -b 8 -e unsigned-integer", "trim 0 0.01"),
       "WAV format or duration exceeds limits"},
      {"3 channels", test::sox_wav(dir, "-r 8000 -c 3 -b 16", "trim 0 0.01"), "WAV format or duration exceeds limits"},
      {"rate 7999", test::sox_wav(dir, "-r 7999 -c 1 -b 16", "trim 0 0.01"), "WAV format or duration exceeds limits"},
      {"601 s stereo", test::sox_wav(dir, "-r 8000 -c 2 -b 16", "trim 0 601"), "WAV format or duration exceeds limits"},
      {"64-bit float", test::sox_wav(dir, "-r 8000 -c 1 -e floating-point -b 64", "trim 0 0.01"),
       "WAV format or duration exceeds limits"},
      {"integer data cut short", int_wav.substr(0, int_wav.size() - 4), "Invalid WAV samples"},
      {"float cut mid-sample", float_wav.substr(0, float_wav.size() - 2), "Invalid WAV samples"},
      {"float cut at a sample", float_wav.substr(0, float_wav.size() - 8), "Truncated WAV"},
      {"partial last frame", odd_samples, "Truncated WAV"},
      {"NaN sample", nan_wav, "Invalid WAV amplitude"},
      {"above 8", loud_wav, "Invalid WAV amplitude"},
      {"exactly -8", eight_wav, "stored"},
      {"600 s stereo", test::sox_wav(dir, "-r 8000 -c 2 -b 16", "trim 0 600"), "stored"},
      {"32-bit integer", test::sox_wav(dir, "-r 192000 -c 1 -b 32", "trim 0 0.01"), "stored"},
  };
  std::size_t stored = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(message(upload(c.bytes)), c.expected) << c.name;
    if (c.expected == "stored") ++stored;
  }
  // Three of the cases are stored. Both counts must be 3, so a refused upload leaves neither an
  // entry nor a file.
  EXPECT_EQ(files->count(), stored);
  EXPECT_EQ(temp_files(), stored);
}

TEST_F(AudioFiles, UploadSizeLimitIsSixtyFourMebibytes) {
  // Zero bytes are no WAV, so the message tells which check answered: the format check at exactly
  // the limit, the size check one byte above it.
  std::string bytes(Files::kMaxUpload, '\0');
  EXPECT_EQ(message(upload(bytes)), "Invalid WAV");  // checked, not refused for its size
  bytes.push_back('\0');
  EXPECT_EQ(message(upload(bytes)), "Audio upload exceeds 64 MiB");
  EXPECT_EQ(temp_files(), 0u);
}

TEST_F(AudioFiles, FullStoreEvictsTheIdleFileUsedLongestAgo) {
  const std::string wav = small_wav();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < Files::kMaxFiles; ++i) {
    // Even indexes go to A and odd ones to B, so both idle files, 3 and 5, are B's. The second
    // between uploads gives each file its own time of use; equal times would leave the eviction
    // order open.
    ids.push_back(upload_id(wav, i % 2 ? kOriginB : kOriginA));
    clock->advance(std::chrono::seconds(1));
  }
  // Every file but ids[3] and ids[5] is in use; ids[3] was used last.
  std::vector<std::shared_ptr<const File>> held;
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (i != 3 && i != 5) held.push_back(*files->get(i % 2 ? kOriginB : kOriginA, i % 2 ? hash_b() : hash_a(), ids[i]));
  // The returned pointer dies with this statement, so ids[3] is idle again but now used later than
  // ids[5]. By upload order ids[3] would go first; that ids[5] goes instead shows that the last
  // use counts.
  ASSERT_TRUE(files->get(kOriginB, hash_b(), ids[3]));
  clock->advance(std::chrono::seconds(1));

  // Eviction ignores origins: A's upload pushes out B's idle ids[5].
  const std::string fresh = upload_id(wav, kOriginA);
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(files->count(), Files::kMaxFiles);
  EXPECT_FALSE(files->get(kOriginB, hash_b(), ids[5]));
  // Then ids[3]; once the new files are held too, nothing is idle.
  const std::string last = upload_id(wav, kOriginB);
  EXPECT_FALSE(files->get(kOriginB, hash_b(), ids[3]));
  ASSERT_TRUE(files->get(kOriginA, hash_a(), fresh));
  // With the two new files held, held covers the whole store again, and the next upload finds
  // nothing to evict.
  held.push_back(*files->get(kOriginA, hash_a(), fresh));
  held.push_back(*files->get(kOriginB, hash_b(), last));
  auto refused = upload(wav);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::busy());
  EXPECT_EQ(files->count(), Files::kMaxFiles);
  // The evicted files are gone from disk as well, and the refused upload left none of its own.
  EXPECT_EQ(temp_files(), Files::kMaxFiles);
}

TEST_F(AudioFiles, ANewPairingForgetsTheOldFilesAtItsNextUpload) {
  const std::string wav = small_wav();
  const std::string old_id = upload_id(wav);
  const std::string b_id = upload_id(wav, kOriginB);
  const std::string new_hash = security::hash(env.repair(kOriginA));

  EXPECT_FALSE(files->get(kOriginA, new_hash, old_id));
  // get is not given the core, so it cannot ask which pairing is current; it goes by the hash it
  // is passed, and the old hash still finds the old file.
  EXPECT_TRUE(files->get(kOriginA, hash_a(), old_id));  // the map still has it
  // An upload under the old pairing is refused at publication and leaves nothing.
  EXPECT_EQ(message(upload(wav, kOriginA, hash_a())), "Access denied");
  // Still A's old file and B's file: the refused upload neither added one nor dropped the old one.
  EXPECT_EQ(files->count(), 2u);

  ASSERT_TRUE(upload(wav, kOriginA, new_hash));
  EXPECT_FALSE(files->get(kOriginA, hash_a(), old_id));
  EXPECT_TRUE(files->get(kOriginB, hash_b(), b_id));
  // A's old file has made way for the new one, and B's is untouched, so the total stays at 2.
  EXPECT_EQ(files->count(), 2u);
  EXPECT_EQ(temp_files(), 2u);
}

TEST_F(AudioFiles, RevokedFilesLiveUntilTheLastHolderLetsGo) {
  const std::string wav = small_wav();
  const std::string id = upload_id(wav);
  const std::string other = upload_id(wav);
  const std::string b_id = upload_id(wav, kOriginB);
  auto held = files->get(kOriginA, hash_a(), id);
  ASSERT_TRUE(held);
  // Copied now, because the File that owns the path is gone once the last holder lets go.
  const auto held_path = (*held)->path();

  files->revoke(kOriginA);
  EXPECT_FALSE(files->get(kOriginA, hash_a(), id));
  EXPECT_FALSE(files->get(kOriginA, hash_a(), other));
  EXPECT_TRUE(files->get(kOriginB, hash_b(), b_id));
  EXPECT_EQ(test::read_file(held_path), wav);
  // The held file and B's. A's other file had no holder, so revoke deleted it at once.
  EXPECT_EQ(temp_files(), 2u);
  // Drops the last reference to the revoked file, which deletes it from disk.
  held->reset();
  EXPECT_FALSE(std::filesystem::exists(held_path));
  EXPECT_EQ(temp_files(), 1u);
}

TEST_F(AudioFiles, ReservationsAreNewFilesDeletedWhenDroppedAndPublishChecksTheFile) {
  {
    auto r = files->reserve(kOriginA, hash_a(), Files::kRecordingRoom);
    ASSERT_TRUE(r);
    const auto name = r->path().filename().string();
    // 14 is 4 for ".tmp", 6 in between and 4 for ".wav".
    EXPECT_TRUE(name.starts_with(".tmp") && name.ends_with(".wav") && name.size() == 14) << name;
    EXPECT_EQ(temp_files(), 1u);
  }
  EXPECT_EQ(temp_files(), 0u);

  // A file above 128 MiB (sparse) is refused and deleted.
  auto big = files->reserve(kOriginA, hash_a(), 0);
  ASSERT_TRUE(big);
  // The reservation asked for no room and the file grows only afterwards, so it is left to publish
  // to look at the real length. It owns the file by then and deletes it when it refuses.
  ASSERT_EQ(::ftruncate(big->fd(), static_cast<off_t>(Files::kMaxFile + 1)), 0);
  auto refused = files->publish(*env.core, kOriginA, hash_a(), std::move(*big), 4);
  EXPECT_EQ(message(refused), "Audio file exceeds limit");
  EXPECT_EQ(temp_files(), 0u);

  // Five reservations made while the store was empty; once four files of
  // 128 MiB are stored the fifth does not fit the 512 MiB budget.
  std::vector<TempWav> reserved;
  for (int i = 0; i < 5; ++i) {
    // Asking for 0 bytes lets all five through before any of them has a length.
    auto r = files->reserve(kOriginA, hash_a(), 0);
    ASSERT_TRUE(r);
    ASSERT_EQ(::ftruncate(r->fd(), static_cast<off_t>(Files::kMaxFile)), 0);
    reserved.push_back(std::move(*r));
  }
  for (int i = 0; i < 5; ++i) {
    auto published = files->publish(*env.core, kOriginA, hash_a(), std::move(reserved[i]), 4);
    // Four times 128 MiB is exactly 512 MiB and still fits. Nothing holds the four stored files,
    // yet the fifth is refused: publish does not evict idle files to make room.
    EXPECT_EQ(message(published), i < 4 ? "stored" : "Too many requests") << i;
  }
  EXPECT_EQ(temp_files(), 4u);
}

// Returns void because the ASSERT macros return from the function they stand in. A failure here
// leaves this helper, not the calling test.
void sparse_file(const std::filesystem::path& path, long long bytes) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, bytes), 0);  // sparse: counted by its length
  ::close(fd);
}

TEST(AudioFilesFolders, LeftoversOfEarlierRunsGoAtStartButLiveStoresKeepTheirFolders) {
  test::PairedCore env;
  const auto cache = env.settings() / "audio-cache";
  // A crashed run's folder, never locked (or its lock no longer held).
  const auto leftover_dir = cache / "tarnwick-quillmoor-audio-old123";
  std::filesystem::create_directories(leftover_dir);
  sparse_file(leftover_dir / "left.wav", 300ll << 20);
  const auto dead_dir = cache / "tarnwick-quillmoor-audio-dead45";
  std::filesystem::create_directories(dead_dir);
  sparse_file(dead_dir / "left.wav", 1 << 20);
  test::write_file(cache / "tarnwick-quillmoor-audio-dead45.lock", "");
  // Not a run folder of ours: kept and counted.
  test::write_file(cache / "notes.txt", "12345");

  std::filesystem::path run, second_run;
  {
    auto files = Files::create(env.settings());
    ASSERT_TRUE(files);
    EXPECT_FALSE(std::filesystem::exists(leftover_dir));
    EXPECT_FALSE(std::filesystem::exists(dead_dir));
    // Just the 5 bytes of notes.txt. The 300 MiB and 1 MiB leftovers would show here if they were
    // measured before they were deleted.
    EXPECT_EQ(files->existing(), 5u);
    run = files->run_folder();
    EXPECT_EQ(run.parent_path(), cache);
    EXPECT_TRUE(run.filename().string().starts_with("tarnwick-quillmoor-audio-"));
    // The prefix has 25 characters and a suffix of 6 makes each run's name its own.
    EXPECT_EQ(run.filename().string().size(), 31u);
    auto recording = files->reserve(kOriginA, security::hash(kTokenA), Files::kRecordingRoom);
    ASSERT_TRUE(recording) << recording.error().diagnostic();
    // Gives the first store 2 MiB in use, so the second has something to find: 5 + 2,097,152
    // bytes.
    ASSERT_EQ(::ftruncate(recording->fd(), 2 << 20), 0);

    // A second live store beside the first leaves the first's folder alone
    // and counts what is in it.
    auto second = Files::create(env.settings());
    ASSERT_TRUE(second);
    second_run = second->run_folder();
    EXPECT_NE(second_run, run);
    EXPECT_TRUE(std::filesystem::exists(recording->path()));
    EXPECT_EQ(second->existing(), 5u + (2u << 20));
    EXPECT_TRUE(std::filesystem::is_directory(second_run));
  }
  // Leaving the block destroys the second store, then the recording, then the first store, and
  // each store takes its own run folder with it.
  EXPECT_FALSE(std::filesystem::exists(run));
  EXPECT_FALSE(std::filesystem::exists(second_run));
  EXPECT_TRUE(std::filesystem::exists(cache / "notes.txt"));
}

TEST(AudioFilesFolders, UnusableSettingsFolderIsAStorageError) {
  test::TempDir home;
  // A plain file where the cache folder belongs makes create fail without relying on file
  // permissions, which would not stop a test run as root.
  test::write_file(home.path() / "settings" / "audio-cache", "a file in the way");
  auto files = Files::create(home.path() / "settings");
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), Error::storage());
  // Too deep a leftover tree cannot be measured.
  test::TempDir other;
  std::filesystem::create_directories(other.path() / "audio-cache" / "1" / "2" / "3" / "4" / "5");
  auto deep = Files::create(other.path());
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), Error::storage());
}

}  // namespace
}  // namespace quillmoor
