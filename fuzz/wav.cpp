// WAV files: the upload check of the app and the engine's decoder.
#include <unistd.h>

#include <fstream>
#include <string>

#include "harness.h"
#include "quillmoor/audio/mixer/wav.h"
#include "quillmoor/audio_service/files.h"

namespace {

// One file for the whole run; the decoder reads paths.
const std::string& scratch() {
  static const std::string path = [] {
    std::string p = "/tmp/quillmoor-fuzz-wav-" + std::to_string(::getpid()) + ".wav";
    std::atexit([] { ::unlink(scratch().c_str()); });
    return p;
  }();
  return path;
}

}  // namespace

QUILLMOOR_FUZZ_ENTRY {
  const std::string_view bytes = fuzz::text(data, size);
  const auto stored = quillmoor::checked_wav_frames(bytes);
  std::ofstream(scratch(), std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
  for (std::uint32_t rate : {44100u, 48000u}) quillmoor::audio::decode_wav_mono(scratch(), rate);
  if (stored) {
    const auto header = quillmoor::audio::read_wav_header(bytes);
    fuzz::check(header.has_value(), "a stored file has a header");
    const auto decoded = quillmoor::audio::decode_wav_mono(scratch(), header->sample_rate);
    fuzz::check(decoded && decoded->size() == *stored, "a stored file decodes frame for frame");
  }
  return 0;
}
