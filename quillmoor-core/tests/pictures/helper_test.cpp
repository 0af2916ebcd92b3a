// The stand-in pictures helper run as the app runs it (request on standard
// input, the picture in "input"), on small pictures whose colours are known,
// its answers read back by libpng.

#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <lcms2.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include "pictures/dng_with_preview.h"
#include "support/run_command.h"
#include "support/test_support.h"

namespace quillmoor::test {
namespace {

using nlohmann::json;
using Rgb = std::array<double, 3>;

const std::filesystem::path kHelper = std::filesystem::path(QUILLMOOR_BINARY_DIR) / "app/tarnwick-quillmoor-pictures";
const std::string kSecret(64, 'c');

// The fixture: four quadrants of a 64x48 picture.
constexpr Rgb kTopLeft{200, 60, 40}, kTopRight{40, 160, 220}, kBottomLeft{128, 128, 128}, kBottomRight{240, 220, 30};

double to_linear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }
double to_encoded(double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055; }

// A colour with each channel's light scaled, on the 0..255 scale.
Rgb light_scaled(const Rgb& c, const Rgb& by) {
  Rgb out{};
  for (int i = 0; i < 3; ++i) out[i] = 255 * std::min(1.0, to_encoded(to_linear(c[i] / 255) * by[i]));
  return out;
}
Rgb grey_of(const Rgb& c) {
  const double y = 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
  return {y, y, y};
}

struct Picture {
  int width = 0, height = 0;
  std::string pix_fmt;
  std::vector<std::uint16_t> samples;  // RGB, 16 bits
  // On the 0..255 scale (`top` 65535 for 16-bit readings).
  Rgb at(int x, int y, double top = 255) const {
    const std::size_t i = 3 * (static_cast<std::size_t>(y) * width + x);
    return {samples[i] * top / 65535.0, samples[i + 1] * top / 65535.0, samples[i + 2] * top / 65535.0};
  }
};

struct Probe {
  int x, y;
  Rgb colour;
  double tolerance;
};
struct Case {
  const char* name;
  json stack;
  int width, height;
  std::vector<Probe> probes;
};

std::vector<Probe> corners(int w, int h, const Rgb& tl, const Rgb& tr, const Rgb& bl, const Rgb& br) {
  return {{0, 0, tl, 1}, {w - 1, 0, tr, 1}, {0, h - 1, bl, 1}, {w - 1, h - 1, br, 1}};
}

void expect_near(const Rgb& got, const Rgb& want, double tolerance, const std::string& what) {
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(got[i], want[i], tolerance) << what << " channel " << i << ": got " << got[0] << "," << got[1] << ","
                                            << got[2];
}

class PicturesHelper : public ::testing::Test {
 protected:
  // Writes the quadrants as a PPM (16 bits a sample when `deep`) and lets
  // ffmpeg make the PNG "input" of it.
  void quadrants(bool deep = false) {
    const int scale = deep ? 257 : 1;
    std::string ppm = "P6 64 48 " + std::to_string(255 * scale) + "\n";
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) {
        const Rgb& c = y < 24 ? (x < 32 ? kTopLeft : kTopRight) : (x < 32 ? kBottomLeft : kBottomRight);
        for (double v : c) {
          // The deep picture has values between the 8-bit steps.
          const int sample = static_cast<int>(v) * scale + (deep ? 100 : 0);
          if (deep) ppm += static_cast<char>(sample >> 8);
          ppm += static_cast<char>(sample & 0xff);
        }
      }
    write_file(dir.path() / "source.ppm", ppm);
    ffmpeg("-i source.ppm -pix_fmt " + std::string(deep ? "rgb48be" : "rgb24") + " input.png");
    std::filesystem::rename(dir.path() / "input.png", dir.path() / "input");
  }
  void ffmpeg(const std::string& args) {
    const auto r = testing::run_command("cd '" + dir.path().string() + "' && /usr/bin/ffmpeg -hide_banner -loglevel error -y " +
                                        args + " 2>&1");
    ASSERT_EQ(r.exit_code, 0) << r.out;
  }

  struct Run {
    int exit_code;
    std::string errors;
  };
  // One helper run; its answer lands in "answer".
  Run run(json request) { return run_in(dir.path(), std::move(request)); }
  static Run run_in(const std::filesystem::path& folder, json request) {
    request["secret"] = kSecret;
    write_file(folder / "request.json", request.dump());
    const auto r = testing::run_command("cd '" + folder.string() + "' && QUILLMOOR_HELPER_SECRET=" + kSecret + " '" +
                                        kHelper.string() + "' < request.json > answer 2> errors; echo $?");
    return {std::stoi(r.out), read_file(folder / "errors")};
  }
  Run export_with(const json& stack, const std::string& format = "png", int longest = 0) {
    return run({{"kind", "export"}, {"format", format}, {"quality", 95}, {"longestEdge", longest}, {"stack", stack}});
  }
  Picture answer() const { return answer_in(dir.path()); }
  // The answer as libpng decodes it, at its own depth; `pix_fmt` names its
  // layout as ffprobe would. An answer that is no whole PNG gives no size.
  static Picture answer_in(const std::filesystem::path& folder) {
    std::FILE* file = std::fopen((folder / "answer").c_str(), "rb");
    if (!file) return {};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    Picture p;
    std::vector<png_byte> raw;
    std::vector<png_bytep> rows;
    if (!info || setjmp(png_jmpbuf(png))) {
      png_destroy_read_struct(&png, &info, nullptr);
      std::fclose(file);
      return {};
    }
    png_init_io(png, file);
    png_read_info(png, info);
    const int type = png_get_color_type(png, info), depth = png_get_bit_depth(png, info);
    static const std::map<std::pair<int, int>, const char*> names{
        {{PNG_COLOR_TYPE_RGB, 8}, "rgb24"},      {{PNG_COLOR_TYPE_RGB, 16}, "rgb48be"},
        {{PNG_COLOR_TYPE_RGBA, 8}, "rgba"},      {{PNG_COLOR_TYPE_RGBA, 16}, "rgba64be"},
        {{PNG_COLOR_TYPE_GRAY, 8}, "gray"},      {{PNG_COLOR_TYPE_GRAY, 16}, "gray16be"},
        {{PNG_COLOR_TYPE_GRAY_ALPHA, 8}, "ya8"}, {{PNG_COLOR_TYPE_GRAY_ALPHA, 16}, "ya16be"}};
    const auto name = names.find({type, depth});
    p.pix_fmt = name != names.end() ? name->second : type == PNG_COLOR_TYPE_PALETTE ? "pal8" : "other";
    // Whatever the layout, the samples come out as RGB at the file's depth.
    png_set_expand(png);
    png_set_gray_to_rgb(png);
    png_set_strip_alpha(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    p.width = static_cast<int>(png_get_image_width(png, info));
    p.height = static_cast<int>(png_get_image_height(png, info));
    const bool deep = png_get_bit_depth(png, info) == 16;
    const std::size_t line = png_get_rowbytes(png, info);
    raw.resize(line * p.height);
    for (int y = 0; y < p.height; ++y) rows.push_back(raw.data() + line * y);
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    p.samples.resize(3 * static_cast<std::size_t>(p.width) * p.height);
    // 8-bit samples widened exactly, as the 16-bit reading of them would be.
    for (std::size_t i = 0; i < p.samples.size(); ++i)
      p.samples[i] = static_cast<std::uint16_t>(deep ? raw[2 * i] << 8 | raw[2 * i + 1] : raw[i] * 257);
    return p;
  }

  // Each case exported as PNG: its size, then its probes.
  void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      const auto r = export_with(c.stack);
      ASSERT_EQ(r.exit_code, 0) << c.name << ": " << r.errors;
      const Picture p = answer();
      EXPECT_EQ(p.width, c.width) << c.name;
      EXPECT_EQ(p.height, c.height) << c.name;
      EXPECT_EQ(p.pix_fmt, "rgb24") << c.name;
      if (p.width != c.width || p.height != c.height) continue;
      for (const auto& probe : c.probes)
        expect_near(p.at(probe.x, probe.y), probe.colour, probe.tolerance,
                    std::string(c.name) + " at " + std::to_string(probe.x) + "," + std::to_string(probe.y));
    }
  }

  TempDir dir;
};

TEST_F(PicturesHelper, ToneAndColourFollowTheirLaws) {
  quadrants();
  const json neutral_everywhere = {
      {"basic", {{"exposure", 0}, {"contrast", 0}, {"highlights", 0}, {"shadows", 0}, {"temp", 0}, {"tint", 0},
                 {"vibrance", 0}, {"saturation", 0}}},
      {"hsl", {{"red", {{"hue", 0}, {"sat", 0}, {"lum", 0}}}, {"blue", {{"hue", 0}}}}},
      {"curve", {{"rgb", {{{"x", 0}, {"y", 0}}, {{"x", 1}, {"y", 1}}}}}},
      {"detail", {{"clarity", 0}, {"sharpening", 0}, {"luminanceNR", 0}, {"colorNR", 0}}},
      {"vignette", {{"amount", 0}, {"midpoint", 50}, {"roundness", 0}, {"feather", 50}}},
      {"geometry", {{"crop", {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}}}, {"rotation", 0}, {"orientation", 0},
                    {"flipH", false}, {"flipV", false}, {"aspect", "free"}}},
      {"colorGrading", {{"shadows", {{"hue", 0}, {"sat", 0}, {"lum", 0}}}, {"balance", 0}}}};
  auto quadrant_centres = [](const Rgb& tl, const Rgb& tr, const Rgb& bl, const Rgb& br, double tolerance) {
    return std::vector<Probe>{{16, 12, tl, tolerance}, {48, 12, tr, tolerance}, {16, 36, bl, tolerance}, {48, 36, br, tolerance}};
  };
  auto each = [](Rgb (*law)(const Rgb&, double), double arg, double tolerance) {
    return std::vector<Probe>{{16, 12, law(kTopLeft, arg), tolerance},
                              {48, 12, law(kTopRight, arg), tolerance},
                              {16, 36, law(kBottomLeft, arg), tolerance},
                              {48, 36, law(kBottomRight, arg), tolerance}};
  };
  const double c50 = 1.5;
  check({
      {"empty stack", json::object(), 64, 48, corners(64, 48, kTopLeft, kTopRight, kBottomLeft, kBottomRight)},
      {"every setting neutral", neutral_everywhere, 64, 48,
       quadrant_centres(kTopLeft, kTopRight, kBottomLeft, kBottomRight, 1)},
      {"exposure -1 halves the light", {{"basic", {{"exposure", -1}}}}, 64, 48,
       each([](const Rgb& c, double) { return light_scaled(c, {0.5, 0.5, 0.5}); }, 0, 1)},
      {"exposure +1 doubles it", {{"basic", {{"exposure", 1}}}}, 64, 48,
       each([](const Rgb& c, double) { return light_scaled(c, {2, 2, 2}); }, 0, 1)},
      {"saturation -100 is grey", {{"basic", {{"saturation", -100}}}}, 64, 48,
       each([](const Rgb& c, double) { return grey_of(c); }, 0, 1)},
      {"contrast 50 spreads from mid-grey", {{"basic", {{"contrast", 50}}}}, 64, 48,
       {{16, 12, {127.5 + (200 - 127.5) * c50, 127.5 + (60 - 127.5) * c50, 0}, 1}, {16, 36, {128.25, 128.25, 128.25}, 1}}},
      {"warmer white balance", {{"basic", {{"temp", 50}}}}, 64, 48,
       each([](const Rgb& c, double) { return light_scaled(c, {1.15, 1, 0.85}); }, 0, 1)},
      {"magenta tint", {{"basic", {{"tint", 100}}}}, 64, 48,
       each([](const Rgb& c, double) { return light_scaled(c, {1, 0.7, 1}); }, 0, 1)},
      {"an inverting curve", {{"curve", {{"rgb", {{{"x", 0}, {"y", 1}}, {{"x", 1}, {"y", 0}}}}}}}, 64, 48,
       quadrant_centres({55, 195, 215}, {215, 95, 35}, {127, 127, 127}, {15, 35, 225}, 1)},
      {"a curve through a lowered middle", {{"curve", {{"rgb", {{{"x", 0}, {"y", 0}}, {{"x", 0.5}, {"y", 0.25}}, {{"x", 1}, {"y", 1}}}}}}},
       64, 48, {{16, 36, {64, 64, 64}, 2}}},
      {"midtone lightness", {{"colorGrading", {{"midtones", {{"lum", 50}}}}}}, 64, 48, {{16, 36, {166.25, 166.25, 166.25}, 1}}},
      {"contrast -100 halves the spread around mid-grey", {{"basic", {{"contrast", -100}}}}, 64, 48,
       {{16, 12, {163.75, 93.75, 83.75}, 1}, {48, 36, {183.75, 173.75, 78.75}, 1}, {16, 36, {127.75, 127.75, 127.75}, 1}}},
  });
}

// The colour wheels and the hue bands of one stack read hues on one circle,
// red at 0, green at 120 and blue at 240: a wheel turned to a hue tints grey
// towards the colour whose band is centred there, and that band changes the
// patch of that colour alone.
TEST_F(PicturesHelper, TheWheelsAndTheBandsShareOneHueCircle) {
  // Red, green and blue patches over a grey strip.
  std::string ppm = "P6 48 32 255\n";
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 48; ++x) {
      const Rgb c = y >= 16 ? Rgb{128, 128, 128} : x < 16 ? Rgb{200, 50, 50} : x < 32 ? Rgb{50, 200, 50} : Rgb{50, 50, 200};
      for (double v : c) ppm += static_cast<char>(v);
    }
  write_file(dir.path() / "source.ppm", ppm);
  ffmpeg("-i source.ppm -pix_fmt rgb24 input.png");
  std::filesystem::rename(dir.path() / "input.png", dir.path() / "input");
  const Rgb patches[3] = {{200, 50, 50}, {50, 200, 50}, {50, 50, 200}};
  auto chroma = [](const Rgb& c) { return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}); };

  struct Row {
    int hue;
    const char* band;
    int channel;  // the colour's
  };
  for (const auto& row : {Row{0, "red", 0}, Row{120, "green", 1}, Row{240, "blue", 2}}) {
    // The wheel: a tint of 0.6 x strength x (colour - 0.5) on mid-grey.
    ASSERT_EQ(export_with({{"colorGrading", {{"midtones", {{"hue", row.hue}, {"sat", 50}}}}}}).exit_code, 0);
    Rgb tinted{89.75, 89.75, 89.75};
    tinted[row.channel] = 166.25;
    expect_near(answer().at(24, 24), tinted, 1, std::string("wheel at ") + std::to_string(row.hue));

    // The band of that hue.
    ASSERT_EQ(export_with({{"hsl", {{row.band, {{"sat", -100}}}}}}).exit_code, 0);
    const Picture p = answer();
    for (int k = 0; k < 3; ++k) {
      const Rgb got = p.at(8 + 16 * k, 8);
      if (k == row.channel) {
        EXPECT_LT(chroma(got), 0.75 * chroma(patches[k])) << row.band << " band on its own colour";
      } else {
        expect_near(got, patches[k], 1, std::string(row.band) + " band on patch " + std::to_string(k));
      }
    }
    expect_near(p.at(24, 24), {128, 128, 128}, 1, std::string(row.band) + " band on grey");
  }
}

// Every tone, colour and detail control swept through -100, -50, 50 and 100
// (its own range where that is another), on ramps from black to white and
// from black to eight full hues (the centres of the hue bands), 16 bits a
// sample so that rounding neither hides nor makes a step back. At every
// setting: no lighter step comes out darker than the one before it (the grey
// ramp channel by channel and exactly, a hue's ramp by its luma), and every
// ramp keeps at least 40 distinct colours in an 8-bit export, so a slider's
// end never turns a picture into a flat card. Half a setting does a good part
// of what the whole does, so -50 and -100 look different. Printed as a table
// of where the grey ramp's ends land.
TEST_F(PicturesHelper, EveryControlKeepsOrderAndDetailAcrossItsRange) {
  constexpr int kSteps = 256;
  const std::array<Rgb, 9> hues{{{1, 1, 1}, {1, 0, 0}, {1, 0.5, 0}, {1, 1, 0}, {0, 1, 0},
                                 {0, 1, 1}, {0, 0, 1}, {0.5, 0, 1}, {1, 0, 1}}};
  std::string ppm = "P6 " + std::to_string(kSteps) + " " + std::to_string(hues.size()) + " 65535\n";
  for (const Rgb& hue : hues)
    for (int x = 0; x < kSteps; ++x)
      for (double v : hue) {
        const auto sample = static_cast<int>(std::lround(v * x * 257));
        ppm += static_cast<char>(sample >> 8);
        ppm += static_cast<char>(sample & 0xff);
      }
  write_file(dir.path() / "source.ppm", ppm);
  ffmpeg("-i source.ppm -pix_fmt rgb48be input.png");

  // A control: its stack at a setting, and the settings swept (the last of
  // each sign is the control's end; the first, half way to it).
  struct Control {
    std::string name;
    std::function<json(double)> stack;
    std::vector<double> settings;
  };
  const std::vector<double> both{-100, -50, 50, 100}, upper{50, 100};
  std::vector<Control> controls;
  for (const char* key : {"contrast", "highlights", "shadows", "temp", "tint", "vibrance", "saturation"})
    controls.push_back({key, [key](double v) { return json{{"basic", {{key, v}}}}; }, both});
  controls.push_back({"exposure", [](double v) { return json{{"basic", {{"exposure", v}}}}; }, {-5, -2.5, 2.5, 5}});
  for (const char* band : {"red", "orange", "yellow", "green", "aqua", "blue", "purple", "magenta"})
    for (const char* key : {"hue", "sat", "lum"})
      controls.push_back({std::string("hsl ") + band + " " + key,
                          [band, key](double v) { return json{{"hsl", {{band, {{key, v}}}}}}; }, both});
  for (const char* zone : {"shadows", "midtones", "highlights"}) {
    controls.push_back({std::string("wheel ") + zone + " lum",
                        [zone](double v) { return json{{"colorGrading", {{zone, {{"lum", v}}}}}}; }, both});
    for (int hue : {0, 120, 240})
      controls.push_back({std::string("wheel ") + zone + " hue " + std::to_string(hue) + ", sat",
                          [zone, hue](double v) { return json{{"colorGrading", {{zone, {{"hue", hue}, {"sat", v}}}}}}; },
                          upper});
  }
  controls.push_back({"balance (midtones lum 100)",
                      [](double v) { return json{{"colorGrading", {{"balance", v}, {"midtones", {{"lum", 100}}}}}}; },
                      both});
  controls.push_back({"clarity", [](double v) { return json{{"detail", {{"clarity", v}}}}; }, both});
  for (const char* key : {"sharpening", "luminanceNR", "colorNR"})
    controls.push_back({key, [key](double v) { return json{{"detail", {{key, v}}}}; }, upper});

  std::vector<std::pair<std::string, json>> cases{{"every control at 0", json::object()}};
  for (const auto& control : controls)
    for (double v : control.settings) {
      char setting[16];
      std::snprintf(setting, sizeof setting, " %g", v);
      cases.emplace_back(control.name + setting, control.stack(v));
    }

  // Four helper runs at a time, each in a folder of its own.
  struct Outcome {
    Run run;
    Picture picture;
  };
  std::vector<Outcome> outcomes(cases.size());
  for (std::size_t first = 0; first < cases.size(); first += 4) {
    std::vector<std::thread> runs;
    for (std::size_t i = first; i < std::min(first + 4, cases.size()); ++i)
      runs.emplace_back([&, i] {
        const auto folder = dir.path() / std::to_string(i);
        std::filesystem::create_directory(folder);
        std::filesystem::copy_file(dir.path() / "input.png", folder / "input");
        outcomes[i].run = run_in(folder, {{"kind", "export"}, {"format", "png"}, {"quality", 95}, {"longestEdge", 0},
                                          {"stack", cases[i].second}});
        if (outcomes[i].run.exit_code == 0) outcomes[i].picture = answer_in(folder);
      });
    for (auto& t : runs) t.join();
  }

  // The 8-bit greys each ramp's luma spans, untouched.
  std::vector<std::size_t> grey_levels;
  for (const Rgb& hue : hues) {
    std::set<long> greys;
    for (int x = 0; x < kSteps; ++x) greys.insert(std::lround(x * (0.2126 * hue[0] + 0.7152 * hue[1] + 0.0722 * hue[2])));
    grey_levels.push_back(greys.size());
  }

  std::printf("%-40s %-18s %-18s %-6s %s\n", "control at a setting", "grey ramp: black", "white", "order", "fewest colours");
  auto luma = [](const Rgb& c) { return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]; };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const std::string& name = cases[n].first;
    const auto& [r, p] = outcomes[n];
    ASSERT_EQ(r.exit_code, 0) << name << ": " << r.errors;
    ASSERT_EQ(p.width, kSteps) << name;
    ASSERT_EQ(p.height, static_cast<int>(hues.size())) << name;
    ASSERT_EQ(p.pix_fmt, "rgb48be") << name;
    bool kept = true;
    auto order = [&](int row, int x, const char* what, double before, double now) {
      if (now >= before) return;
      if (kept) ADD_FAILURE() << name << ": ramp " << row << " turns over at step " << x << " in " << what << " ("
                              << before << " then " << now << ")";
      kept = false;
    };
    for (int x = 1; x < kSteps; ++x)
      for (int i = 0; i < 3; ++i) order(0, x, "a channel", p.at(x - 1, 0)[i], p.at(x, 0)[i]);
    // A hue's ramp may dip by a quarter of an 8-bit step, which no 8-bit
    // export shows: where one channel has reached white, lifts that fade
    // with luma (a wheel's) give the others a little less.
    for (int row = 1; row < p.height; ++row)
      for (int x = 1; x < kSteps; ++x) order(row, x, "luma", luma(p.at(x - 1, row)), luma(p.at(x, row)) + 0.25);
    std::size_t fewest = kSteps;
    for (int row = 0; row < p.height; ++row) {
      std::set<std::array<long, 3>> colours;
      for (int x = 0; x < kSteps; ++x) {
        const Rgb c = p.at(x, row);
        colours.insert({std::lround(c[0]), std::lround(c[1]), std::lround(c[2])});
      }
      fewest = std::min(fewest, colours.size());
      // A dark hue made grey (blue has a luma of 0.07) has only the greys its luma spans.
      const std::size_t floor = std::min<std::size_t>(40, grey_levels[row]);
      EXPECT_GE(colours.size(), floor) << name << ": ramp " << row << " keeps only " << colours.size() << " colours";
    }
    const Rgb black = p.at(0, 0), white = p.at(kSteps - 1, 0);
    std::printf("%-40s %5.1f,%5.1f,%5.1f  %5.1f,%5.1f,%5.1f  %-6s %zu\n", name.c_str(), black[0], black[1], black[2],
                white[0], white[1], white[2], kept ? "yes" : "NO", fewest);
  }

  // Half a setting against the whole: of the change the whole makes (summed
  // over every sample), at least a fifth is left between the half and the whole.
  auto distance = [&](const Picture& a, const Picture& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.samples.size(); ++i) sum += std::fabs(a.samples[i] - double(b.samples[i])) / 257;
    return sum;
  };
  std::size_t at = 1;
  for (const auto& control : controls) {
    const auto& settings = control.settings;
    for (std::size_t h = 0; h < settings.size(); ++h) {
      const auto w = std::find(settings.begin(), settings.end(), 2 * settings[h]);
      if (w == settings.end()) continue;
      const double half = settings[h], whole = *w;
      const Picture &neutral = outcomes[0].picture, &a = outcomes[at + h].picture,
                    &b = outcomes[at + static_cast<std::size_t>(w - settings.begin())].picture;
      const double full = distance(neutral, b);
      // A control with next to no work on these ramps: more saturation for full hues.
      if (full < kSteps) continue;
      EXPECT_GE(distance(a, b), 0.2 * full)
          << control.name << " " << half << " looks like " << whole << ": " << distance(a, b) << " of " << full;
    }
    at += control.settings.size();
  }
}

// Pulled down, the highlights keep a slope of at least 0.3 over the top
// quarter of the tones, so the detail of clouds stays; half the pull stays
// visibly short of the whole.
TEST_F(PicturesHelper, HighlightsPulledDownKeepTheDetailOfTheTopTones) {
  std::string ppm = "P6 256 1 65535\n";
  for (int x = 0; x < 256; ++x)
    for (int i = 0; i < 3; ++i) {
      ppm += static_cast<char>((x * 257) >> 8);
      ppm += static_cast<char>((x * 257) & 0xff);
    }
  write_file(dir.path() / "source.ppm", ppm);
  ffmpeg("-i source.ppm -pix_fmt rgb48be input.png");
  std::filesystem::rename(dir.path() / "input.png", dir.path() / "input");
  std::map<int, double> white;
  for (int amount : {-50, -100}) {
    ASSERT_EQ(export_with({{"basic", {{"highlights", amount}}}}).exit_code, 0);
    const Picture p = answer();
    ASSERT_EQ(p.width, 256);
    for (int x = 192; x < 255; ++x)
      EXPECT_GE(p.at(x + 1, 0)[1] - p.at(x, 0)[1], 0.3) << "highlights " << amount << " at " << x;
    // Below mid-grey nothing moves.
    EXPECT_NEAR(p.at(100, 0)[1], 100, 0.5) << amount;
    white[amount] = p.at(255, 0)[1];
  }
  EXPECT_LT(white[-100], 235);
  EXPECT_GT(white[-50] - white[-100], 8);
}

TEST_F(PicturesHelper, GeometryGivesTheSizeAndCornersOfTheTurnedAndCutPicture) {
  quadrants();
  check({
      {"left half", {{"geometry", {{"crop", {{"x", 0}, {"y", 0}, {"w", 0.5}, {"h", 1}}}}}}, 32, 48,
       corners(32, 48, kTopLeft, kTopLeft, kBottomLeft, kBottomLeft)},
      {"bottom right quarter", {{"geometry", {{"crop", {{"x", 0.5}, {"y", 0.5}, {"w", 0.5}, {"h", 0.5}}}}}}, 32, 24,
       corners(32, 24, kBottomRight, kBottomRight, kBottomRight, kBottomRight)},
      {"quarter turn clockwise", {{"geometry", {{"orientation", 90}}}}, 48, 64,
       corners(48, 64, kBottomLeft, kTopLeft, kBottomRight, kTopRight)},
      {"half turn", {{"geometry", {{"orientation", 180}}}}, 64, 48,
       corners(64, 48, kBottomRight, kBottomLeft, kTopRight, kTopLeft)},
      {"three quarters", {{"geometry", {{"orientation", 270}}}}, 48, 64,
       corners(48, 64, kTopRight, kBottomRight, kTopLeft, kBottomLeft)},
      {"mirrored", {{"geometry", {{"flipH", true}}}}, 64, 48, corners(64, 48, kTopRight, kTopLeft, kBottomRight, kBottomLeft)},
      {"upside down", {{"geometry", {{"flipV", true}}}}, 64, 48, corners(64, 48, kBottomLeft, kBottomRight, kTopLeft, kTopRight)},
      {"turned, then mirrored", {{"geometry", {{"orientation", 90}, {"flipH", true}}}}, 48, 64,
       corners(48, 64, kTopLeft, kBottomLeft, kTopRight, kBottomRight)},
      {"the crop is taken in the turned picture", {{"geometry", {{"orientation", 90}, {"crop", {{"x", 0}, {"y", 0}, {"w", 0.5}, {"h", 1}}}}}},
       24, 64, corners(24, 64, kBottomLeft, kBottomLeft, kBottomRight, kBottomRight)},
      // Straightened 10 degrees clockwise: the picture keeps its shape inside
      // the turned one, and the upright seam leans right at the top.
      {"straightened", {{"geometry", {{"rotation", 10}}}}, 46, 33,
       {{0, 0, kTopLeft, 2}, {45, 32, kBottomRight, 2}, {23, 0, kTopLeft, 8}, {23, 32, kBottomRight, 8}}},
      {"square shape", {{"geometry", {{"aspect", "1:1"}}}}, 48, 48, corners(48, 48, kTopLeft, kTopRight, kBottomLeft, kBottomRight)},
      {"a shape the user unlocked", {{"geometry", {{"aspect", "1:1"}, {"constrain", false}}}}, 64, 48, {}},
      {"a crop trimmed to its shape", {{"geometry", {{"aspect", "1:1"}, {"crop", {{"x", 0}, {"y", 0}, {"w", 0.5}, {"h", 1}}}}}}, 32, 32,
       corners(32, 32, kTopLeft, kTopLeft, kBottomLeft, kBottomLeft)},
  });
}

TEST_F(PicturesHelper, HueBandsDetailAndVignetteChangeOnlyWhatTheyShould) {
  quadrants();
  auto chroma = [](const Rgb& c) { return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}); };

  // The red band's saturation leaves the blue quadrant alone.
  ASSERT_EQ(export_with({{"hsl", {{"red", {{"sat", -100}}}}}}).exit_code, 0);
  Picture p = answer();
  EXPECT_LT(chroma(p.at(16, 12)), 0.75 * chroma(kTopLeft));
  expect_near(p.at(48, 12), kTopRight, 1, "blue under the red band");
  expect_near(p.at(16, 36), kBottomLeft, 1, "grey under the red band");

  // Sharpening overshoots at the seam and leaves flat parts.
  ASSERT_EQ(export_with({{"detail", {{"sharpening", 100}}}}).exit_code, 0);
  p = answer();
  EXPECT_GT(p.at(31, 12)[0], kTopLeft[0] + 10);
  EXPECT_LT(p.at(32, 12)[0], kTopRight[0] - 10);
  expect_near(p.at(16, 12), kTopLeft, 1, "flat red, sharpened");

  // Noise reduction and clarity keep flat parts as they are.
  ASSERT_EQ(export_with({{"detail", {{"luminanceNR", 80}, {"colorNR", 80}, {"clarity", 60}}}}).exit_code, 0);
  p = answer();
  expect_near(p.at(8, 6), kTopLeft, 1, "flat red, smoothed");
  // Chroma noise reduction blurs colour across the seam.
  EXPECT_LT(chroma(p.at(31, 12)), chroma(kTopLeft) - 5);

  // The vignette darkens the corners and leaves the middle.
  ASSERT_EQ(export_with({{"vignette", {{"amount", -100}}}}).exit_code, 0);
  p = answer();
  for (auto [x, y, c] : {std::tuple{0, 0, kTopLeft}, {63, 0, kTopRight}, {0, 47, kBottomLeft}, {63, 47, kBottomRight}})
    for (int i = 0; i < 3; ++i) EXPECT_LT(p.at(x, y)[i], 0.5 * c[i] + 1) << x << "," << y;
  expect_near(p.at(28, 20), kTopLeft, 1, "middle under the vignette");
  expect_near(p.at(36, 28), kBottomRight, 1, "middle under the vignette");
}

TEST_F(PicturesHelper, SizesFormatsAndSixteenBits) {
  quadrants();
  struct Case {
    const char* format;
    int longest;
    const char* probe;  // codec,width,height
  };
  for (const auto& c : {Case{"png", 32, "png,32,24"}, Case{"jpeg", 16, "mjpeg,16,12"}, Case{"webp", 0, "webp,64,48"},
                        Case{"tiff", 100, "tiff,64,48"}}) {
    ASSERT_EQ(export_with({{"geometry", {{"orientation", 0}}}}, c.format, c.longest).exit_code, 0) << c.format;
    EXPECT_EQ(testing::run_command("/usr/bin/ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" +
                                   (dir.path() / "answer").string() + "'")
                  .out,
              std::string(c.probe) + "\n");
  }
  // The crop is cut before the picture is fitted.
  ASSERT_EQ(export_with({{"geometry", {{"crop", {{"x", 0}, {"y", 0}, {"w", 0.5}, {"h", 1}}}}}}, "png", 24).exit_code, 0);
  EXPECT_EQ(answer().width, 16);

  // A 16-bit source keeps its fine steps through the grade into PNG.
  quadrants(/*deep=*/true);
  ASSERT_EQ(export_with({{"basic", {{"exposure", -1}}}}).exit_code, 0);
  const Picture p = answer();
  EXPECT_EQ(p.pix_fmt, "rgb48be");
  const Rgb source{128 * 257 + 100, 128 * 257 + 100, 128 * 257 + 100};
  Rgb want{};
  for (int i = 0; i < 3; ++i) want[i] = 65535 * to_encoded(to_linear(source[i] / 65535) / 2);
  expect_near(p.at(16, 36, 65535), want, 3, "16-bit grey at half the light");
}

// PNG chunk with its CRC.
std::string chunk(const std::string& type, const std::string& data) {
  auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char((v >> 16) & 0xff), char((v >> 8) & 0xff), char(v & 0xff)};
  };
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char b : type + data) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc ^ 0xffffffffu);
}

TEST_F(PicturesHelper, APictureWhoseHeaderClaimsTooManyPixelsIsRefusedForEveryKind) {
  // 20000x20000 RGB in a file of a few dozen bytes.
  const std::string ihdr{0, 0, 0x4e, 0x20, 0, 0, 0x4e, 0x20, 8, 2, 0, 0, 0};
  write_file(dir.path() / "input", std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
                                       chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) +
                                       chunk("IEND", ""));
  for (const json& request : {json{{"kind", "thumb"}, {"size", 256}}, json{{"kind", "metadata"}},
                              json{{"kind", "export"}, {"format", "png"}, {"quality", 90}, {"longestEdge", 0},
                                   {"stack", json::object()}},
                              json{{"kind", "export"}, {"format", "jpeg"}, {"quality", 90}, {"longestEdge", 512},
                                   {"stack", json::object()}}}) {
    const auto r = run(request);
    EXPECT_EQ(r.exit_code, 1) << request;
    EXPECT_NE(r.errors.find("too many pixels"), std::string::npos) << request << ": " << r.errors;
    EXPECT_EQ(read_file(dir.path() / "answer"), "") << request;
  }
}

// A phone's photo: its pixels in Display P3, its profile embedded (APP2).
TEST_F(PicturesHelper, AThumbnailOfAWideGamutPhotoIsTurnedIntoSrgb) {
  const cmsCIExyY white{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  const cmsFloat64Number srgb_curve[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgb_curve);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE p3 = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsUInt32Number length = 0;
  ASSERT_TRUE(cmsSaveProfileToMem(p3, nullptr, &length));
  std::string profile(length, '\0');
  ASSERT_TRUE(cmsSaveProfileToMem(p3, profile.data(), &length));
  const std::uint8_t source[3] = {100, 200, 100};
  std::uint8_t want[3] = {};
  cmsHTRANSFORM to_srgb = cmsCreateTransform(p3, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
  cmsDoTransform(to_srgb, source, want, 1);
  cmsDeleteTransform(to_srgb);
  cmsCloseProfile(srgb);
  cmsCloseProfile(p3);
  cmsFreeToneCurve(curve);
  ASSERT_LT(want[0], 90) << "the fixture's colour lies outside what sRGB values alone show";

  std::string ppm = "P6 64 48 255\n";
  for (int i = 0; i < 64 * 48; ++i) ppm.append(reinterpret_cast<const char*>(source), 3);
  write_file(dir.path() / "source.ppm", ppm);
  ffmpeg("-i source.ppm -q:v 1 -pix_fmt yuvj444p plain.jpg");
  const std::string plain = read_file(dir.path() / "plain.jpg");
  const std::string app2 = std::string("ICC_PROFILE\0\x01\x01", 14) + profile;
  const std::size_t size = app2.size() + 2;
  write_file(dir.path() / "input", plain.substr(0, 2) + "\xff\xe2" + char(size >> 8) + char(size & 0xff) + app2 +
                                       plain.substr(2));

  ASSERT_EQ(run({{"kind", "thumb"}, {"size", 32}}).exit_code, 0);
  ffmpeg("-i answer -f rawvideo -pix_fmt rgb24 thumb.rgb");
  const std::string pixels = read_file(dir.path() / "thumb.rgb");
  ASSERT_EQ(pixels.size(), 32u * 24 * 3);
  const std::size_t centre = 3 * (12 * 32 + 16);
  expect_near({double(std::uint8_t(pixels[centre])), double(std::uint8_t(pixels[centre + 1])),
               double(std::uint8_t(pixels[centre + 2]))},
              {double(want[0]), double(want[1]), double(want[2])}, 6, "the P3 green in sRGB");
}

TEST_F(PicturesHelper, RawMetadataIsTheDevelopedPicturesAndTheCamerasNotThePreviews) {
  write_file(dir.path() / "input", dng_with_preview());
  ASSERT_EQ(run({{"kind", "metadata"}}).exit_code, 0);
  const json meta = json::parse(read_file(dir.path() / "answer"));
  EXPECT_EQ(meta["format"], "dng");
  EXPECT_EQ(meta["width"], 64);
  EXPECT_EQ(meta["height"], 48);
  EXPECT_EQ(meta["make"], "Tarnwick");
  EXPECT_EQ(meta["model"], "Field Camera");
  EXPECT_EQ(meta["iso"], 400);
  EXPECT_DOUBLE_EQ(meta["exposureTime"].get<double>(), 0.004);
  EXPECT_DOUBLE_EQ(meta["fNumber"].get<double>(), 2.8);
  EXPECT_DOUBLE_EQ(meta["focalLength"].get<double>(), 35);
}

}  // namespace
}  // namespace quillmoor::test
