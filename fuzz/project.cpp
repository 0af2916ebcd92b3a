// The project document reader and the timeline queries over what it reads.
#include "harness.h"
#include "model_reader.h"
#include "strandel/model.h"
#include "strandel/timeline.h"

QUILLMOOR_FUZZ_ENTRY {
  const auto text = fuzz::text(data, size);
  // What the quick pass reads, the tree reader reads the same.
  if (const auto quick = strandel::model::reading::read_quick(text)) {
    const auto tree = strandel::model::reading::read_tree(text);
    fuzz::check(tree.has_value() && *tree == *quick, "quick pass and tree reader agree");
  }
  auto project = strandel::model::Project::from_json(text);
  if (!project) return 0;
  namespace tl = strandel::timeline;
  const double end = tl::duration(*project);
  for (double t : tl::cut_points(*project)) tl::layers_at(*project, t);
  for (double t : {0.0, end / 2, end, -1.0}) {
    tl::layers_at(*project, t);
    tl::upcoming(*project, t);
  }
  tl::voices_between(*project, 0, end);
  tl::audio_tracks(*project);
  for (const auto& [track, clip] : tl::audio_clips(*project)) tl::clip_gain_at(*project, clip->id, end / 3);
  for (const auto& [index, clip] : tl::video_clips(*project)) {
    tl::source_time(*clip, 0.5);
    tl::adjustments_above(*project, index, end / 2);
  }
  return 0;
}
