/*
 * Pins down which encoders are tried and in what order, which options each gets, and which pixel
 * format a decoder is given. The candidates depend on an environment variable that is read again
 * on each call, so one process can test several values. The helpers turn the results into plain
 * vectors, and comparing those checks the order as well as the contents.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/dict.h>
}

#include "platform/codecs.h"

namespace player::platform {
namespace {

std::vector<std::string> names(bool hevc) {
  std::vector<std::string> out;
  for (const auto& c : candidates(hevc)) out.emplace_back(c.name);
  return out;
}

std::vector<std::pair<std::string, std::string>> entries(const Dictionary& d) {
  std::vector<std::pair<std::string, std::string>> out;
  // Null starts the walk and each entry found is passed back to reach the next. An empty key with
  // the ignore-suffix flag matches every entry.
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_get(d.get(), "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr) out.emplace_back(e->key, e->value);
  return out;
}

TEST(Candidates, SoftwareOnlyWhenTheVariableIsExactlyOne) {
  const std::vector<std::string> soft264{"libx264", "libopenh264"}, soft265{"libx265"};
  const std::vector<std::string> hard264{"h264_videotoolbox", "libx264", "libopenh264"},
      hard265{"hevc_videotoolbox", "libx265"};
  ::setenv("STRANDEL_SOFTWARE", "1", 1);
  EXPECT_EQ(names(false), soft264);
  EXPECT_EQ(names(true), soft265);
  // The empty optional stands for an unset variable. Values that merely resemble 1, such as "01"
  // or "1 " with a space, leave the hardware encoder in front.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>("01"), std::optional<std::string>("true"), std::optional<std::string>("1 "),
        std::optional<std::string>(""), std::optional<std::string>()}) {
    if (value) {
      ::setenv("STRANDEL_SOFTWARE", value->c_str(), 1);
    } else {
      ::unsetenv("STRANDEL_SOFTWARE");
    }
    EXPECT_EQ(names(false), hard264) << value.value_or("unset");
    EXPECT_EQ(names(true), hard265) << value.value_or("unset");
  }
}

TEST(Candidates, OptionsByNameAndMode) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    bool realtime;
    Entries want;
  };
  const std::vector<Case> cases{
      {"h264_videotoolbox", false, {{"allow_sw", "1"}}},
      {"hevc_videotoolbox", true, {{"allow_sw", "1"}, {"realtime", "1"}, {"prio_speed", "1"}}},
      {"libx264",
       true,
       {{"preset", "ultrafast"}, {"tune", "zerolatency"}, {"x264-params", "repeat-headers=1:bframes=0"}}},
      {"libx264", false, {{"preset", "medium"}}},
      {"libx265", false, {{"preset", "medium"}}},
      {"libopenh264", true, {}},
      {"libopenh264", false, {}},
  };
  for (const auto& c : cases) {
    // A candidate made from nothing but a name is enough: the options follow from the name and the
    // mode.
    const auto options = Candidate{c.name}.options(c.realtime);
    EXPECT_EQ(entries(options), c.want) << c.name << (c.realtime ? " realtime" : " quality");
  }
}

TEST(ChooseFormat, PrefersVideoToolboxThenTheFirstSoftwareFormat) {
  struct Case {
    std::vector<AVPixelFormat> offered;
    AVPixelFormat want;
  };
  const std::vector<Case> cases{
      {{AV_PIX_FMT_NV12, AV_PIX_FMT_VIDEOTOOLBOX}, AV_PIX_FMT_VIDEOTOOLBOX},
      {{AV_PIX_FMT_VAAPI, AV_PIX_FMT_YUV420P}, AV_PIX_FMT_YUV420P},
      {{AV_PIX_FMT_VAAPI, AV_PIX_FMT_CUDA}, AV_PIX_FMT_NONE},
      {{}, AV_PIX_FMT_NONE},
  };
  for (auto c : cases) {
    // FFmpeg ends its format lists with AV_PIX_FMT_NONE, and choose_format gets no length, so the
    // terminator is what stops it. The loop copies each case to be able to add it.
    c.offered.push_back(AV_PIX_FMT_NONE);
    // The codec context is null, so the choice has to rest on the list alone.
    EXPECT_EQ(choose_format(nullptr, c.offered.data()), c.want);
  }
}

}  // namespace
}  // namespace player::platform
