/*
 * Opens media files with FFmpeg under fixed limits. A path must pass the media root check, its
 * extension picks the demuxer, and only then is the file opened and its streams probed. Refusals
 * before opening share one error code; later failures carry FFmpeg's own.
 */
#include "media/safe_input.h"

#include <array>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "media/resolver.h"
#include "strandel/text/encoding.h"

namespace player::safe_input {
namespace {

// Several extensions share a demuxer, and the values must be FFmpeg's own names, since open looks
// them up by name. An extension not listed here cannot be opened.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kDemuxers{{
    {"mp4", "mov"},      {"mov", "mov"},       {"m4a", "mov"},        {"m4v", "mov"},  {"mkv", "matroska"},
    {"webm", "matroska"}, {"avi", "avi"},      {"mp3", "mp3"},        {"wav", "wav"},  {"ogg", "ogg"},
    {"opus", "ogg"},     {"aac", "aac"},       {"flac", "flac"},      {"jpg", "jpeg_pipe"},
    {"jpeg", "jpeg_pipe"}, {"png", "png_pipe"}, {"webp", "webp_pipe"}, {"gif", "gif"}, {"tif", "tiff_pipe"},
    {"tiff", "tiff_pipe"},
}};

constexpr const char* kMaxPixels = "33554432";

}  // namespace

void CloseInput::operator()(AVFormatContext* context) const {
  // The call wants the address of a pointer and sets it to null; here that is just the local copy.
  if (context) avformat_close_input(&context);
}

std::optional<std::string_view> demuxer_for(std::string_view extension) {
  for (const auto& [ext, demuxer] : kDemuxers) {
    if (ext == extension) return demuxer;
  }
  return std::nullopt;
}

std::expected<Input, int> open(const std::filesystem::path& path) {
  const auto refused = std::unexpected(AVERROR_INVALIDDATA);
  if (!media::allowed(path)) return refused;
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return refused;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!strandel::text::valid_utf8(extension)) return refused;
  const auto demuxer = demuxer_for(extension);
  if (!demuxer) return refused;
  const std::string text = path.string();
  // FFmpeg takes a C string, which would end at an embedded zero and name a different file from
  // the one checked.
  if (!strandel::text::valid_utf8(text) || text.find('\0') != std::string::npos) return refused;
  const AVInputFormat* format = av_find_input_format(std::string(*demuxer).c_str());
  if (format == nullptr) return refused;

  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file,pipe", 0);
  av_dict_set(&options, "format_whitelist", std::string(*demuxer).c_str(), 0);
  av_dict_set(&options, "enable_drefs", "0", 0);
  av_dict_set(&options, "use_absolute_path", "0", 0);
  av_dict_set(&options, "max_pixels", kMaxPixels, 0);
  AVFormatContext* context = nullptr;
  const int opened = avformat_open_input(&context, text.c_str(), format, &options);
  // FFmpeg leaves the options it did not use in the dictionary, so it is freed whether or not
  // opening worked.
  av_dict_free(&options);
  // On failure FFmpeg has already freed the context, so the owning Input is made only after this
  // check.
  if (opened < 0) return std::unexpected(opened);
  Input input(context);

  // The pixel limit is a decoder option: the format context drops it, so the
  // decoders that probing opens get it here.
  std::vector<AVDictionary*> per_stream(context->nb_streams, nullptr);
  // One dictionary for each stream known so far, because the call below expects an array indexed
  // by stream.
  for (auto& d : per_stream) av_dict_set(&d, "max_pixels", kMaxPixels, 0);
  const int found = avformat_find_stream_info(context, per_stream.empty() ? nullptr : per_stream.data());
  // Freed before the result is checked, so that the error return does not leak them.
  for (auto& d : per_stream) av_dict_free(&d);
  if (found < 0) return std::unexpected(found);
  return input;
}

std::int64_t origin(const AVFormatContext& format, const AVStream& stream) {
  // The file's start is in microseconds: 500000 in a time base of 1/90000 gives 45000.
  if (format.start_time != AV_NOPTS_VALUE) return av_rescale_q(format.start_time, AV_TIME_BASE_Q, stream.time_base);
  return stream.start_time == AV_NOPTS_VALUE ? 0 : stream.start_time;
}

std::string error_text(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buffer, sizeof buffer);
  return buffer;
}

}  // namespace player::safe_input
