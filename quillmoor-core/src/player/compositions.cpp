/*
 * Receives picture sequences for the clips of a project as binary packets and tracks when the set
 * is whole. Loading a project clears all progress and lists the clip ids that need frames; each
 * clip then goes through one begin, its frames in any order, and an end. A packet is checked for
 * size, header and key before it is passed on by type. Each frame must be a PNG that decodes fully
 * at the project's size. Only frame numbers and byte totals are recorded here, not the pictures.
 */
#include "quillmoor/player/compositions.h"

#include <png.h>

#include <cstring>
#include <vector>

#include <boost/endian/conversion.hpp>

#include "quillmoor/link/message.h"

namespace quillmoor::player_comps {
namespace {

using Json = nlohmann::json;

constexpr Error kPacketSize = Error::invalid("Invalid composition packet size");
constexpr Error kHeader = Error::invalid("Invalid composition header");
constexpr Error kKey = Error::invalid("Invalid composition key");
constexpr Error kUnknownCommand = Error::invalid("Unknown binary command");
constexpr Error kClip = Error::invalid("Invalid clip");
constexpr Error kFrameLimit = Error::invalid("Composition frame limit exceeded");
constexpr Error kUnexpectedBegin = Error::invalid("Unexpected composition begin");
constexpr Error kUnknown = Error::invalid("Unknown composition");
constexpr Error kIndex = Error::invalid("Invalid composition index");
constexpr Error kQuota = Error::invalid("Composition quota or sequence exceeded");
constexpr Error kPng = Error::invalid("Invalid composition PNG");
constexpr Error kDimensions = Error::invalid("Composition dimensions do not match project");
constexpr Error kPixels = Error::invalid("Composition pixel limit exceeded");
constexpr Error kIncomplete = Error::invalid("Incomplete composition");

// A non-negative JSON integer (a number with a fraction is not one).
std::optional<std::uint64_t> whole(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Reads four bytes without looking at the length, so the caller must have checked that they are
// there.
std::uint32_t le32(std::string_view bytes) {
  return boost::endian::load_little_u32(reinterpret_cast<const unsigned char*>(bytes.data()));
}

// --- PNG -------------------------------------------------------------------

// Everything the decoder touches lives here, outside the frame that calls
// setjmp, so a jump back never skips a destructor.
struct PngRead {
  std::string_view file;
  std::size_t position = 0;
  bool animated = false;
  PngFault fault = PngFault::invalid;
  std::vector<unsigned char> row;
};

// Libpng calls this whenever it wants more of the file. The position never passes the end, so the
// subtraction cannot wrap, and asking for more than is left jumps out through png_error.
void read_bytes(png_structp png, png_bytep out, std::size_t size) {
  auto* read = static_cast<PngRead*>(png_get_io_ptr(png));
  if (read->file.size() - read->position < size) png_error(png, "truncated");
  std::memcpy(out, read->file.data() + read->position, size);
  read->position += size;
}

// Sees every chunk the decoder does not know; "acTL" marks an animated file.
int unknown_chunk(png_structp png, png_unknown_chunkp chunk) {
  auto* read = static_cast<PngRead*>(png_get_user_chunk_ptr(png));
  if (std::memcmp(chunk->name, "acTL", 4) == 0) read->animated = true;
  return 1;  // handled: nothing is kept
}

// Libpng requires that an error handler does not return; this one jumps to the setjmp in decode.
[[noreturn]] void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

// Only plain values live in this frame across setjmp.
std::expected<void, PngFault> decode(PngRead& read, std::uint32_t width, std::uint32_t height) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  if (png == nullptr) return std::unexpected(PngFault::invalid);
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::unexpected(PngFault::invalid);
  }
  // The first pass returns 0 and goes on; a later libpng error comes back here with 1. Both
  // pointers were set before this call and are not changed until they are destroyed, so their
  // values still hold after the jump. Locals set further down must not be read here.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::unexpected(read.fault);
  }
  // Limits what a single chunk may make libpng allocate.
  png_set_chunk_malloc_max(png, kMaxDecodedBytes);
  png_set_read_fn(png, &read, read_bytes);
  png_set_read_user_chunk_fn(png, &read, unknown_chunk);

  read.fault = PngFault::invalid;
  png_read_info(png, info);  // every chunk up to the first image data
  // The animation mark must stand before the first image data in an animated PNG, so the flag is
  // already settled here. Such a file is reported as a mismatch of dimensions.
  if (png_get_image_width(png, info) != width || png_get_image_height(png, info) != height || read.animated) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::unexpected(PngFault::dimensions);
  }
  const std::uint64_t row_bytes = png_get_rowbytes(png, info);
  // Checked before any row is decoded, so a small file that would unpack to a huge picture is
  // refused early. An 8-bit RGBA picture of 1920 by 1080 has rows of 7,680 bytes and counts as
  // 8,294,400. The product is taken in 64 bits.
  if (row_bytes == 0 || row_bytes * height > kMaxDecodedBytes) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::unexpected(PngFault::pixels);
  }
  // Decoding proves the file whole; the pixels are not kept, so one row of
  // scratch serves every row and every interlace pass.
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The row size is asked for again because png_read_update_info may have changed it. The buffer
  // belongs to PngRead, so a jump out of the loop below does not leak it.
  read.row.resize(png_get_rowbytes(png, info));
  for (int pass = 0; pass < passes; ++pass)
    for (std::uint32_t y = 0; y < height; ++y) png_read_row(png, read.row.data(), nullptr);
  // Reads on to the closing chunk, so a file cut off after its last row still fails.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return {};
}

}  // namespace

// The reading state lives in this frame, which no jump crosses, so its row buffer is freed
// normally on success and failure alike.
std::expected<void, PngFault> check_png(std::string_view file, std::uint32_t width, std::uint32_t height) {
  PngRead read;
  read.file = file;
  return decode(read, width, height);
}

Status Compositions::accept(std::string_view packet) {
  if (packet.size() < kMinPacket || packet.size() > kMaxPacket) return fail(kPacketSize);
  // The packet starts with its header length in little-endian form. Testing it here keeps an
  // oversized header from being parsed at all, and the size check above must come first.
  if (le32(packet) > kMaxHeader) return fail(kHeader);
  auto read = link::read_packet(packet);
  if (!read) return fail(kHeader);
  const Json* key = member(read->header, "key");
  if (key == nullptr || !key->is_string()) return fail(kKey);
  const auto& key_text = key->get_ref<const std::string&>();
  // Every packet type needs a key, which is why it is checked before the type is looked at.
  if (key_text.empty() || key_text.size() > kMaxKeyBytes) return fail(kKey);
  const Json* type = member(read->header, "type");
  if (type == nullptr || !type->is_string()) return fail(kUnknownCommand);
  const auto& type_text = type->get_ref<const std::string&>();
  if (type_text == link::type::comp_begin) return begin(read->header, key_text, read->payload);
  if (type_text == link::type::comp_frame) return frame(read->header, key_text, read->payload);
  if (type_text == link::type::comp_end) return end(key_text, read->payload);
  return fail(kUnknownCommand);
}

// Opens a set of frames under a new key. Nothing is stored until all checks have passed, so a
// refused begin can be sent again.
Status Compositions::begin(const Json& header, const std::string& key, std::string_view payload) {
  const Json* clip = member(header, "clipId");
  if (clip == nullptr || !clip->is_string()) return fail(kClip);
  const auto& clip_id = clip->get_ref<const std::string&>();
  auto count = whole(member(header, "count"));
  if (!count || *count < 1 || *count > kMaxSetFrames) return fail(kFrameLimit);

  // A begin carries no payload, and its clip must be one the project waits for.
  if (!payload.empty() || !needed_.contains(clip_id) || sets_.size() >= kMaxSets || sets_.contains(key))
    return fail(kUnexpectedBegin);
  std::uint64_t announced = 0;
  for (const auto& [_, set] : sets_) {
    // A clip can have only one set, even under another key and even after that set is complete.
    if (set.clip_id == clip_id) return fail(kUnexpectedBegin);
    announced += set.count;
  }
  const Json* fps = member(header, "fps");
  // The rate must equal the project's exactly, with no tolerance: 30.0 matches 30, but 29.97 does
  // not.
  if (fps == nullptr || !fps->is_number() || fps->get<double>() != fps_) return fail(kUnexpectedBegin);
  // The total counts announced frames, not received ones, so room is reserved at begin. With sets
  // of 100 and 50 open, a new one of 20 is tested as 170.
  if (announced + *count > kMaxFrames) return fail(kFrameLimit);

  sets_.emplace(key, Set{clip_id, *count, {}, false});
  return {};
}

Status Compositions::frame(const Json& header, const std::string& key, std::string_view payload) {
  auto it = sets_.find(key);
  if (it == sets_.end()) return fail(kUnknown);
  Set& set = it->second;
  auto index = whole(member(header, "index"));
  // Indexes start at 0: a count of 3 allows 0, 1 and 2.
  if (!index || *index >= set.count) return fail(kIndex);
  // A finished set takes no more frames and an index cannot be sent twice. The held total never
  // exceeds its limit, so the subtraction cannot wrap below zero.
  if (set.complete || set.frames.contains(*index) || payload.size() > kMaxHeldBytes - held_bytes_)
    return fail(kQuota);
  // Decoding is the costliest check and so comes last, after the cheap ones have passed.
  if (auto png = check_png(payload, width_, height_); !png) {
    switch (png.error()) {
      case PngFault::dimensions: return fail(kDimensions);
      case PngFault::pixels: return fail(kPixels);
      case PngFault::invalid: return fail(kPng);
    }
  }
  // Reached only with a good frame, so a refused one uses up neither its index nor any of the
  // quota.
  set.frames.insert(*index);
  held_bytes_ += payload.size();
  return {};
}

Status Compositions::end(const std::string& key, std::string_view payload) {
  auto it = sets_.find(key);
  if (it == sets_.end()) return fail(kUnknown);
  Set& set = it->second;
  // Frame 0 is enough: the player shows what it has for the rest.
  if (!payload.empty() || set.complete || !set.frames.contains(0)) return fail(kIncomplete);
  // From here on, further frames and a second end for this key are refused.
  set.complete = true;
  return {};
}

// Starts over for a new project: sets received for the former one are lost, even where a clip id
// stays the same. Parts that are missing or of the wrong type are passed over without an error.
void Compositions::project(const nlohmann::ordered_json& project) {
  needed_.clear();
  sets_.clear();
  held_bytes_ = 0;
  width_ = height_ = 0;
  fps_ = 0;
  if (!project.is_object()) return;
  auto settings = project.find("settings");
  if (settings != project.end() && settings->is_object()) {
    auto side = [&](const char* name) -> std::uint32_t {
      auto v = settings->find(name);
      // The cast drops any fraction and is defined only for values that fit in 32 unsigned bits,
      // so the sides must have been checked before. A side left at 0 matches no PNG, and so no
      // frame is accepted.
      return v != settings->end() && v->is_number() ? static_cast<std::uint32_t>(v->get<double>()) : 0;
    };
    width_ = side("width");
    height_ = side("height");
    auto fps = settings->find("fps");
    if (fps != settings->end() && fps->is_number()) fps_ = fps->get<double>();
  }
  auto timeline = project.find("timeline");
  if (timeline == project.end() || !timeline->is_object()) return;
  auto tracks = timeline->find("tracks");
  if (tracks == timeline->end() || !tracks->is_array()) return;
  for (const auto& track : *tracks) {
    if (!track.is_object()) continue;
    // Only a literal true counts as disabled; clips on such a track are not waited for.
    if (auto disabled = track.find("disabled"); disabled != track.end() && *disabled == true) continue;
    auto clips = track.find("clips");
    if (clips == track.end() || !clips->is_array()) continue;
    for (const auto& clip : *clips) {
      if (!clip.is_object()) continue;
      auto type = clip.find("type");
      auto id = clip.find("id");
      if (type == clip.end() || id == clip.end() || !id->is_string()) continue;
      if (*type == "graphics" || *type == "composition") needed_.insert(id->get<std::string>());
    }
  }
}

// True as soon as each needed clip has a finished set, and at once when the project needs none.
bool Compositions::complete() const {
  for (const auto& clip : needed_) {
    bool done = false;
    for (const auto& [_, set] : sets_)
      if (set.clip_id == clip && set.complete) done = true;
    if (!done) return false;
  }
  return true;
}

}  // namespace quillmoor::player_comps
