/*
 * Exercises picture export from the naming rule and the job map up to whole requests sent to a
 * running server. The first two tests call the library directly; the others go through the
 * `PictureExport` fixture, which posts a request, takes the job id from the answer and polls until
 * the job has ended. Small shell scripts replace the renderer and the RAW converter, so the
 * content of an output file tells which source went through which tool. Time comes from a clock
 * the tests move by hand, and two marker files, "started" and "go", hold a job at a known point.
 */
#include <cmath>
#include <thread>

#include "pictures/picture_server.h"
#include "quillmoor/pictures/export.h"
#include "quillmoor/pictures/service.h"
#include "support/run_command.h"

namespace quillmoor::test {
namespace {

TEST(PictureExportNames, TemplatesGiveTheNameOrTheError) {
  struct Case {
    const char* tmpl;
    const char* source;
    const char* format;
    std::size_t index;
    const char* name;  // or the error
  };
  // The extension is the format's own spelling, so "jpeg" never yields ".jpg", and only the last
  // suffix of the source is dropped: "b.tar.gz" has the stem "b.tar".
  const Case cases[] = {
      {"{name}.{ext}", "2024/IMG_7.CR2", "jpeg", 1, "IMG_7.jpeg"},
      {"{name}-{index}.{ext}", "a/IMG_7.CR2", "jpeg", 12, "IMG_7-12.jpeg"},
      {"{name}.{ext}", "b.tar.gz", "png", 1, "b.tar.png"},
      {"{name}{name}.webp", "x.jpg", "webp", 1, "xx.webp"},
      {"{name}.jpg", "IMG_7.CR2", "jpeg", 1, "Invalid picture filename template"},
      {"{name}.{ext}.txt", "IMG_7.CR2", "png", 1, "Invalid picture filename template"},
      {"{name}{size}.{ext}", "IMG_7.CR2", "png", 1, "Invalid picture filename template"},
      {"a/{name}.{ext}", "IMG_7.CR2", "png", 1, "Invalid picture filename template"},
      {"a\\{name}.{ext}", "IMG_7.CR2", "png", 1, "Invalid picture filename template"},
      // A brace that the stem brings counts as well.
      {"{name}.{ext}", "x{y}.jpg", "png", 1, "Invalid picture filename template"},
  };
  for (const auto& c : cases) {
    auto name = pictures::output_name(c.tmpl, c.source, c.format, c.index);
    // Success and failure are folded into one string, so a case that wrongly succeeds shows the
    // name it produced.
    EXPECT_EQ(name ? *name : std::string(name.error().message), c.name) << c.tmpl << " " << c.source;
  }
  // The longest accepted name has 240 characters: 236 plus ".png". One more is refused, not cut
  // short.
  EXPECT_EQ(pictures::output_name(std::string(236, 'n') + ".png", "x.jpg", "png", 1).value().size(), 240u);
  EXPECT_EQ(pictures::output_name(std::string(237, 'n') + ".png", "x.jpg", "png", 1).error().message,
            "Invalid picture filename template");
}

TEST(PictureJobMap, PruningSparesRunningAndYoungJobsAndAFullMapForgetsItsOldestFinishedJob) {
  TempDir dir;
  auto made = Pictures::create(dir.path());
  ASSERT_TRUE(made);
  // This local hides the namespace of the same name, yet `pictures::Job` below still compiles,
  // because a name before `::` is looked up only among namespaces and types.
  const Pictures& pictures = *made;
  const MonoTime start{};
  auto job = [&](const char* state, MonoTime created) {
    return pictures::Job{"o", "h", created, json{{"state", state}}};
  };
  ASSERT_TRUE(pictures.add_job("running", job("running", start), start));
  ASSERT_TRUE(pictures.add_job("queued", job("queued", start), start));
  ASSERT_TRUE(pictures.add_job("done", job("done", start), start));
  // Made one second after "done", so at `later` it is 1799.999 seconds old and stays: ages count
  // in whole seconds, and pruning starts at 1800.
  ASSERT_TRUE(pictures.add_job("error", job("error", start + std::chrono::seconds(1)), start));

  // 1800 whole seconds after "done" was made: only it goes.
  const MonoTime later = start + std::chrono::milliseconds(1'800'999);
  ASSERT_TRUE(pictures.add_job("next", job("queued", later), later));
  // Pruning happened inside the `add_job` call for "next"; looking a job up does not have to
  // trigger it.
  EXPECT_FALSE(pictures.job_status("done", "o", "h"));
  for (const char* kept : {"running", "queued", "error"}) EXPECT_TRUE(pictures.job_status(kept, "o", "h")) << kept;
  // Both owner fields must match those stored in the job; one right value is not enough.
  EXPECT_EQ(pictures.job_status("running", "other", "h").error(), Error::access_denied());
  EXPECT_EQ(pictures.job_status("running", "o", "other").error(), Error::access_denied());

  // Sixty-four jobs, none old enough to prune: the next one takes the place
  // of the oldest finished job, never of a running or queued one.
  auto full = Pictures::create(dir.path() / "full");
  ASSERT_TRUE(full);
  ASSERT_TRUE(full->add_job("running", job("running", start), start));
  ASSERT_TRUE(full->add_job("queued", job("queued", start), start));
  // Creation times run from 1 to 62 seconds after `start`, which makes "finished0" the oldest
  // finished job. "running" and "queued" are older still, so choosing by age alone would evict one
  // of them. Even numbers end as "done" and odd ones as "error", and both kinds count as finished.
  for (int i = 0; i < 62; ++i) {
    const MonoTime at = start + std::chrono::seconds(1 + i);
    ASSERT_TRUE(full->add_job("finished" + std::to_string(i), job(i % 2 ? "error" : "done", at), at));
  }
  const MonoTime now = start + std::chrono::minutes(2);
  ASSERT_TRUE(full->add_job("new", job("queued", now), now));
  EXPECT_FALSE(full->job_status("finished0", "o", "h"));
  for (const char* kept : {"running", "queued", "finished1", "finished61", "new"})
    EXPECT_TRUE(full->job_status(kept, "o", "h")) << kept;
  // The second eviction takes "finished1", a failed job, and shows that each addition to a full
  // map removes just one entry.
  ASSERT_TRUE(full->add_job("newer", job("queued", now), now));
  EXPECT_FALSE(full->job_status("finished1", "o", "h"));
  EXPECT_TRUE(full->job_status("finished2", "o", "h"));

  // Only when no job in a full map has finished is a new one refused.
  auto other = Pictures::create(dir.path() / "other");
  ASSERT_TRUE(other);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(other->add_job("r" + std::to_string(i), job("running", start), start));
  // At `later` the running jobs are past the pruning age, and still none of them gives up its
  // place.
  EXPECT_EQ(other->add_job("one more", job("queued", later), later).error(), Error::busy());
}

// A library "Photos" and a writable output folder "Out", a helper that
// answers "rendered <source>" and a converter that answers "tiff".
class PictureExport : public PictureServerTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, since the scripts, the library and the grant below build
    // on what it prepares.
    PictureServerTest::SetUp();
    // Standard input is drained and the file `input` is echoed behind "rendered ", so the output
    // names the source that reached the helper.
    script("helper", "cat > /dev/null\nprintf 'rendered %s' \"$(cat input)\"");
    script("raw", "printf 'tiff'");
    lib = library(photos);
    ASSERT_TRUE(core().grant_folder(kOrigin, out, true));
    // Each photo contains its own relative path. Two of them share the stem "IMG_7", which the
    // collision and `{index}` cases need.
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "2024/IMG_7.CR2", "2025/IMG_7.CR2"}) write_file(photos / name, name);
  }
  // The default stack is an empty object, meaning no edits. Passing `nullptr` gives a JSON null
  // instead, which the server refuses.
  json photo(const std::string& rel, json stack = json::object()) const {
    return {{"libId", lib}, {"relPath", rel}, {"stack", std::move(stack)}};
  }
  json request(json photos_list, const std::string& tmpl = "{name}.{ext}") const {
    return {{"photos", std::move(photos_list)}, {"outDir", out.native()}, {"format", "jpeg"},
            {"quality", 80}, {"longestEdge", 1024}, {"fileNameTemplate", tmpl}};
  }
  Answer start(const json& body, const std::string& as = "") const { return post("/pictures/export", body.dump(), as); }
  // Starts an export and waits for its end.
  json run(const json& body) const {
    const Answer accepted = start(body);
    // This cannot be an ASSERT, because those macros work only in functions returning void.
    EXPECT_EQ(accepted.status, 200) << accepted.body;
    // The parameter `body` hides the inherited method, hence the qualified call.
    return finished(PictureServerTest::body(accepted)["jobId"]);
  }
  // A helper that stops at its first run until the test lets it go.
  void waiting_helper() const {
    // Once "go" exists, later runs pass straight through. A test must wait for "started" before it
    // relies on the job being inside the helper.
    script("helper", "cat > /dev/null\ntouch '" + (home() / "started").string() + "'\nwhile [ ! -e '" +
                         (home() / "go").string() + "' ]; do sleep 0.02; done\nprintf rendered");
  }

  std::string lib;
};

TEST_F(PictureExport, RequestsAreCheckedWholeBeforeAnyJob) {
  const std::string readonly = folder("ReadOnly").native();
  ASSERT_TRUE(core().grant_folder(kOrigin, readonly, false));
  server->pair(kOtherOrigin);
  const std::string theirs = folder("Theirs").native();
  ASSERT_TRUE(core().grant_folder(kOtherOrigin, theirs, true));
  const json one = json::array({photo("a.jpg")});
  // Each case starts from a valid request and changes one field, so the error can only come from
  // that field.
  auto with = [&](const char* key, json value) {
    json body = request(one);
    body[key] = std::move(value);
    return body;
  };
  json no_template = request(one);
  no_template.erase("fileNameTemplate");
  json no_stack = request(json::array({{{"libId", lib}, {"relPath", "a.jpg"}}}));
  json extra = with("dryRun", true);
  struct Case {
    json body;
    std::string error;
  };
  // Two refusals are kept apart. A value of the wrong type or outside the integer's range makes
  // the request invalid, as with 40.5, 256 or 4294967296 (two to the 32nd). A well-formed value
  // beyond the allowed range, such as quality 101 or edge 8193, exceeds limits. Missing and
  // additional keys are invalid too, as is the array form with five elements instead of six.
  const Case cases[] = {
      {request(json::array()), "Picture export exceeds limits"},
      {request(json(std::vector<json>(101, photo("a.jpg")))), "Picture export exceeds limits"},
      {with("format", "jpg"), "Picture export exceeds limits"},
      {with("format", "JPEG"), "Picture export exceeds limits"},
      {with("quality", 39), "Picture export exceeds limits"},
      {with("quality", 101), "Picture export exceeds limits"},
      {with("longestEdge", 8193), "Picture export exceeds limits"},
      {with("quality", 40.5), "Invalid picture export"},
      {with("quality", 256), "Invalid picture export"},
      {with("longestEdge", -1), "Invalid picture export"},
      {with("longestEdge", 4294967296), "Invalid picture export"},
      {with("outDir", 1), "Invalid picture export"},
      {no_template, "Invalid picture export"},
      {no_stack, "Invalid picture export"},
      {extra, "Invalid picture export"},
      {json::array({one, out.native(), "jpeg", 80, 1024}), "Invalid picture export"},
      {with("outDir", readonly), "Access denied"},
      {with("outDir", out.native() + "/"), "Access denied"},
      {with("outDir", theirs), "Access denied"},
      {request(json::array({photo("a.jpg", nullptr)})), "Expected edit settings"},
      {request(json::array({photo("notes.txt")})), "Unsupported picture"},
      {request(json::array({{{"libId", "unknown"}, {"relPath", "a.jpg"}, {"stack", json::object()}}})),
       "Access denied"},
      {request(json::array({photo("../a.jpg")})), "Invalid path component"},
      {request(one, "{name}.jpg"), "Invalid picture filename template"},
      {request(one, std::string(236, 'n') + "{name}.{ext}"), "Invalid picture filename template"},
      {request(one, "{name}-{size}.{ext}"), "Invalid picture filename template"},
      {request(json::array({photo("2024/IMG_7.CR2"), photo("2025/IMG_7.CR2")})), "Export names collide"},
      // The second photo's stack fails the whole request.
      {request(json::array({photo("a.jpg"), photo("b.jpg", {{"basic", {{"exposure", 5.01}}}})}), "{name}-{index}.{ext}"),
       "Number out of range"},
  };
  for (const auto& c : cases) {
    const Answer a = start(c.body);
    EXPECT_EQ(error_of(a), c.error) << c.body.dump();
  }
  // Nothing was started or written.
  EXPECT_TRUE(std::filesystem::is_empty(out));
  // A refused request must leave the single export permit free, or the next valid export would be
  // turned away as busy.
  EXPECT_EQ(core().pictures().export_permit().available(), 1u);
}

TEST_F(PictureExport, AcceptedExportsWriteEveryPhotoUnderItsName) {
  // Exposure 5 is the highest accepted value; the 5.01 in the previous test lies just beyond it.
  const json both = json::array({photo("2024/IMG_7.CR2", {{"basic", {{"exposure", 5}}}}), photo("2025/IMG_7.CR2")});
  const Answer accepted = start(request(both, "{name}-{index}.{ext}"));
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  const json answer = body(accepted);
  EXPECT_EQ(answer["total"], 2);
  EXPECT_EQ(answer["jobId"].get<std::string>().size(), 64u);
  const json status = finished(answer["jobId"]);
  // The whole object is compared, so a field added to or dropped from the status fails here.
  EXPECT_EQ(status, (json{{"completed", 2},
                          {"currentFile", nullptr},
                          {"details",
                           {{"completed",
                             {{{"outPath", (out / "IMG_7-1.jpeg").string()}, {"relPath", "2024/IMG_7.CR2"}},
                              {{"outPath", (out / "IMG_7-2.jpeg").string()}, {"relPath", "2025/IMG_7.CR2"}}}},
                            {"failed", json::array()}}},
                          {"error", nullptr},
                          {"failed", 0},
                          {"id", answer["jobId"]},
                          {"progress", 1.0},
                          {"state", "done"},
                          {"total", 2}}));
  // RAW sources reach the helper developed.
  EXPECT_EQ(read_file(out / "IMG_7-1.jpeg"), "rendered tiff");
  EXPECT_EQ(read_file(out / "IMG_7-2.jpeg"), "rendered tiff");

  // The edge values of the limits and the array form are accepted.
  json edges = request(json::array({photo("a.jpg")}), "{name}-q40.{ext}");
  edges["quality"] = 40;
  edges["longestEdge"] = 0;
  EXPECT_EQ(run(edges)["state"], "done");
  // The array form carries the same values by position: photos, folder, format, quality, longest
  // edge, template.
  const json array_form = json::array({json::array({photo("b.jpg")}), out.native(), "png", 100, 8192, "{name}.{ext}"});
  EXPECT_EQ(run(array_form)["state"], "done");
  EXPECT_EQ(read_file(out / "a-q40.jpeg"), "rendered a.jpg");
  EXPECT_EQ(read_file(out / "b.png"), "rendered b.jpg");
}

TEST_F(PictureExport, TheFirstFailedPhotoEndsTheJobAndNothingIsOverwritten) {
  // The second of three photos meets an existing file, so there is one success before the failure
  // and one photo that is never tried.
  write_file(out / "b.jpeg", "mine");
  const json status = run(request(json::array({photo("a.jpg"), photo("b.jpg"), photo("c.jpg")})));
  EXPECT_EQ(status["state"], "error");
  EXPECT_EQ(status["completed"], 1);
  EXPECT_EQ(status["failed"], 1);
  // Progress counts failed photos as well as completed ones: (1 + 1) / 3. Comparing the dumped
  // text pins the exact double.
  EXPECT_EQ(status["progress"].dump(), "0.6666666666666666");
  EXPECT_EQ(status["error"], "File already exists");
  EXPECT_EQ(status["currentFile"], nullptr);
  EXPECT_EQ(status["details"]["failed"], (json::array({{{"error", "File already exists"}, {"relPath", "b.jpg"}}})));
  EXPECT_EQ(status["details"]["completed"].size(), 1u);
  EXPECT_EQ(read_file(out / "b.jpeg"), "mine");
  EXPECT_EQ(read_file(out / "a.jpeg"), "rendered a.jpg");
  EXPECT_FALSE(std::filesystem::exists(out / "c.jpeg"));
  // No staged leftovers.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(out)) files += entry.is_regular_file();
  EXPECT_EQ(files, 2u);
}

TEST_F(PictureExport, OneJobAtATimeAndRevocationEndsIt) {
  // The helper must be replaced before the export starts; otherwise the job could end before the
  // second request arrives.
  waiting_helper();
  const Answer first = start(request(json::array({photo("a.jpg"), photo("b.jpg")})));
  ASSERT_EQ(first.status, 200);
  const std::string job = body(first)["jobId"];
  wait_for_file(home() / "started");
  const json running = body(get("/pictures/export-status?id=" + job));
  EXPECT_EQ(running["state"], "running");
  EXPECT_EQ(running["currentFile"], "a.jpg");
  // The text "0" also pins the number type, since a floating zero would be dumped as "0.0" while
  // comparing equal to 0.
  EXPECT_EQ(running["progress"].dump(), "0");
  const Answer second = start(request(json::array({photo("c.jpg")})));
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(error_of(second), "Too many requests");

  const std::string out_id = [&] {
    // The snapshot needs a name of its own: looping directly over a member of the temporary would
    // leave the loop with a dangling reference.
    const json snapshot = core().snapshot();
    for (const json& grant : snapshot["grants"])
      if (grant["available"] == true && grant["path"] == out.native()) return grant["id"].get<std::string>();
    return std::string();
  }();
  ASSERT_TRUE(core().revoke_grant(out_id));
  // "go" does not exist yet, so the helper is still looping. The job can end here only because
  // revocation cuts the wait short, not because the photo was finished.
  const json ended = finished(job);
  EXPECT_EQ(ended["state"], "error");
  EXPECT_EQ(ended["error"], "Access denied");
  EXPECT_EQ(ended["completed"], 0);
  EXPECT_TRUE(std::filesystem::is_empty(out));

  // The permit is back: a new export is accepted.
  write_file(home() / "go", "");
  ASSERT_TRUE(core().grant_folder(kOrigin, out, true));
  EXPECT_EQ(run(request(json::array({photo("c.jpg")})))["state"], "done");
}

TEST_F(PictureExport, TheStandInHelperWritesTheEditedPhoto) {
  const auto helper = home() / "tools" / "helper";
  // The script from the set-up has to go first, because `create_symlink` fails when the path
  // already exists.
  std::filesystem::remove(helper);
  std::filesystem::create_symlink(std::filesystem::path(QUILLMOOR_BINARY_DIR) / "app/tarnwick-quillmoor-pictures", helper);
  // 64x48: bright red and blue on top, darker below.
  std::string ppm = "P6 64 48 255\n";
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      // The two brightness levels mark the upper and lower half, so the colours in the result
      // reveal which rows the crop kept.
      const int hi = y < 24 ? 220 : 150, lo = y < 24 ? 40 : 30;
      ppm += x < 32 ? std::string{char(hi), char(lo), char(lo)} : std::string{char(lo), char(lo), char(hi)};
    }
  write_file(home() / "two.ppm", ppm);
  ASSERT_EQ(testing::run_command("/usr/bin/ffmpeg -loglevel error -y -i '" + (home() / "two.ppm").string() + "' '" +
                                 (photos / "two.png").string() + "'")
                .exit_code,
            0);

  // Turned a quarter clockwise the left side is on top; mirrored, the
  // picture's top rows are on the left, and the crop keeps them.
  const json stack = {{"basic", {{"exposure", -1}, {"saturation", -100}}},
                      {"geometry", {{"crop", {{"x", 0}, {"y", 0}, {"w", 0.5}, {"h", 1}}}, {"flipH", true}, {"orientation", 90}}}};
  json body = request(json::array({photo("two.png", stack)}));
  body["format"] = "png";
  // Zero sets no limit on the longest edge, so the cropped size comes through unscaled and pixels
  // can be checked by position.
  body["longestEdge"] = 0;
  ASSERT_EQ(run(body)["state"], "done");

  const std::string file = (out / "two.png").string();
  EXPECT_EQ(testing::run_command("/usr/bin/ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + file + "'").out,
            "24,64\n");
  const std::string pixels =
      testing::run_command("/usr/bin/ffmpeg -v error -i '" + file + "' -f rawvideo -pix_fmt rgb24 -").out;
  // The pixel reads below index without a bounds check and rely on this exact size.
  ASSERT_EQ(pixels.size(), 24u * 64 * 3);
  // Half the light, then the grey of the encoded colour.
  auto law = [](double hi, double lo, bool red) {
    auto half = [](double v) {
      v /= 255;
      const double linear = (v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4)) / 2;
      return 255 * (linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055);
    };
    return red ? 0.2126 * half(hi) + 0.7874 * half(lo) : 0.9278 * half(lo) + 0.0722 * half(hi);
  };
  // Plain `char` may be signed, which would turn values above 127 negative.
  auto at = [&](int x, int y, int channel) { return static_cast<unsigned char>(pixels[(y * 24 + x) * 3 + channel]); };
  // The corners of each colour block are probed, so a boundary shifted from row 32 shows up. All
  // three channels must agree because the result is grey.
  for (int channel = 0; channel < 3; ++channel) {
    EXPECT_NEAR(at(0, 0, channel), law(220, 40, true), 1) << channel;
    EXPECT_NEAR(at(23, 31, channel), law(220, 40, true), 1) << channel;
    EXPECT_NEAR(at(0, 32, channel), law(220, 40, false), 1) << channel;
    EXPECT_NEAR(at(23, 63, channel), law(220, 40, false), 1) << channel;
  }
}

TEST_F(PictureExport, ThirtyMinutesAfterItsStartAJobTakesNoFurtherPhoto) {
  waiting_helper();
  const Answer accepted = start(request(json::array({photo("a.jpg"), photo("b.jpg")})));
  ASSERT_EQ(accepted.status, 200);
  wait_for_file(home() / "started");
  // The clock has to move while the first photo is held in the helper. That photo still completes
  // after the release, and the time limit stops the job before "b.jpg".
  clock->advance(std::chrono::seconds(1801));
  write_file(home() / "go", "");
  const json status = finished(body(accepted)["jobId"]);
  EXPECT_EQ(status["completed"], 1);
  EXPECT_EQ(status["error"], "Picture export exceeded thirty minutes");
  EXPECT_TRUE(std::filesystem::exists(out / "a.jpeg"));
}

TEST_F(PictureExport, StatusBelongsToTheOriginAndTokenAndFinishedJobsArePrunedLater) {
  const std::string job = body(start(request(json::array({photo("a.jpg")}))))["jobId"];
  EXPECT_EQ(finished(job)["state"], "done");
  const std::string status = "/pictures/export-status?id=" + job;
  EXPECT_EQ(error_of(get_from_other(status)), "Access denied");
  EXPECT_EQ(error_of(get("/pictures/export-status")), "Expected job id");
  // An unknown id gets the same answer as another origin's job, so the reply does not reveal
  // whether a job exists.
  EXPECT_EQ(error_of(get("/pictures/export-status?id=" + std::string(64, 'a'))), "Access denied");

  // Twenty-nine minutes on it is still there, and a later export prunes it
  // only from thirty minutes after its creation.
  clock->advance(std::chrono::minutes(29));
  EXPECT_EQ(get(status).status, 200);
  // At this point the first job is 29 minutes old and survives the pruning that an export
  // triggers.
  EXPECT_EQ(run(request(json::array({photo("b.jpg")})))["state"], "done");
  EXPECT_EQ(get(status).status, 200);
  clock->advance(std::chrono::minutes(1));
  EXPECT_EQ(get(status).status, 200);  // nothing prunes without an export
  // Now it is exactly 30 minutes old, and this third export removes it.
  const json third = run(request(json::array({photo("c.jpg")})));
  EXPECT_EQ(third["state"], "done");
  const std::string kept = third["id"];
  EXPECT_EQ(error_of(get(status)), "Access denied");

  // After re-pairing, the origin's new token does not reach the old token's jobs.
  const std::string last = "/pictures/export-status?id=" + kept;
  EXPECT_EQ(get(last).status, 200);
  // Pairing the same origin again returns a fresh token; the `get` above without an explicit token
  // still reached the job.
  const std::string repaired = server->pair(kOrigin);
  EXPECT_EQ(error_of(get(last, repaired)), "Access denied");
}

// A page exporting one photo at a time, 65 times in a few minutes: every
// export is accepted, the oldest finished job makes room for the 65th and
// the rest stay readable.
TEST_F(PictureExport, SixtyFiveExportsInARowAreAllAccepted) {
  std::vector<std::string> jobs;
  for (int i = 1; i <= 65; ++i) {
    // The number in the template gives every export its own file name, since existing files are
    // not overwritten and a repeat would fail.
    const Answer accepted = start(request(json::array({photo("a.jpg")}), "{name}-" + std::to_string(i) + ".{ext}"));
    ASSERT_EQ(accepted.status, 200) << "export " << i << ": " << accepted.body;
    jobs.push_back(body(accepted)["jobId"]);
    // Each job must have ended before the next request, because only one export may run at a time.
    ASSERT_EQ(finished(jobs.back())["state"], "done") << "export " << i;
    // Distinct creation times make the first job clearly the oldest. The whole run covers only 130
    // seconds, so the first job disappears because the map is full, not because of its age.
    clock->advance(std::chrono::seconds(2));
  }
  EXPECT_EQ(error_of(get("/pictures/export-status?id=" + jobs.front())), "Access denied");
  for (std::size_t i = 1; i < jobs.size(); ++i)
    EXPECT_EQ(get("/pictures/export-status?id=" + jobs[i]).status, 200) << "job " << i + 1;
  EXPECT_EQ(read_file(out / "a-65.jpeg"), "rendered a.jpg");
}

}  // namespace
}  // namespace quillmoor::test
