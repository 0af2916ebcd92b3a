#include "decode/frame.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace player::decode {

void FreeFrame::operator()(AVFrame* frame) const { av_frame_free(&frame); }

}  // namespace player::decode
