// The quick pass against the tree reader: whatever the quick pass reads must
// be exactly what the tree reader reads, and the documents users send must
// not need the tree reader at all.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "model_reader.h"

namespace strandel::model {
namespace {

// Equal records, and generic values of the same JSON types (the values'
// own comparison takes 1 and 1.0 as equal).
void expect_same(const Project& quick, const Project& tree, const std::string& text) {
  EXPECT_TRUE(quick == tree) << text;
  // Negative and positive zero compare equal, so the equality above cannot tell them apart. The
  // sign is checked separately for inputs such as "fps":-0.0.
  EXPECT_EQ(std::signbit(quick.settings.fps), std::signbit(tree.settings.fps)) << text;
  // A difference in length belongs to the equality check above. Returning here keeps the loops
  // from indexing past the end of the shorter list.
  if (quick.timeline.tracks.size() != tree.timeline.tracks.size()) return;
  for (std::size_t t = 0; t < quick.timeline.tracks.size(); ++t) {
    const auto& qt = quick.timeline.tracks[t];
    const auto& tt = tree.timeline.tracks[t];
    if (qt.clips.size() != tt.clips.size()) return;
    for (std::size_t c = 0; c < qt.clips.size(); ++c) {
      const auto& qs = qt.clips[c].style;
      const auto& ts = tt.clips[c].style;
      if (qs && ts) {
        // Comparing the dumped text separates 1 from 1.0, which the values' own comparison would
        // let through.
        EXPECT_EQ(qs->dump(), ts->dump()) << text;
      }
    }
    // Both sides need processing with equally many stations before they can be walked by a shared
    // index.
    if (qt.processing && tt.processing && qt.processing->stations.size() == tt.processing->stations.size()) {
      for (std::size_t s = 0; s < qt.processing->stations.size(); ++s) {
        for (const auto& [key, value] : qt.processing->stations[s].params) {
          const auto other = tt.processing->stations[s].params.find(key);
          // Parameters are matched by key and not by position. A key found on one side only is
          // passed over here, since this loop looks at number types and not at the set of keys.
          if (other == tt.processing->stations[s].params.end()) continue;
          // Index 3 is read as the JSON alternative, so both kinds are checked before std::get<3>
          // is used.
          if (value.kind() == ParamValue::Kind::Json && other->second.kind() == ParamValue::Kind::Json) {
            EXPECT_EQ(std::get<3>(value.value).dump(), std::get<3>(other->second.value).dump()) << text;
          }
        }
      }
    }
  }
}

// Checks one document; gives whether the quick pass read it.
bool compare(const std::string& text) {
  // The comparison runs one way: whatever the quick pass reads, the tree reader must read equally.
  // When the quick pass gives nothing, that is no failure here, and the caller decides from the
  // result whether it was expected.
  const auto quick = reading::read_quick(text);
  const auto tree = reading::read_tree(text);
  if (quick) {
    // The streamed message is built only when the check fails, so tree.error() is asked for only
    // when there is no tree value.
    EXPECT_TRUE(tree.has_value()) << text << "\nthe quick pass read what the tree reader refuses: " << tree.error();
    if (tree) expect_same(*quick, *tree, text);
  }
  // The public entry point must accept and refuse the same texts as the tree reader, with the same
  // error text. This holds for every document, including those the quick pass leaves alone.
  const auto loaded = Project::from_json(text);
  EXPECT_EQ(loaded.has_value(), tree.has_value()) << text;
  if (!loaded && !tree) {
    EXPECT_EQ(loaded.error(), tree.error()) << text;
  }
  return quick.has_value();
}

// The fragment is pasted in unparsed, so a case can pass broken JSON. The clip it forms sits at
// level 6, after root, timeline, tracks, track and clips, a count the nesting test relies on.
std::string with_clip(const std::string& clip) { return R"({"timeline":{"tracks":[{"clips":[)" + clip + "]}]}}"; }
std::string with_track(const std::string& track) { return R"({"timeline":{"tracks":[)" + track + "]}}"; }
std::string with_params(const std::string& params) {
  // Only the params value varies. The station is written in object form and has a type, so a
  // refusal comes from the params.
  return with_track(R"({"processing":{"stations":[{"type":"eq","params":)" + params + "}]}}");
}

TEST(QuickReader, AgreesWithTheTreeReader) {
  struct Case {
    std::string text;
    // Many cases come in pairs on either side of a limit. A width of 4294967295 fits 32 unsigned
    // bits and is read, while 4294967296 is left. A clip written as an array of 20 values is read,
    // and the same array with one more is left. False does not say that the document is refused,
    // only that the quick pass gave nothing; compare() still holds from_json to the tree reader's
    // verdict.
    bool quick;  // read by the quick pass (false: left to the tree reader)
  } cases[] = {
      // choice of the project value
      {R"({"id":"root","timeline":{},"project":{"id":"p","timeline":{}}})", true},
      {R"({"project":{"id":"p","timeline":{}},"data":{"id":"d","timeline":{}}})", true},
      {R"({"project":{"id":"p"},"data":{"id":"d","timeline":{}}})", true},
      {R"({"project":[{"timeline":{}}],"data":{"id":"d","timeline":{}}})", true},
      {R"({"project":{"timeline":{}},"project":{"id":"b"},"data":{"id":"d","timeline":{}}})", true},
      {R"({"id":5,"project":{"id":"p","timeline":{}}})", true},
      {R"({"timeline":{},"project":{"timeline":5}})", true},
      {R"({"project":{"timeline":{"tracks":null}},"data":{"timeline":{}}})", false},
      {R"({"project":{"data":{"timeline":{}}}})", false},
      {"{}", false},
      {"[]", false},
      {"null", false},
      // the last of repeated keys
      {R"({"timeline":5,"timeline":{}})", true},
      {R"({"timeline":{},"timeline":null})", false},
      {R"({"timeline":{},"settings":{"width":1},"settings":{"height":2}})", true},
      {R"({"timeline":{"tracks":[{"id":"a"}]},"timeline":{}})", true},
      {with_clip(R"({"text":"a","text":5})"), true},
      {with_clip(R"({"text":5,"text":"a"})"), true},
      {with_clip(R"({"wordTimings":[{"word":5,"word":"hi"}]})"), true},
      {with_clip(R"({"wordTimings":[{"word":"hi","word":5}]})"), true},
      {with_clip(R"({"style":{"a":1,"b":2,"a":3}})"), true},
      {with_clip(R"({"keyframes":{"x":[[0,1]],"x":[[1,2,"hold"]]}})"), true},
      {with_clip(R"({"effects":{"x":1},"effects":{"y":2}})"), true},
      {with_params(R"({"a":1,"b":true,"a":"x"})"), true},
      {with_track(R"({"type":{"audio":null,"audio":null}})"), false},
      {with_track(R"({"type":{"audio":1,"audio":null}})"), false},
      // numbers
      {R"({"timeline":{},"settings":{"width":4294967295,"height":0,"fps":-0}})", true},
      {R"({"timeline":{},"settings":{"fps":-0.0}})", true},
      {R"({"timeline":{},"settings":{"width":4294967296}})", false},
      {R"({"timeline":{},"settings":{"width":-1}})", false},
      {R"({"timeline":{},"settings":{"width":1e3}})", false},
      {R"({"timeline":{},"settings":{"width":-0}})", false},
      {R"({"timeline":{},"settings":{"fps":1e400}})", false},
      {R"({"timeline":{},"settings":{"fps":-1e400}})", false},
      {R"({"timeline":{},"settings":{"fps":)" + std::string(400, '9') + "}}", false},
      {R"({"timeline":{},"settings":{"fps":1e-400}})", false},
      {R"({"timeline":{},"settings":{"fps":1.7976931348623157e308}})", true},
      {R"({"timeline":{},"settings":{"fps":0.1}})", true},
      {R"({"timeline":{},"settings":{"fps":123456789012345678901234567890}})", true},
      {R"({"timeline":{},"settings":{"fps":2.2250738585072011e-308}})", true},
      {R"({"timeline":{},"settings":{"fps":9007199254740993}})", true},
      {with_clip(R"({"style":{"u":18446744073709551615,"i":-9223372036854775808,"o":18446744073709551616,)"
                 R"("n":-9223372036854775809,"z":-0,"f":1.0,"e":1E2,"g":2e-3}})"),
       true},
      {with_params(R"({"u":18446744073709551615,"i":-9223372036854775808,"l":[1,-1,1.5,null]})"), true},
      {R"({"timeline":{},"settings":{"fps":01}})", false},
      {R"({"timeline":{},"settings":{"fps":1.}})", false},
      {R"({"timeline":{},"settings":{"fps":.5}})", false},
      {R"({"timeline":{},"settings":{"fps":+1}})", false},
      {R"({"timeline":{},"settings":{"fps":-}})", false},
      {R"({"timeline":{},"settings":{"fps":1e}})", false},
      {R"({"timeline":{},"settings":{"fps":NaN}})", false},
      // strings
      {R"({"timeline":{},"name":"\u00e9\ud83d\ude00\u0000x\/\b\f\n\r\t\"\\"})", true},
      {"{\"timeline\":{},\"name\":\"\xC3\xA9\xF0\x9F\x98\x80\x7F\xEF\xBF\xBF\xF4\x8F\xBF\xBF\"}", true},
      {R"({"\u0074imeline":{},"n\u0061me":"a"})", true},
      {with_clip(R"({"style":{"\u00e9":"\ud800\udc00"}})"), true},
      {R"({"timeline":{},"name":"\ud800"})", false},
      {R"({"timeline":{},"name":"\udc00"})", false},
      {R"({"timeline":{},"name":"\ud800\u0041"})", false},
      {R"({"timeline":{},"name":"\u12G4"})", false},
      {R"({"timeline":{},"name":"\x"})", false},
      {"{\"timeline\":{},\"name\":\"\x01\"}", false},
      {"{\"timeline\":{},\"name\":\"\xC0\x80\"}", false},
      {"{\"timeline\":{},\"name\":\"\xED\xA0\x80\"}", false},
      {"{\"timeline\":{},\"name\":\"\xF4\x90\x80\x80\"}", false},
      {"{\"timeline\":{},\"name\":\"\xE2\x82\"}", false},
      {"{\"timeline\":{},\"x\":\"\xFF\"}", false},
      {with_clip("{\"text\":\"\xE0\x80\xAF\"}"), false},
      {R"({"timeline":{},"name":"open)", false},
      // syntax around values
      {"\xEF\xBB\xBF{\"timeline\":{}}", true},
      {"\xEF\xBB{\"timeline\":{}}", false},
      {" \t\r\n{ \"timeline\" : { } , \"id\" : \"a\" }\n", true},
      {"", false},
      {"  ", false},
      {R"({"timeline":{}} x)", false},
      {R"({"timeline":{}}{})", false},
      {R"({"timeline":{},})", false},
      {R"({"timeline":{"tracks":[{},]}})", false},
      {R"({"timeline":{"tracks":[,{}]}})", false},
      {R"({"timeline":{},"x":[1 2]})", false},
      {R"({"timeline":{},"x":tru})", false},
      {R"({"timeline":{},"x":nul})", false},
      {R"({"timeline":{} // note
})", false},
      {R"({"timeline" {}})", false},
      {R"({"timeline":{},"a":1,"a"})", false},
      {with_clip(R"({"text":[1,]})"), false},
      {with_clip(R"({"style":[1,]})"), false},
      {with_params(R"({"a":[1,]})"), false},
      {with_track(R"({"processing":{"stations":[{"enabled":[1,]}]}})"), false},
      // lenient fields
      {with_clip(R"({"text":5,"displayText":null,"linkedTranscript":1,"wordIndexStart":"3","wordIndexEnd":true})"),
       true},
      {with_clip(R"({"wordTimings":[{"word":1}]})"), true},
      {with_clip(R"({"wordTimings":[["w",1,2,3]]})"), true},
      {with_clip(R"({"wordTimings":[["w",1,2],{"word":"v","start":"3"}]})"), true},
      {with_clip(R"({"wordTimings":[["w",1,2],{"end":4}, null]})"), true},
      {with_clip(R"({"wordTimings":{"word":"w"},"style":[1],"text":{"a":[]}})"), true},
      {with_clip(R"({"style":"x","wordTimings":[["w",-0,1e2]],"linkedTranscript":false,"wordIndexEnd":7})"), true},
      // truthy fields
      {with_track(R"({"processing":{"bypass":"","stations":[{"enabled":0},{"enabled":-0.0},{"enabled":"false"},)"
                  R"({"enabled":[]},{"enabled":{}},{"enabled":null},{"enabled":0.5},{"enabled":" "}]}})"),
       true},
      // enums and positional forms
      {with_track(R"({"type":{"audio":null}})"), true},
      {with_track(R"({"type":{}})"), false},
      {with_track(R"({"type":{"audio":null,"video":null}})"), false},
      {with_track(R"({"type":"Audio","processing":[[["gate"],[{"hpf":null},1,{}]],1]})"), true},
      {with_track(R"(["t","video","n",[],false,null,null,false,null,0])"), false},
      {with_clip(R"({"keyframes":{"x":[[1]]}})"), false},
      {with_clip(R"({"keyframes":{"x":[{"time":1}]}})"), false},
      {with_clip(R"({"keyframes":{"x":[[1,2,"hold"],[3,4,{"easeIn":null}],{"value":1,"time":2,"easing":"z"}]}})"),
       true},
      {with_clip(R"({"keyframes":{"x":[[1,2,"hold",4]]}})"), false},
      {with_clip(R"({"keyframes":null})"), false},
      {with_clip(R"(["c","video",1,2,"f",0.5,9,1,true,"L",[1,2],{},false,"t","d",{},[],true,1,2])"), true},
      {with_clip(R"(["c","video",1,2,"f",0.5,9,1,true,"L",[1,2],{},false,"t","d",{},[],true,1,2,0])"), false},
      {with_clip(R"({"effects":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,[[1,2,3]],[[[0,0]]],)"
                 R"([[1],{"h":2},[0,0,1],3],["cube",50]]})"),
       true},
      {with_clip(R"({"effects":{"lut":{"cubeText":null,"intensity":null},"hsl":[],"curve":{}}})"), true},
      {with_clip(R"({"effects":{"lut":{"cubeText":5}}})"), false},
      {with_clip(R"({"effects":{"grading":{"shadows":null}}})"), false},
      {R"({"timeline":{},"loop":[1,null,true],"strandelMediaSources":[null,[["a","/b"]]]})", true},
      {R"({"timeline":{},"strandelMediaSources":{"picks":[{"absPath":1}]}})", false},
  };
  // compare() does the agreement checks, and this line checks only which route was taken. EXPECT
  // lets the remaining cases run after a mismatch, and the text names the case.
  for (const auto& c : cases) EXPECT_EQ(compare(c.text), c.quick) << c.text;
}

// Containers count from the root, which is level 1; 127 levels read, 128 do not.
TEST(QuickReader, NestingLimit) {
  // Builds a document whose deepest container is at exactly the given level. With 127 it writes
  // 120 nested arrays inside style.
  auto nested = [](int levels) {
    // root, timeline, tracks, track, clips, clip, style: 7 levels before the arrays
    const int arrays = levels - 7;
    // Opening and closing brackets match in number, so the text stays valid JSON and depth is the
    // only thing that changes between 127 and 128.
    return R"({"timeline":{"tracks":[{"clips":[{"style":{"deep":)" + std::string(arrays, '[') +
           std::string(arrays, ']') + "}}]}]}}";
  };
  EXPECT_TRUE(compare(nested(127)));
  EXPECT_FALSE(compare(nested(128)));
  // The same limit for a value under an unknown key. The root is level 1, so levels − 1 arrays
  // reach the wanted depth, and a value the record has no field for still has to be counted.
  auto skipped = [](int levels) {
    return R"({"timeline":{},"unknown":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(compare(skipped(127)));
  EXPECT_FALSE(compare(skipped(128)));
  // The third path is a known field holding the wrong type. The clip is level 6, so 121 arrays end
  // at 127 and 122 at 128.
  EXPECT_TRUE(compare(with_clip(R"({"text":)" + std::string(121, '[') + std::string(121, ']') + "}")));
  EXPECT_FALSE(compare(with_clip(R"({"text":)" + std::string(122, '[') + std::string(122, ']') + "}")));
}

// Damaged copies of a document that uses every record: the quick pass never
// reads one differently, whatever the damage.
TEST(QuickReader, DamagedDocumentsReadAlike) {
  // Several records appear in both forms, such as one keyframe as an array and the next as an
  // object, so the edits reach both ways of reading them. The second candidate under "data" gives
  // damage around "project" a chance to change which value is chosen.
  const std::string good = R"({"project":{"id":"p","timeline":{"tracks":[{"id":"t","type":"audio","volume":0.5,
      "processing":{"stations":[["eq",1,{"low":-3,"mode":"x","on":true,"l":[1]}]],"bypass":""},"clips":[{"id":"c",
      "startTime":1,"duration":2,"text":"hi","linkedTranscript":true,"wordIndexStart":1,
      "effects":{"opacity":50,"hsl":[[1,2,3]],"curve":[[[0,0]]],"grading":{"balance":1},"lut":["T",50]},
      "keyframes":{"x":[[0,1,"easeIn"],{"time":1,"value":2}]},"style":{"a":[{"b":null}],"c":1.5},
      "wordTimings":[["w",0,1],{"word":"v","end":2}]}]}]},"settings":[1280,720,25],"loop":{"in":1,"out":2},
      "strandelMediaSources":{"folder":"F","picks":[["n","/p"]]}},"data":{"timeline":{}}})";
  // The undamaged text must go the quick way. Otherwise the rounds below would mostly compare
  // nothing.
  ASSERT_TRUE(compare(good));
  // A fixed seed repeats the same 4000 texts on each run, so a failure can be reproduced. Changing
  // the seed, the alphabet or the document changes the whole sequence.
  std::uint32_t seed = 4242;
  auto next = [&seed] {
    // Unsigned 32-bit arithmetic wraps by definition, which gives the generator its modulus of
    // 2³².
    seed = seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat quickly; the lowest one simply alternates. Since the
    // results are reduced by small divisors such as 3 and 8, those bits are dropped first.
    return seed >> 8;
  };
  // Mostly characters that mean something in JSON, so an edit tends to change the structure, a
  // number or a literal. The last two are the bytes of one UTF-8 character, and as they are picked
  // singly they can also leave broken UTF-8.
  const std::string alphabet = "{}[],:\"0123456789.-eE truefalsnl\\u\xC3\xA9";
  int quick = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = good;
    const int edits = 1 + static_cast<int>(next() % 3);
    // The check for an empty text protects the remainder by text.size() below from a zero divisor.
    // Edits build on each other, so the size is read afresh each time.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = next() % text.size();
      switch (next() % 3) {
        // The replacement may happen to equal the old byte, so a round can leave the document
        // unchanged.
        case 0: text[at] = alphabet[next() % alphabet.size()]; break;
        // Removes 1 to 8 bytes. Near the end std::string::erase stops at the last byte, so the
        // count needs no limit.
        case 1: text.erase(at, 1 + next() % 8); break;
        // Inserts before an existing byte, so this edit never appends after the closing brace.
        default: text.insert(at, 1, alphabet[next() % alphabet.size()]); break;
      }
    }
    // Each true adds 1. The comparison itself happens inside compare(), whatever it returns.
    quick += compare(text);
  }
  // Many damaged copies still read (an unknown key, a lenient field), and
  // those go the quick way too.
  EXPECT_GT(quick, 200);
}

}  // namespace
}  // namespace strandel::model
