#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct AVFormatContext;
struct AVStream;

// The player's only way of opening media with FFmpeg: files the media root
// could have resolved, a demuxer forced by the extension, local files only,
// no outside references.
namespace player::safe_input {

struct CloseInput {
  void operator()(AVFormatContext* context) const;
};
// An opened input (demuxer open, stream information read); closed when dropped.
using Input = std::unique_ptr<AVFormatContext, CloseInput>;

// The demuxer for an extension (exact, lower case), or nothing.
std::optional<std::string_view> demuxer_for(std::string_view extension);

// The input, or FFmpeg's error code (AVERROR_INVALIDDATA for every refusal).
std::expected<Input, int> open(const std::filesystem::path& path);

// Where a stream's time 0 lies, in its own time base: the file's start (its
// earliest stream), so a track that begins late keeps its offset against the
// others, as FFmpeg's own decode places them. The stream's start when the
// file has none.
std::int64_t origin(const AVFormatContext& format, const AVStream& stream);

// FFmpeg's text for an error code.
std::string error_text(int code);

}  // namespace player::safe_input
