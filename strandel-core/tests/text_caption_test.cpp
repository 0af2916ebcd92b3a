/*
 * Pins how a project's text clips become an RGBA overlay at one moment, and how a key tells
 * whether that picture has changed. The helpers build a one-track project from clips with JSON
 * styles, then measure a rendered overlay by scanning its pixels for colour classes, so placement
 * is checked by bounds rather than by exact images. Selection, keys, line wrapping and animation
 * values are also checked directly, without rendering. In a style, x and y are percentages of the
 * frame while fontSize is in pixels.
 */
#include "strandel/text/caption.h"

#include <gtest/gtest.h>

#include <cmath>

#include "text_fonts.h"

namespace strandel::text {
namespace {

using Json = model::JsonValue;
using testing::dejavu_book;

// The style is raw JSON, so a test states only the keys it overrides; "{}" leaves the style at its
// defaults.
model::Clip caption(std::string id, double start, double duration, std::string text, const char* style = "{}") {
  model::Clip c;
  c.id = std::move(id);
  c.type = "text";
  c.start_time = start;
  c.duration = duration;
  c.text = std::move(text);
  c.style = Json::parse(style);
  return c;
}

model::Project project_of(std::vector<model::Clip> clips) {
  model::Project p;
  model::Track track;
  track.id = "t";
  track.type = model::TrackType::text;
  track.clips = std::move(clips);
  p.timeline.tracks.push_back(std::move(track));
  return p;
}

struct Px {
  std::uint8_t r, g, b, a;
};
Px px(const Overlay& o, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &o.pixels[(std::size_t{y} * o.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Bounds of the pixels matching `pred` (x1, y1 exclusive); all zero when none.
template <class Pred>
std::array<std::uint32_t, 4> where(const Overlay& o, Pred pred) {
  // Starts inverted, so the first match sets all four sides. A match makes b[2] at least 1, which
  // is why b[2] == 0 afterwards can only mean that nothing matched.
  std::array<std::uint32_t, 4> b{o.width, o.height, 0, 0};
  for (std::uint32_t y = 0; y < o.height; ++y) {
    for (std::uint32_t x = 0; x < o.width; ++x) {
      if (!pred(px(o, x, y))) continue;
      b = {std::min(b[0], x), std::min(b[1], y), std::max(b[2], x + 1), std::max(b[3], y + 1)};
    }
  }
  if (b[2] == 0) b = {0, 0, 0, 0};
  return b;
}

// Channels are premultiplied, so faint edge pixels have small values and the alpha floor drops
// them. With g = b = 50 red must exceed 3 × 50 + 40 = 190; white fails, as 255 is below 805.
bool reddish(Px p) { return p.a > 100 && p.r > 3 * std::max(p.g, p.b) + 40; }
bool whitish(Px p) { return p.a > 200 && p.r > 200 && p.g > 200 && p.b > 200; }

TEST(TextCaption, ActiveClipsAndTheKey) {
  // Clip a spans 1 to 3 and b 2 to 3. The others span 0 to 10 and each fails one condition: a
  // disabled track, a track not set to text, and a type spelled "Text", since the match is
  // case-sensitive.
  auto p = project_of({caption("a", 1, 2, "Hallo"), caption("b", 2, 1, "  ")});
  model::Track disabled;
  disabled.type = model::TrackType::text;
  disabled.disabled = true;
  disabled.clips.push_back(caption("c", 0, 10, "x"));
  p.timeline.tracks.push_back(disabled);
  model::Track video;
  video.clips.push_back(caption("d", 0, 10, "x"));
  p.timeline.tracks.push_back(video);
  p.timeline.tracks[0].clips.push_back(caption("e", 0, 10, "x"));
  p.timeline.tracks[0].clips.back().type = "Text";

  // Only the excluded clips cover 0.5, so an empty list here proves the filters.
  EXPECT_TRUE(active_text_clips(p, 0.5).empty());
  EXPECT_EQ(overlay_key(p, 0.5), 0u);
  EXPECT_FALSE(render_text_overlay(p, 64, 64, dejavu_book(), 0.5));
  ASSERT_EQ(active_text_clips(p, 2).size(), 2u);
  EXPECT_EQ(active_text_clips(p, 2)[1]->id, "b");
  EXPECT_TRUE(active_text_clips(p, 3).empty());  // the end is exclusive

  const auto k1 = overlay_key(p, 1.2);
  // 0 is the key for no active clip; the set low bit keeps a real key from being 0.
  EXPECT_EQ(k1 & 1, 1u);
  EXPECT_EQ(overlay_key(p, 1.9), k1);  // a static caption keeps its key
  EXPECT_NE(overlay_key(p, 2.1), k1);  // another clip became active
  auto moved = p;
  moved.timeline.tracks[0].clips[0].start_time = 1.1;
  EXPECT_NE(overlay_key(moved, 1.2), k1);

  // Only spaces: a key, but nothing painted.
  const auto spaces = project_of({caption("b", 0, 1, "   ")});
  EXPECT_NE(overlay_key(spaces, 0.5), 0u);
  EXPECT_FALSE(render_text_overlay(spaces, 64, 64, dejavu_book(), 0.5));
  EXPECT_FALSE(render_text_overlay(project_of({caption("a", 0, 1, "Hi")}), 0, 64, dejavu_book(), 0.5));
  EXPECT_FALSE(render_text_overlay(project_of({caption("a", 0, 1, "Hi", R"({"fontSize":0})")}), 64, 64,
                                   dejavu_book(), 0.5));
}

TEST(TextCaption, KeyFollowsTheAnimationPhase) {
  const auto p = project_of({caption("a", 0, 10, "een twee drie", R"({"entryAnim":"waveup"})")});
  EXPECT_NE(overlay_key(p, 0.05), overlay_key(p, 0.06));
  // Words start at 0, 0.055 and 0.11 and an entry is at rest after 0.3 s, so nothing moves after
  // 0.41.
  EXPECT_EQ(overlay_key(p, 1.0), overlay_key(p, 2.0));  // every word at rest
  const auto h = project_of({caption("a", 0, 10, "een twee drie", R"({"entryAnim":"highlight"})")});
  // The active word is the time divided by 0.055, rounded down: 0.01 and 0.05 give word 0, 0.06
  // gives word 1, and 0.2 gives 3, held at the last index, 2.
  EXPECT_EQ(overlay_key(h, 0.01), overlay_key(h, 0.05));
  EXPECT_NE(overlay_key(h, 0.05), overlay_key(h, 0.06));
  EXPECT_EQ(overlay_key(h, 0.2), overlay_key(h, 5));
  // Timings before the first start: no active word, hashed as -1, like an empty text.
  auto timed = caption("a", 0, 10, "een twee", R"({"entryAnim":"highlight"})");
  timed.word_timings = std::vector<model::WordTiming>{{"een", 1, 1.5}, {"twee", 2, 2.5}};
  // The two clips share id and start but not text, and the keys still match: equal keys do not
  // prove equal text.
  EXPECT_EQ(overlay_key(project_of({timed}), 0.5),
            overlay_key(project_of({caption("a", 0, 10, "", R"({"entryAnim":"highlight"})")}), 0.5));
}

TEST(TextCaption, Wrapping) {
  const FontBook book = dejavu_book();
  FontCache cache(book);
  const FontSel sel(book, "Inter", 400, 20);
  using Lines = std::vector<std::string>;
  EXPECT_EQ(wrap_lines(cache, sel, "A\n\nB", 1000), (Lines{"A", "", "B"}));
  EXPECT_EQ(wrap_lines(cache, sel, "", 1000), (Lines{""}));
  EXPECT_EQ(wrap_lines(cache, sel, "   ", 1000), (Lines{""}));
  EXPECT_EQ(wrap_lines(cache, sel, "  a  b", 1000), (Lines{"a  b"}));
  const float two = cache.measure(sel, "aa bb");
  // A line exactly as wide as the limit still fits, so the break comes only before cc.
  EXPECT_EQ(wrap_lines(cache, sel, "aa bb cc", two), (Lines{"aa bb", "cc"}));
  // The second space would overflow: the empty word starts the next line.
  EXPECT_EQ(wrap_lines(cache, sel, "aa bb  cc", two), (Lines{"aa bb", "cc"}));
  const float with_space = cache.measure(sel, "aa bb ");
  // Splitting at each space gives aa, bb, an empty word and cc. Room for the trailing space lets
  // the empty word stay on the first line, which then ends in a space.
  EXPECT_EQ(wrap_lines(cache, sel, "aa bb  cc", with_space), (Lines{"aa bb ", "cc"}));
  EXPECT_EQ(wrap_lines(cache, sel, "superlangwoord x", 5), (Lines{"superlangwoord", "x"}));
}

TEST(TextCaption, EntryAnimations) {
  // Offset and scale move together: 1 − scale is offset / 300, as 17.65 / 300 = 0.0588 gives
  // 0.9412. Alpha follows time / 0.1875 here, so 0.06 gives 0.32 and 0.15 gives 0.8.
  auto a = entry_anim(EntryAnim::waveup, 0.06);
  EXPECT_NEAR(a.offset, 17.65f, 0.01f);
  EXPECT_NEAR(a.scale, 0.9412f, 0.0001f);
  EXPECT_NEAR(a.alpha, 0.32f, 1e-5f);
  a = entry_anim(EntryAnim::waveup, 0.15);
  EXPECT_NEAR(a.offset, -5.26f, 0.01f);
  EXPECT_NEAR(a.scale, 1.0175f, 0.0001f);
  EXPECT_NEAR(a.alpha, 0.8f, 1e-5f);
  a = entry_anim(EntryAnim::waveup, 0.3);
  EXPECT_EQ(a.scale, 1.0f);
  EXPECT_EQ(a.offset, 0.0f);
  EXPECT_EQ(a.alpha, 1.0f);
  EXPECT_FALSE(entry_anim(EntryAnim::waveup, -0.01).drawn);
  EXPECT_EQ(entry_anim(EntryAnim::waveup, 0).alpha, 0.0f);
  EXPECT_EQ(entry_anim(EntryAnim::pop, 0.06).offset, 0.0f);  // pop does not rise
  EXPECT_NEAR(entry_anim(EntryAnim::pop, 0.06).scale, 0.9412f, 0.0001f);
  EXPECT_NEAR(entry_anim(EntryAnim::reveal, 0.09).alpha, 0.5f, 1e-5f);
  EXPECT_EQ(entry_anim(EntryAnim::reveal, 0.18).alpha, 1.0f);
  EXPECT_FALSE(entry_anim(EntryAnim::reveal, -0.1).drawn);
  // Highlight shows the words from the start and only marks one of them, so a negative time does
  // not hide a word.
  EXPECT_TRUE(entry_anim(EntryAnim::highlight, -5).drawn);

  const std::vector<double> starts{1.0, 2.0};
  EXPECT_EQ(active_word(5, nullptr, 0), 0u);
  // Without timings 0.2 / 0.055 = 3.6 gives word 3, and a late time holds the last index.
  EXPECT_EQ(active_word(5, nullptr, 0.2), 3u);
  EXPECT_EQ(active_word(5, nullptr, 100), 4u);
  EXPECT_FALSE(active_word(2, &starts, 0.5));
  EXPECT_EQ(active_word(2, &starts, 1.5), 0u);
  EXPECT_FALSE(active_word(0, nullptr, 1));
}

TEST(TextCaption, DefaultCaptionSitsAtTheAnchorWithItsShadow) {
  const auto p = project_of({caption("a", 0, 5, "Hallo wereld")});
  const Style st = Style::of(p.timeline.tracks[0].clips[0]);
  EXPECT_EQ(st.size, 48.0f);
  EXPECT_EQ(st.color, (Color{1, 1, 1, 1}));
  ASSERT_TRUE(st.shadow);
  EXPECT_EQ(st.shadow->r + st.shadow->g + st.shadow->b, 0.0f);
  const LineLayout one = line_layout(st, 1920, 1080, 1);
  // The default anchor is half the width and nine tenths of the height: 1920 × 0.5 = 960, 1080 ×
  // 0.9 = 972. A line is 1.2 × 48 = 57.6 high.
  EXPECT_NEAR(one.x, 960, 1e-6);
  EXPECT_NEAR(one.y, 972, 1e-6);
  EXPECT_NEAR(one.line_height, 57.6, 1e-6);
  ASSERT_EQ(one.middles.size(), 1u);
  EXPECT_NEAR(one.middles[0], 972, 1e-6);
  // Three lines centred on the anchor.
  const LineLayout three = line_layout(st, 1920, 1080, 3);
  ASSERT_EQ(three.middles.size(), 3u);
  EXPECT_NEAR(three.middles[0], 972 - 57.6, 1e-6);
  EXPECT_NEAR(three.middles[1], 972, 1e-6);
  EXPECT_NEAR(three.middles[2], 972 + 57.6, 1e-6);

  auto o = render_text_overlay(p, 1920, 1080, dejavu_book(), 1);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->width, 1920u);
  EXPECT_EQ(o->pixels.size(), 1920u * 1080 * 4);
  const auto text = where(*o, whitish);
  // Centred on x 960; the line's middle at y 972 (size 48, one line).
  EXPECT_NEAR((text[0] + text[2]) / 2.0, 960, 2);
  EXPECT_NEAR((text[1] + text[3]) / 2.0, 972, 14);
  EXPECT_GT(text[1], 972u - 24);
  EXPECT_LT(text[3], 972u + 24);
  // The soft black shadow reaches beyond the glyphs (blur 8, 2 px down).
  EXPECT_LT(o->y0, text[1]);
  EXPECT_GT(o->y1, text[3] + 4);
  // Three rows below the lowest white pixel only shadow should show. Premultiplied white has r
  // equal to a, so r below a means black has been mixed in.
  const Px below = px(*o, (text[0] + text[2]) / 2, text[3] + 3);
  EXPECT_GT(below.a, 0);
  EXPECT_LT(below.r, below.a);  // darker than the text: shadow, premultiplied
}

TEST(TextCaption, EndAlignsTheLineRightButCentresItsBox) {
  const auto p = project_of({caption(
      "a", 0, 5, "Hoi",
      R"({"textAlign":"end","boxColor":"red","shadowOpacity":0,"fontSize":20,"x":50,"y":50})")});
  auto o = render_text_overlay(p, 200, 60, dejavu_book(), 1);
  ASSERT_TRUE(o);
  const auto text = where(*o, whitish);
  const auto box = where(*o, reddish);
  // The anchor is x 100: the text ends there, while its box is centred on it, so the two do not
  // line up.
  EXPECT_LE(text[2], 101u);
  EXPECT_GT(text[2], 95u);
  EXPECT_NEAR((box[0] + box[2]) / 2.0, 100, 1);
  // The box: width + 2 × 7 around, height 20 + 2 × 3.2.
  EXPECT_NEAR(box[3] - box[1], 26.4, 1.5);
}

TEST(TextCaption, EmptyLineGetsNoBox) {
  const auto p = project_of({caption("a", 0, 5, "A\n\nB", R"({"boxColor":"red","shadowOpacity":0,"fontSize":20})")});
  auto o = render_text_overlay(p, 100, 100, dejavu_book(), 1);
  ASSERT_TRUE(o);
  // Lines at y 90 − 24, 90 and 90 + 24: nothing around the middle one.
  for (std::uint32_t x = 0; x < 100; ++x) EXPECT_EQ(px(*o, x, 90).a, 0) << x;
  // Row 55 is in the first line's box, which spans 66 ± 13.2, or 52.8 to 79.2, but above the
  // glyph, so it is red rather than white.
  EXPECT_TRUE(reddish(px(*o, 50, 66 - 11)));
}

TEST(TextCaption, OutlineSurroundsTheFill) {
  const auto p = project_of({caption(
      "a", 0, 5, "I", R"({"outlineWidth":3,"outlineColor":"#ff0000","shadowOpacity":0,"fontSize":40,"y":50})")});
  auto o = render_text_overlay(p, 60, 60, dejavu_book(), 1);
  ASSERT_TRUE(o);
  const auto fill = where(*o, whitish);
  const auto ring = where(*o, reddish);
  ASSERT_GT(fill[2], 0u);
  // About one outline width beyond the glyph on every side.
  EXPECT_NEAR(static_cast<int>(fill[0]) - static_cast<int>(ring[0]), 3, 1);
  // The casts to int let a difference go negative; unsigned values would wrap to a huge number.
  EXPECT_NEAR(static_cast<int>(ring[2]) - static_cast<int>(fill[2]), 3, 1);
  EXPECT_NEAR(static_cast<int>(ring[3]) - static_cast<int>(fill[3]), 3, 1);
}

TEST(TextCaption, AnimatedWordsAppearInTurn) {
  const auto p = project_of({caption("a", 0, 5, "I I I I I",
                                     R"({"entryAnim":"reveal","shadowOpacity":0,"fontSize":20,"y":50})")});
  const FontBook book = dejavu_book();
  EXPECT_FALSE(render_text_overlay(p, 200, 40, book, 0));  // word 0 at alpha 0
  auto early = render_text_overlay(p, 200, 40, book, 0.2);  // words 0..3 started
  auto late = render_text_overlay(p, 200, 40, book, 1);
  ASSERT_TRUE(early);
  ASSERT_TRUE(late);
  EXPECT_EQ(early->x0, late->x0);   // the first word at its place
  EXPECT_LT(early->x1, late->x1);   // the last not yet drawn
}

TEST(TextCaption, WordTimingsDriveTheDelaysOnlyWhenTheyMatchTheWords) {
  auto timed = caption("a", 0, 5, "I", R"({"entryAnim":"reveal","shadowOpacity":0,"fontSize":20,"y":50})");
  timed.word_timings = std::vector<model::WordTiming>{{"I", 1.0, 1.4}};
  const auto p = project_of({timed});
  const FontBook book = dejavu_book();
  // Start 1.0: the fade begins 0.18 s early and ends at 1.0.
  EXPECT_FALSE(render_text_overlay(p, 60, 40, book, 0.81));
  EXPECT_EQ(overlay_key(p, 0.5), overlay_key(p, 0.81));
  // The fade runs from 0.82 to 1.0: 0.81 is still before it and shares a key with 0.5, while 0.83
  // is inside it.
  EXPECT_NE(overlay_key(p, 0.83), overlay_key(p, 0.81));
  auto fading = render_text_overlay(p, 60, 40, book, 0.91);
  auto done = render_text_overlay(p, 60, 40, book, 1.0);
  ASSERT_TRUE(fading);
  ASSERT_TRUE(done);
  // The highest alpha is that of a fully covered pixel, so with the shadow off it equals the fade
  // itself: (0.91 − 0.82) / 0.18 = 0.5, or about 128.
  const auto peak = [](const Overlay& o) {
    std::uint8_t m = 0;
    for (std::size_t i = 3; i < o.pixels.size(); i += 4) m = std::max(m, o.pixels[i]);
    return m;
  };
  EXPECT_NEAR(peak(*fading), 128, 3);  // half way
  EXPECT_EQ(peak(*done), 255);
  EXPECT_EQ(overlay_key(p, 1.01), overlay_key(p, 3.0));

  // One entry fewer than the words: the 0.055 s stagger applies.
  auto mismatched = caption("a", 0, 5, "I I", R"({"entryAnim":"reveal"})");
  mismatched.word_timings = std::vector<model::WordTiming>{{"I", 1.0, 1.4}};
  const auto plain = caption("a", 0, 5, "I I", R"({"entryAnim":"reveal"})");
  for (double t : {0.0, 0.03, 0.1, 0.5}) {
    EXPECT_EQ(overlay_key(project_of({mismatched}), t), overlay_key(project_of({plain}), t)) << t;
  }
  // A timing of 1.0 would leave the frame at 0.1 blank, so an overlay here shows that the timings
  // were ignored.
  EXPECT_TRUE(render_text_overlay(project_of({mismatched}), 60, 40, book, 0.1));
}

TEST(TextCaption, WaveupWordFourStartsAtTwentyTwoHundredths) {
  const auto p = project_of({caption("a", 0, 5, "I I I I W",
                                     R"({"entryAnim":"waveup","shadowOpacity":0,"fontSize":20,"y":50})")});
  const FontBook book = dejavu_book();
  // Word 4 starts at 4 × 0.055 = 0.22, so 0.2199 is just too early. The wide W makes its arrival
  // easy to see in x1.
  auto before = render_text_overlay(p, 200, 80, book, 0.2199);
  auto after = render_text_overlay(p, 200, 80, book, 0.24);
  auto rest = render_text_overlay(p, 200, 80, book, 2);
  ASSERT_TRUE(before && after && rest);
  EXPECT_LT(before->x1 + 5, rest->x1);
  EXPECT_GT(after->x1 + 5, rest->x1);
  // Rising from below: the late word still sits lower than at rest.
  EXPECT_GT(after->y1, rest->y1 + 10);
}

TEST(TextCaption, AbsentTextColourKeepsTheShadow) {
  const auto p = project_of({caption("a", 0, 5, "I", R"({"color":"nope","fontSize":30,"y":50})")});
  auto o = render_text_overlay(p, 60, 60, dejavu_book(), 1);
  ASSERT_TRUE(o);
  EXPECT_EQ(where(*o, whitish)[2], 0u);  // no fill
  const auto shadow = where(*o, [](Px q) { return q.a > 20; });
  EXPECT_GT(shadow[2], 0u);
}

TEST(TextCaption, AnEnormousBlurDropsOnlyTheShadow) {
  const auto p = project_of({caption("a", 0, 5, "I", R"({"shadowBlur":1e30,"fontSize":30,"y":50})")});
  auto o = render_text_overlay(p, 60, 60, dejavu_book(), 1);
  ASSERT_TRUE(o);
  EXPECT_GT(where(*o, whitish)[2], 0u);
  // White has r equal to a at any coverage, so a pixel with r below a could only come from the
  // shadow.
  EXPECT_EQ(where(*o, [](Px q) { return q.a > 0 && q.r < q.a; })[2], 0u);  // nothing dark
}

TEST(TextCaption, SyntheticBoldThickensTheGlyphs) {
  const FontBook book = dejavu_book();
  FontCache cache(book);
  const FontSel regular(book, "Serif", 400, 30);
  const FontSel bold(book, "Serif", 700, 30);  // only a 400 face: emboldened
  ASSERT_TRUE(bold.faces[0].key.synthetic_bold);
  // Coverage across the stem half way up the "l": its width in pixels.
  auto stem = [&](const FontSel& sel) {
    // Half way up, the letter is only its stem, so the row's coverage adds up to the stem width,
    // partly covered edges included.
    const auto paths = text_paths(cache, sel, "l", kAlignLeft, {}, false, 10, 30, 0, 0, 0);
    auto cov = Cov::rasterize(paths, nullptr, 0);
    const std::uint32_t row = cov->height / 2;
    float total = 0;
    for (std::uint32_t x = 0; x < cov->width; ++x) total += cov->at(x, row);
    return total;
  };
  // f = 1/24 − 1/96 × (30 − 9)/27 of the em, half of it on each side.
  const float grow = (1.0f / 24 - (1.0f / 96) * (21.0f / 27)) * 30;
  EXPECT_NEAR(stem(bold) - stem(regular), grow, 0.05f);
  // Up to 256 px glyph origins snap to quarter pixels: 10.3 and 10.26 both land on 10.25.
  auto points = [&](float size, float x) {
    const FontSel sel(book, "Inter", 400, size);
    return text_paths(cache, sel, "l", kAlignLeft, {}, false, x, 30, 0, 0, 0).at(0).points;
  };
  EXPECT_EQ(points(30, 10.3f), points(30, 10.26f));
  // 10.4 is nearer to 10.5 than to 10.25, so it lands on another quarter; at size 300 nothing
  // snaps and even 0.04 pixels shows.
  EXPECT_NE(points(30, 10.3f), points(30, 10.4f));
  EXPECT_NE(points(300, 10.3f), points(300, 10.26f));
}

TEST(TextCaption, HighlightBoxesTheActiveWord) {
  const auto p = project_of({caption(
      "a", 0, 5, "aa bb", R"({"entryAnim":"highlight","highlightColor":"red","shadowOpacity":0,"fontSize":20,"y":50})")});
  const FontBook book = dejavu_book();
  auto first = render_text_overlay(p, 200, 40, book, 0);
  // 0.06 is past the 0.055 s step, so the mark has moved to word 1. The caption is centred on x
  // 100, which puts one word on each side.
  auto second = render_text_overlay(p, 200, 40, book, 0.06);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  const auto b1 = where(*first, reddish);
  const auto b2 = where(*second, reddish);
  EXPECT_LT(b1[2], 102u);  // left word
  EXPECT_GT(b2[0], 98u);   // right word
  // The highlighted word is drawn in the highlight text colour (black).
  EXPECT_GT(where(*first, whitish)[0], 100u);
  EXPECT_LT(where(*second, whitish)[2], 100u);
}

TEST(TextCaption, Placeholder) {
  const FontBook book = dejavu_book();
  const Overlay tiny = render_placeholder(std::nullopt, 0, 0, book);
  EXPECT_EQ(tiny.width, 2u);
  EXPECT_EQ(tiny.height, 2u);
  EXPECT_EQ(tiny.x1, 2u);
  EXPECT_EQ(tiny.y1, 2u);
  const Overlay tile = render_placeholder(std::nullopt, 400, 200, book);
  EXPECT_EQ(tile.x0, 0u);
  EXPECT_EQ(tile.x1, 400u);
  const Px corner = px(tile, 1, 1);
  EXPECT_EQ(corner.r, 0x16);
  EXPECT_EQ(corner.a, 255);
  // The dashed border: width 2 at 16 px from the edge, starting with a dash.
  EXPECT_EQ(px(tile, 20, 16).r, 0x44);
  // A 2 px line centred on 16 covers rows 15 and 16. Dashes are 8 long from x 16, so x 26 falls in
  // the gap that begins at 24.
  EXPECT_EQ(px(tile, 20, 15).r, 0x44);
  EXPECT_EQ(px(tile, 16 + 8 + 2, 16).r, 0x16);  // the first gap
  // "Leeg" above the middle, the hint below it, both brighter than the ground.
  const auto bright = [](Px p) { return p.r > 0x30; };
  const auto b = where(tile, bright);
  EXPECT_LT(b[1], 100u - 3);
  EXPECT_GT(b[3], 100u + 3);
  EXPECT_NE(render_placeholder("Titel", 400, 200, book).pixels, tile.pixels);
  EXPECT_EQ(render_placeholder("", 400, 200, book).pixels, tile.pixels);
}

}  // namespace
}  // namespace strandel::text
