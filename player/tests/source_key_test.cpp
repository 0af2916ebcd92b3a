/*
 * Pins down which differences in a project's media sources change its key: the folder, the paths
 * and their order count, while the first string of each pick does not.
 */
#include <gtest/gtest.h>

#include "source_key.h"

namespace player {
namespace {

using strandel::model::MediaPick;
using strandel::model::MediaSources;
using strandel::model::Project;

Project with(std::optional<MediaSources> sources) {
  Project p;
  p.media_sources = std::move(sources);
  return p;
}

TEST(SourceKey, FolderAndOrderedPathsDecide) {
  const MediaSources ab{"/media", {{"a", "/x/a.mp4"}, {"b", "/x/b.mp4"}}};
  const MediaSources renamed{"/media", {{"eerste", "/x/a.mp4"}, {"tweede", "/x/b.mp4"}}};
  const MediaSources swapped{"/media", {{"b", "/x/b.mp4"}, {"a", "/x/a.mp4"}}};
  EXPECT_EQ(source_key(with(ab)), source_key(with(renamed)));
  EXPECT_NE(source_key(with(ab)), source_key(with(swapped)));
  EXPECT_EQ(source_key(with(std::nullopt)), "");
  // Sources that are present but hold nothing still get a key apart from that of a project without
  // sources, and a folder set to nothing differs from one not set.
  EXPECT_NE(source_key(with(MediaSources{})), "");
  EXPECT_NE(source_key(with(MediaSources{std::nullopt, {}})), source_key(with(MediaSources{"", {}})));
  // Separators inside names cannot make two lists look alike.
  EXPECT_NE(source_key(with(MediaSources{"/m", {{"", "a\",\"b"}}})),
            source_key(with(MediaSources{"/m", {{"", "a"}, {"", "b"}}})));
}

}  // namespace
}  // namespace player
