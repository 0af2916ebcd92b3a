#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct AVFormatContext;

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

// FFmpeg's text for an error code.
std::string error_text(int code);

}  // namespace player::safe_input
