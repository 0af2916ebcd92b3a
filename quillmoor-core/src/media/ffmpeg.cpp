/*
 * Builds command-line arguments for the media tools and reads the encoder table they print. A
 * media name's extension picks a demuxer from a fixed table, and the argument builder pins the
 * tool to the demuxer it is given, placing the caller's options around a fixed input name. The
 * other functions stand alone: they format numbers, look up an encoder and choose H.264 options.
 * Nothing here runs a process or keeps state.
 */
#include "quillmoor/media/ffmpeg.h"

#include <array>
#include <charconv>
#include <utility>

#include "strandel/text/encoding.h"

namespace quillmoor {
namespace {

// Keys are lower case because the extension is lowered before the comparison. The values matter
// beyond the tool's own use: "mov" adds options in tool_arguments, and frame extraction takes a
// "_pipe" ending to mean a still picture.
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kDemuxers{{
    {"mp4", "mov"},        {"mov", "mov"},        {"m4v", "mov"},        {"m4a", "mov"},
    {"webm", "matroska"},  {"mkv", "matroska"},   {"avi", "avi"},        {"mp3", "mp3"},
    {"wav", "wav"},        {"ogg", "ogg"},        {"oga", "ogg"},        {"opus", "ogg"},
    {"aac", "aac"},        {"flac", "flac"},      {"gif", "gif"},        {"png", "png_pipe"},
    {"jpg", "jpeg_pipe"},  {"jpeg", "jpeg_pipe"}, {"webp", "webp_pipe"}, {"tif", "tiff_pipe"},
    {"tiff", "tiff_pipe"},
}};

}  // namespace

Result<std::string_view> input_format(std::string_view media_name) {
  const auto slash = media_name.rfind('/');
  // Only the last path segment counts, so a dot in a folder name is no extension: "a.b/Take.MP4"
  // gives "MP4", then "mov", while "a.b/Take" is refused.
  const std::string_view segment = slash == std::string_view::npos ? media_name : media_name.substr(slash + 1);
  const auto dot = segment.rfind('.');
  // A segment whose only dot leads it (".mp4") has no extension.
  if (dot == std::string_view::npos || dot == 0) return fail(Error::invalid("Unsupported media format"));
  const std::string_view ext = segment.substr(dot + 1);
  if (!strandel::text::valid_utf8(ext)) return fail(Error::invalid("Unsupported media format"));
  const std::string lower = strandel::text::ascii_lower(ext);
  for (const auto& [known, demuxer] : kDemuxers)
    if (lower == known) return demuxer;
  return fail(Error::invalid("Unsupported media format"));
}

std::vector<std::string> tool_arguments(Tool tool, std::string_view demuxer,
                                        const std::vector<std::string>& operation,
                                        const std::vector<std::string>& before_input) {
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-max_alloc", "268435456"};
  if (tool == Tool::ffmpeg) args.insert(args.end(), {"-nostdin", "-threads", "2", "-filter_threads", "1"});
  args.insert(args.end(), {"-protocol_whitelist", "file,pipe", "-format_whitelist", std::string(demuxer), "-f",
                           std::string(demuxer)});
  if (demuxer == "mov") args.insert(args.end(), {"-enable_drefs", "0", "-use_absolute_path", "0"});
  // Order matters to the tool: options ahead of "-i" act on the input, those after it on the
  // output. A "-ss" passed here therefore seeks in the source.
  args.insert(args.end(), before_input.begin(), before_input.end());
  args.insert(args.end(), {"-i", "input"});
  args.insert(args.end(), operation.begin(), operation.end());
  return args;
}

std::string decimal_argument(double value) {
  // Fixed notation with no precision is the shortest round-trip form.
  std::array<char, 400> buffer{};
  // The longest finite double in this form takes under 330 characters, so the buffer suffices.
  // 1e-7 becomes "0.0000001", without an exponent.
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buffer.data(), end);
}

}  // namespace quillmoor

namespace quillmoor {

bool encoder_listed(std::string_view listing, std::string_view encoder) {
  bool table = false;
  while (!listing.empty()) {
    const auto eol = listing.find('\n');
    std::string_view line = listing.substr(0, eol);
    // The last line may lack a newline; adding 1 to npos would wrap to 0 and repeat that line
    // forever.
    listing = eol == std::string_view::npos ? std::string_view() : listing.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!table) {
      // Rows count only after this rule, since legend lines such as " V..... = Video" above it
      // would parse as names.
      table = line == " ------";
      continue;
    }
    // " V....D name  description": the flags, then the name.
    constexpr std::string_view kSpace = " \t";
    auto start = line.find_first_not_of(kSpace);
    if (start == std::string_view::npos) continue;
    auto end = line.find_first_of(kSpace, start);
    if (end == std::string_view::npos) continue;
    start = line.find_first_not_of(kSpace, end);
    if (start == std::string_view::npos) continue;
    end = line.find_first_of(kSpace, start);
    // The whole name must match, so "libx264" is not found in a "libx264rgb" row.
    if (line.substr(start, end == std::string_view::npos ? line.npos : end - start) == encoder) return true;
  }
  return false;
}

std::vector<std::string> h264_codec_arguments(H264Encoder encoder,
                                              std::initializer_list<std::string_view> hardware_extra) {
  if (encoder == H264Encoder::libx264) return {"-c:v", "libx264", "-preset", "ultrafast"};
  std::vector<std::string> args{"-c:v", "h264_videotoolbox"};
  for (auto a : hardware_extra) args.emplace_back(a);
  return args;
}

}  // namespace quillmoor
