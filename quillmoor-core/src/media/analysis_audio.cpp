/*
 * Has ffmpeg turn an opened media file into mono audio of at most the requested length, as a 16
 * kHz WAV for transcription or as raw floats at 1000 samples a second otherwise.
 */
#include <cmath>

#include "quillmoor/core/core.h"
#include "quillmoor/grants/open_media.h"
#include "quillmoor/media/ffmpeg.h"
#include "quillmoor/media/tools.h"

namespace quillmoor {

boost::asio::awaitable<Result<std::string>> MediaTools::analysis_audio(Core core, std::string origin,
                                                                       std::string token_hash, std::string media_name,
                                                                       double seconds, AudioForm form) const {
  // NaN compares false with both bounds, so the range check below would let it through.
  if (!std::isfinite(seconds)) co_return fail(Error::invalid("Expected a number"));
  if (seconds < 0.01 || seconds > 600) co_return fail(Error::invalid("Number out of range"));
  auto opened = core.open_media(origin, media_name);
  if (!opened) co_return fail(opened.error());
  auto asset = opened->asset;  // held until the run ends
  std::vector<std::string> operation{"-t", decimal_argument(seconds), "-vn", "-ac", "1"};
  if (form == AudioForm::transcription) {
    // At two bytes a sample, the longest request gives 600 * 16000 * 2 = 19,200,000 bytes plus the
    // header.
    operation.insert(operation.end(), {"-ar", "16000", "-c:a", "pcm_s16le", "-f", "wav", "pipe:1"});
  } else {
    operation.insert(operation.end(), {"-ar", "1000", "-f", "f32le", "pipe:1"});
  }
  co_return co_await process(core, origin, token_hash, opened->grant_id, media_name, std::move(opened->file),
                             std::move(operation), kAudioOutputLimit, Tool::ffmpeg);
}

}  // namespace quillmoor
