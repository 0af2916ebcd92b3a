#pragma once

#include <string_view>

#include "strandel/model.h"

namespace player::media {

// Whether a staged name is a single picture: its extension's forced demuxer
// reads one image (JPEG, PNG, WebP, TIFF). GIF is left to the clip's type,
// since it may move.
bool still_name(std::string_view name);

// Every clip of a video track whose file is a single picture becomes a
// still, whatever its "type" says ("video", or none as pages that type
// clips by their track send), so that it is drawn upright, within the
// texture limit and from the still cache rather than decoded as video.
void stills_by_file(strandel::model::Project& project);

}  // namespace player::media
