// Documents read per second for a project document of about 1 MB, against
// the plain DOM parse (`nlohmann::json::parse`) of the same bytes in the same
// run. Prints the reader's time as a multiple of the parse's (goal: at most
// 0.25, and at least 200 documents a second on an idle machine).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "strandel/model.h"

namespace {

using strandel::model::JsonValue;

// A project of video and audio tracks whose clips carry effects and keys,
// grown until its text reaches `bytes`.
std::string project_text(std::size_t bytes) {
  JsonValue tracks = JsonValue::array();
  std::string text;
  for (int t = 0; text.size() < bytes; ++t) {
    JsonValue clips = JsonValue::array();
    for (int c = 0; c < 100; ++c) {
      clips.push_back({{"id", "clip-" + std::to_string(t) + "-" + std::to_string(c)},
                       {"type", t % 4 == 3 ? "audio" : "video"},
                       {"startTime", c * 2.5},
                       {"duration", 2.5},
                       {"file", "media/take-" + std::to_string(c) + ".mp4"},
                       {"trimStart", 0.5},
                       {"speed", 1.0},
                       {"effects",
                        {{"opacity", 90},
                         {"scale", 110},
                         {"brightness", 105},
                         {"hsl", {{{"h", 10}, {"s", 5}, {"l", 0}}}},
                         {"curve", {{"points", {{{"x", 0}, {"y", 0}}, {{"x", 1}, {"y", 1}}}}}}}},
                       {"keyframes",
                        {{"opacity", {{{"time", 0}, {"value", 0}}, {{"time", 1}, {"value", 100}, {"easing", "easeOut"}}}},
                         {"x", {{0, -50}, {1.25, 0, "easeInOut"}, {2.5, 50}}}}}});
    }
    tracks.push_back({{"id", "track-" + std::to_string(t)},
                      {"type", t % 4 == 3 ? "audio" : "video"},
                      {"clips", std::move(clips)},
                      {"processing",
                       {{"stations", {{{"type", "eq"}, {"enabled", true}, {"params", {{"low", -3}, {"mode", "rms"}}}}}}}}});
    const JsonValue doc = {{"id", "bench"}, {"timeline", {{"tracks", tracks}}}, {"settings", {{"fps", 25}}}};
    text = doc.dump();
  }
  return text;
}

void BM_ReadProject1MB(benchmark::State& state) {
  const std::string text = project_text(1 << 20);
  for (auto _ : state) {
    auto project = strandel::model::Project::from_json(text);
    if (!project) {
      state.SkipWithError(project.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(project);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["documents_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                              benchmark::Counter::kIsRate);
  state.counters["document_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadProject1MB)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_PlainParse1MB(benchmark::State& state) {
  const std::string text = project_text(1 << 20);
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlainParse1MB)->Unit(benchmark::kMillisecond)->Repetitions(5);

// Keeps the median time of each benchmark for the closing ratio.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> medians;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.aggregate_name == "median") medians[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.medians["BM_ReadProject1MB"];
  const double peer = reporter.medians["BM_PlainParse1MB"];
  if (ours > 0 && peer > 0)
    std::printf("Project::from_json takes %.2fx the time of the plain parse (median of 5; goal <= 0.25)\n",
                ours / peer);
  benchmark::Shutdown();
  return 0;
}
