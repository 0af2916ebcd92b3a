/*
 * Checks the embedded fonts and the two users of them: TextLayer, which answers jobs from its own
 * thread, and TextExport, which renders in the caller's thread and keeps its layer until the
 * overlay key changes. The font tests go from the file table through the manifest to the built
 * book, then to a whole player without font files. The threading tests pass in their own Render
 * and an answer callback, and use a mutex and condition variable to hold the worker at a known
 * point, so the outcome does not depend on timing.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MULTIPLE_MASTERS_H

#include <nlohmann/json.hpp>

#include "support/driver.h"
#include "support/gpu_fixture.h"
#include "textlayer/fonts.h"
#include "textlayer/text_layer.h"

namespace player::textlayer {
namespace {

namespace model = strandel::model;

// Each search resumes one character after the last hit, so overlapping hits count too: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Both ends of a range belong to it, so a range of a single code point has equal ends.
bool covers(const strandel::text::FaceEntry& face, std::uint32_t cp) {
  for (const auto& [a, b] : face.ranges)
    if (cp >= a && cp <= b) return true;
  return false;
}

TEST(EmbeddedFonts, TheBookHoldsEveryFamilyAndSubset) {
  const auto table = fonts::embedded();
  ASSERT_EQ(table.size(), 35u);
  EXPECT_TRUE(std::ranges::is_sorted(table, {}, &fonts::File::name));
  const auto& book = *fonts::book();
  EXPECT_EQ(book.fonts.size(), 35u);
  // More faces than files: one variable font file can serve several weights, each with its own
  // face entry.
  ASSERT_EQ(book.faces.size(), 71u);
  std::set<std::string> families;
  for (const auto& face : book.faces) families.insert(face.family);
  EXPECT_EQ(families.size(), 14u);
  EXPECT_TRUE(families.contains("inter"));
  EXPECT_TRUE(families.contains("dm serif display"));
  for (const auto& face : book.faces) {
    // U+0105 stands for the extended Latin subset and U+00E9 for the basic one. Comparing the two
    // answers with NE makes a face cover exactly one of them; both or neither fails.
    const bool ext = covers(face, 0x0105);
    EXPECT_NE(ext, covers(face, 0x00E9)) << face.family << " " << face.weight;
    // Combining marks must be in both subsets, so that a mark can be drawn from the same face as
    // the letter it sits on.
    for (std::uint32_t mark : {0x0304u, 0x0308u, 0x0329u}) EXPECT_TRUE(covers(face, mark)) << mark;
  }
}

// The files themselves, read by FreeType, agree with what the manifest says of them.
TEST(EmbeddedFonts, FilesAgreeWithTheManifest) {
  FT_Library ft = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&ft), 0);
  const auto manifest = nlohmann::json::parse(fonts::embedded_manifest());
  for (const auto& face_entry : manifest["faces"]) {
    const std::string name = face_entry["file"];
    SCOPED_TRACE(name);
    const auto file = std::ranges::find(fonts::embedded(), std::string_view(name), &fonts::File::name);
    // Comparing with a second embedded() call works because both calls give a view of the same
    // table, not a fresh copy.
    ASSERT_NE(file, fonts::embedded().end());
    FT_Face face = nullptr;
    // FreeType does not copy the bytes, so they must stay in place until FT_Done_Face; the
    // embedded table does.
    ASSERT_EQ(FT_New_Memory_Face(ft, file->bytes.data(), static_cast<FT_Long>(file->bytes.size()), 0, &face), 0);
    if (name.find("latin-ext") != std::string::npos) {
      EXPECT_NE(FT_Get_Char_Index(face, 0x0105), 0u);
    } else {
      EXPECT_NE(FT_Get_Char_Index(face, 0x00E9), 0u);
      EXPECT_EQ(FT_Get_Char_Index(face, 0x0105), 0u);
    }
    FT_MM_Var* axes = nullptr;
    if (FT_HAS_MULTIPLE_MASTERS(face) && FT_Get_MM_Var(face, &axes) == 0) {
      const double weight = face_entry["weight"].get<double>();
      // Stays false when the font has axes but none for weight, so such a file fails the check
      // too.
      bool held = false;
      for (FT_UInt a = 0; a < axes->num_axis; ++a) {
        if (axes->axis[a].tag != FT_MAKE_TAG('w', 'g', 'h', 't')) continue;
        // Axis limits are 16.16 fixed point: a stored 26214400 divided by 65536 is weight 400.
        held = axes->axis[a].minimum / 65536.0 <= weight && weight <= axes->axis[a].maximum / 65536.0;
      }
      EXPECT_TRUE(held) << weight;
      FT_Done_MM_Var(ft, axes);
    } else {
      // One file a weight: its name says which.
      EXPECT_NE(name.find("-" + std::to_string(face_entry["weight"].get<int>()) + ".ttf"), std::string::npos);
    }
    FT_Done_Face(face);
  }
  FT_Done_FreeType(ft);
}

// The copies keep the table's order, but their bytes are still views of the embedded data.
// Shortening a view in a copy leaves the embedded table as it was.
std::vector<fonts::File> without(std::string_view name) {
  std::vector<fonts::File> files;
  for (const auto& f : fonts::embedded())
    if (f.name != name) files.push_back(f);
  return files;
}

TEST(EmbeddedFonts, AMissingOrBrokenFileGivesOneLineAndAnEmptyBook) {
  ::testing::internal::CaptureStderr();
  // One absent file out of 35 must empty the whole book, not just drop its own family.
  const auto missing = fonts::build(fonts::embedded_manifest(), without("inter-latin-ext.ttf"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(err, "fonts: font ontbreekt: inter-latin-ext.ttf"), 1u) << err;
  // Counting line ends as well shows that nothing else was written beside the expected message.
  EXPECT_EQ(count(err, "\n"), 1u) << err;
  EXPECT_TRUE(missing->faces.empty());
  EXPECT_TRUE(missing->fonts.empty());

  auto files = without("");
  const auto original = std::ranges::find(files, std::string_view("oswald-latin.ttf"), &fonts::File::name);
  ASSERT_NE(original, files.end());
  // The name is still found but only 40 bytes remain, so this reaches the validity check rather
  // than the missing-file one.
  original->bytes = original->bytes.first(40);
  ::testing::internal::CaptureStderr();
  const auto truncated = fonts::build(fonts::embedded_manifest(), files);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(err, "fonts: geen geldig font: oswald-latin.ttf"), 1u) << err;
  EXPECT_TRUE(truncated->faces.empty());

  // With the empty book jobs are still answered, without an overlay.
  auto layer = TextLayer::start(missing);
  ASSERT_TRUE(layer);
  auto project = std::make_shared<const model::Project>();
  (*layer)->send(Job{project, 0, 64, 36, 7});
  std::vector<Answer> answers;
  // The answer comes from the thread; wait for it to be queued.
  while (answers.empty()) {
    answers = (*layer)->take();
    if (answers.empty()) std::this_thread::yield();
  }
  // The key comes back unchanged from the job, which is how a caller matches an answer to its
  // request.
  EXPECT_EQ(answers[0].key, 7u);
  EXPECT_FALSE(answers[0].overlay);
}

// A player built without its font files says so once and goes on drawing.
TEST(EmbeddedFonts, APlayerWithoutItsFontFilesKeepsPlaying) {
  testing::Driver::Options options;
  options.program = PLAYER_FONTLESS;
  testing::Driver player(options);
  ASSERT_TRUE(player.wait_for("hello"));
  const std::string line = "fonts: font ontbreekt: inter-latin-ext.ttf";
  ASSERT_TRUE(player.wait_stderr(line));
  const testing::json captions = {{"id", "t1"},
                                  {"type", "text"},
                                  {"clips", testing::json::array({{{"id", "k1"},
                                                                   {"type", "text"},
                                                                   {"text", "Hallo"},
                                                                   {"style", testing::json::object()},
                                                                   {"startTime", 0},
                                                                   {"duration", 10}}})}};
  auto project = testing::project(10, 30);
  project["timeline"]["tracks"].push_back(captions);
  ASSERT_TRUE(player.send({{"type", "project"}, {"project", project}}));
  // Starting at second 1 of a 10-second project leaves enough to play that the three states below
  // arrive before the end.
  ASSERT_TRUE(player.send({{"type", "play"}, {"t", 1}}));
  // States while playing come from the frame loop: it keeps running.
  for (int i = 0; i < 3; ++i) {
    auto state = player.wait_for("state");
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["playing"], true);
  }
  ASSERT_TRUE(player.send({{"type", "pause"}, {"t", 2}}));
  player.close_input();
  // The end of input is an ordinary way to stop: the player must exit with 0, not by a signal,
  // which would give 128 or more.
  EXPECT_EQ(player.wait_exit(), 0);
  EXPECT_EQ(count(player.stderr_text(), line), 1u) << player.stderr_text();
  // The shorter prefix also catches a different font message, which the count of the full line
  // would miss.
  EXPECT_EQ(count(player.stderr_text(), "fonts: "), 1u) << player.stderr_text();
}

// Jobs that arrive while one renders are dropped except the newest.
// Captions written with CRLF line ends or tabs: the embedded fonts have no
// glyph for those characters, and none may show as a missing-glyph box.
TEST(EmbeddedFonts, LineEndsAndTabsDrawLikeTheirPlainForms) {
  // Renders one caption at 640 × 360, one second into its five, with nothing varying between calls
  // but the text.
  const auto overlay = [](std::string text) {
    model::Project p;
    model::Track track;
    track.id = "t";
    track.type = model::TrackType::text;
    model::Clip c;
    c.id = "c";
    c.type = "text";
    c.start_time = 0;
    c.duration = 5;
    c.text = std::move(text);
    c.style = model::JsonValue::parse(R"({"boxColor":"#0000ff"})");
    track.clips.push_back(c);
    p.timeline.tracks.push_back(std::move(track));
    return strandel::text::render_text_overlay(p, 640, 360, *fonts::book(), 1);
  };
  // The expected forms: CRLF is one line break, a carriage return at the end disappears, and a tab
  // or a lone carriage return inside the text becomes a space.
  const std::pair<std::string, std::string> cases[] = {
      {"Eerste regel\r\nTweede", "Eerste regel\nTweede"},
      {"Aan het eind\r", "Aan het eind"},
      {"een\ttab", "een tab"},
      {"en\rzo", "en zo"},
  };
  for (const auto& [written, plain] : cases) {
    SCOPED_TRACE(written);
    const auto a = overlay(written), b = overlay(plain);
    ASSERT_TRUE(a && b);
    EXPECT_EQ((std::array{a->x0, a->y0, a->x1, a->y1}), (std::array{b->x0, b->y0, b->x1, b->y1}));
    EXPECT_TRUE(a->pixels == b->pixels);
  }
}

// Job 1 is held inside its render while 2, 3 and 4 arrive. Each newer job replaces the waiting
// one, so after the release only 4 is rendered, giving two renders and two answers for four jobs.
TEST(TextLayer, RendersOnlyTheNewestOfTheWaitingJobs) {
  std::mutex m;
  std::condition_variable cv;
  bool started = false, released = false;
  std::vector<double> rendered;
  std::atomic<int> answers_seen = 0;
  // Runs on the layer's thread and uses the locals above by reference; they are declared before
  // the layer, so they are destroyed after it.
  Render render = [&](const model::Project&, std::uint32_t, std::uint32_t, const FontBook&, double t) {
    std::unique_lock lock(m);
    rendered.push_back(t);
    started = true;
    cv.notify_all();
    // The wait frees the mutex, so the test can go on meanwhile. Since `released` stays true, the
    // render of job 4 passes straight through.
    cv.wait(lock, [&] { return released; });
    return std::optional<Overlay>{};
  };
  auto layer = TextLayer::start(std::make_shared<const FontBook>(), render, [&] {
    ++answers_seen;
    cv.notify_all();
  });
  ASSERT_TRUE(layer);
  auto project = std::make_shared<const model::Project>();
  (*layer)->send(Job{project, 1, 8, 8, 1});
  {
    std::unique_lock lock(m);
    // Without this wait job 1 might still be queued when the others arrive and be replaced itself,
    // so it would never render.
    cv.wait(lock, [&] { return started; });
  }
  // The key repeats the time, so an answer tells which job it belongs to.
  for (double t : {2.0, 3.0, 4.0}) (*layer)->send(Job{project, t, 8, 8, static_cast<std::uint64_t>(t)});
  {
    std::lock_guard lock(m);
    released = true;
  }
  cv.notify_all();
  std::vector<Answer> answers;
  while (answers.size() < 2) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return answers_seen.load() >= 2; });
    // Unlocked before take(), so the test's mutex is not held during a call into the layer.
    lock.unlock();
    for (auto& a : (*layer)->take()) answers.push_back(std::move(a));
  }
  EXPECT_EQ(rendered, (std::vector<double>{1, 4}));
  EXPECT_EQ(answers[1].key, 4u);
}

// A loop that does not take its answers: the newest few wait, oldest first.
TEST(TextLayer, UntakenAnswersKeepToTheirRoom) {
  // Jobs go in one at a time, each waiting for its answer, so none is replaced in the queue and
  // all 20 are answered. What is limited here is the list of answers nobody takes.
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t answered = 0;
  Render render = [](const model::Project&, std::uint32_t, std::uint32_t, const FontBook&, double) {
    return std::optional<Overlay>{};
  };
  auto layer = TextLayer::start(std::make_shared<const FontBook>(), render, [&] {
    std::lock_guard lock(m);
    ++answered;
    cv.notify_all();
  });
  ASSERT_TRUE(layer);
  auto project = std::make_shared<const model::Project>();
  constexpr std::uint64_t kJobs = 20;
  for (std::uint64_t key = 1; key <= kJobs; ++key) {
    (*layer)->send(Job{project, 0, 8, 8, key});
    std::unique_lock lock(m);
    // Equality holds because each job adds exactly one answer and keys count up from 1.
    cv.wait(lock, [&] { return answered == key; });
  }
  const auto answers = (*layer)->take();
  ASSERT_EQ(answers.size(), TextLayer::kAnswersKept);
  // The oldest answers are the ones dropped. With room for 4, say, the keys left would be 20 - 4 +
  // 1 = 17 up to 20, in that order.
  for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i].key, kJobs - TextLayer::kAnswersKept + 1 + i);
}

// Two captions back to back, each `end` seconds long: captioned(2) shows "Hallo" from 0 to 2 and
// "Daarna" from 2 to 4.
model::Project captioned(double end) {
  model::Project p;
  model::Track track;
  track.id = "t";
  track.type = model::TrackType::text;
  model::Clip c;
  c.id = "c";
  c.type = "text";
  c.start_time = 0;
  c.duration = end;
  c.text = "Hallo";
  c.style = model::JsonValue::parse("{}");
  track.clips.push_back(c);
  // push_back stored a copy, so the same clip can be changed for the second caption; it keeps the
  // duration, type and style.
  c.id = "d";
  c.start_time = end;
  c.text = "Daarna";
  track.clips.push_back(c);
  p.timeline.tracks.push_back(std::move(track));
  return p;
}

// TextExport uploads its overlay as a texture, so these tests need the fixture's device and
// compositor.
class TextExportTest : public testing::GpuTest {};

// An unchanged key renders nothing, a changed one once; each run starts afresh.
TEST_F(TextExportTest, RendersOnlyWhenTheKeyChanges) {
  int renders = 0;
  // Stands in for real text drawing: counts its calls and returns an opaque white picture of the
  // requested size, so no fonts are needed and the book can be empty.
  Render render = [&](const model::Project&, std::uint32_t w, std::uint32_t h, const FontBook&, double) {
    ++renders;
    Overlay o;
    o.width = w;
    o.height = h;
    o.pixels.assign(static_cast<std::size_t>(w) * h * 4, 255);
    return std::optional<Overlay>(std::move(o));
  };
  const auto project = captioned(2);
  // A key of 0 would mean no overlay at all, and the render counts below would prove nothing.
  ASSERT_NE(strandel::text::overlay_key(project, 0.5), 0u);
  for (int run = 0; run < 2; ++run) {
    renders = 0;
    // A new object for each run: the remembered key lives in it, so the second run must render
    // again for the same time.
    TextExport text(std::make_shared<const FontBook>(), render);
    gpu::LayerTex* first = text.layer(*compositor_, project, 16, 9, 0.5);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->text_overlay);
    EXPECT_EQ(renders, 1);
    const auto key = strandel::text::overlay_key(project, 0.5);
    // Steps through times that share the first key, beginning with 0.5 again, and stops early
    // should the key change before second 2.
    for (double t = 0.5; t < 2 && strandel::text::overlay_key(project, t) == key; t += 0.01) {
      EXPECT_TRUE(text.layer(*compositor_, project, 16, 9, t));
    }
    EXPECT_EQ(renders, 1);
    // At 2.5 the second caption is showing, so the key differs and exactly one more render
    // follows.
    EXPECT_TRUE(text.layer(*compositor_, project, 16, 9, 2.5));
    EXPECT_EQ(renders, 2);
  }
  // A key of 0 shows nothing.
  TextExport text(std::make_shared<const FontBook>(), render);
  // A project without tracks has nothing to show, so the result is null rather than an empty
  // layer.
  EXPECT_FALSE(text.layer(*compositor_, model::Project{}, 16, 9, 0.5));
}

}  // namespace
}  // namespace player::textlayer
