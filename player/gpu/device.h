#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The player's GPU object model over OpenGL 4.5 core: a device owning one
// context, textures, samplers, buffers, bind groups, pipelines, render
// passes and buffer read-back that completes only through a non-blocking
// poll. Every object of a device is used on the thread where its context is
// current, and must be dropped before the device.
namespace player::gpu {

// The limits every device keeps to, whatever the driver allows.
struct Limits {
  std::uint32_t max_texture_2d = 8192;
  std::uint32_t max_texture_3d = 2048;
};

enum class Format : std::uint8_t { r8, rg8, rgba8, rgba8_srgb, r16, rg16 };

bool is_srgb(Format format);
std::uint32_t bytes_per_texel(Format format);

// Rows of texture copies into buffers are multiples of this.
inline constexpr std::uint32_t kCopyRowAlignment = 256;
// Bytes a row of `width` texels takes in such a copy.
std::uint32_t padded_row(std::uint32_t width, Format format);

class Device {
 public:
  // A new context of its own, without any window (EGL surfaceless), made
  // current on the calling thread: for the export thread and for tests.
  static std::expected<std::shared_ptr<Device>, std::string> headless();
  // The context current on this thread, created by someone else; `release`
  // runs when the device is dropped.
  static std::expected<std::shared_ptr<Device>, std::string> adopt_current(std::function<void()> release);

  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device();

  const Limits& limits() const { return limits_; }
  // 16-bit normalised formats (r16, rg16); core in 4.5.
  bool norm16() const { return norm16_; }
  const std::string& renderer() const { return renderer_; }

  // Blocks until the GPU has finished everything submitted so far.
  void wait_idle();
  // Starts the GPU on everything submitted so far, without waiting.
  void flush();
  // Completes every buffer mapping whose copy has finished, without waiting.
  void poll();
  // Blocks until the copies before `buffer`'s map_read have finished (not
  // everything submitted since), then completes the mappings that are due.
  void wait_for(class Buffer& buffer);
  // The first GL error since the last call, or 0.
  unsigned take_error();

 private:
  friend class Buffer;
  Device() = default;
  static std::expected<std::shared_ptr<Device>, std::string> finish(std::shared_ptr<Device> device);
  void watch(class Buffer* buffer);
  void forget(class Buffer* buffer);

  Limits limits_;
  bool norm16_ = true;
  std::string renderer_;
  std::function<void()> release_;
  void* egl_display_ = nullptr;
  void* egl_context_ = nullptr;
  std::vector<Buffer*> pending_;
};

struct TextureDesc {
  std::string label;
  Format format = Format::rgba8;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint32_t depth = 1;  // above 1 only for 3-D textures
  bool three_d = false;
  bool render_target = false;
};

class Texture {
 public:
  static std::shared_ptr<Texture> create(const TextureDesc& desc);
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;
  ~Texture();

  const TextureDesc& desc() const { return desc_; }
  std::uint32_t width() const { return desc_.width; }
  std::uint32_t height() const { return desc_.height; }
  Format format() const { return desc_.format; }
  unsigned id() const { return id_; }

  // Writes `width` × `height` (× `depth`) texels at the origin from rows of
  // `bytes_per_row` bytes, `rows_per_image` rows an image (3-D only).
  void write(const void* data, std::size_t bytes_per_row, std::uint32_t width, std::uint32_t height,
             std::uint32_t depth = 1, std::uint32_t rows_per_image = 0);

  // The framebuffer that renders into it (render targets only).
  unsigned framebuffer();

 private:
  explicit Texture(TextureDesc desc) : desc_(std::move(desc)) {}
  TextureDesc desc_;
  unsigned id_ = 0;
  unsigned framebuffer_ = 0;
};

struct SamplerDesc {
  std::string label;
  bool linear = true;
};

class Sampler {
 public:
  static std::shared_ptr<Sampler> create(const SamplerDesc& desc);
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;
  ~Sampler();
  unsigned id() const { return id_; }

 private:
  Sampler() = default;
  unsigned id_ = 0;
};

namespace usage {
inline constexpr std::uint32_t uniform = 1;
inline constexpr std::uint32_t vertex = 2;
inline constexpr std::uint32_t copy_dst = 4;
inline constexpr std::uint32_t map_read = 8;
}  // namespace usage

class Buffer {
 public:
  enum class MapState { unmapped, pending, mapped };

  static std::shared_ptr<Buffer> create(Device& device, std::string_view label, std::size_t size,
                                        std::uint32_t usage);
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  std::size_t size() const { return size_; }
  unsigned id() const { return id_; }
  void write(std::size_t offset, const void* data, std::size_t size);

  // Asks for the contents; they are readable once a later `Device::poll`
  // finds the copies before this call finished.
  void map_read();
  MapState map_state() const { return state_; }
  // The contents while mapped, else empty.
  std::span<const std::uint8_t> mapped() const;
  void unmap();

 private:
  friend class Device;
  Buffer(Device& device, std::size_t size) : device_(&device), size_(size) {}
  bool try_complete();
  Device* device_;
  std::size_t size_;
  unsigned id_ = 0;
  MapState state_ = MapState::unmapped;
  void* fence_ = nullptr;
  const std::uint8_t* data_ = nullptr;
};

// Copies a texture into a buffer at `offset`, rows of `bytes_per_row`
// (a multiple of 256), top row first. False when the row is too short or
// not aligned, or the buffer too small.
bool copy_texture_to_buffer(Texture& texture, Buffer& buffer, std::size_t offset, std::uint32_t bytes_per_row);

// Copies a texture into `out` as packed rows, top row first, once everything
// drawn into it so far has finished: for a caller that waits anyway, one
// copy fewer than through a buffer. False when `out` is too small.
bool read_texture(Texture& texture, std::span<std::uint8_t> out);

struct BindEntry {
  std::uint32_t binding = 0;
  std::shared_ptr<Buffer> buffer;    // a uniform buffer, bound whole
  std::shared_ptr<Texture> texture;  // sampled with the group's sampler
  std::shared_ptr<Sampler> sampler;

  static BindEntry of(std::uint32_t binding, std::shared_ptr<Buffer> buffer) { return {binding, std::move(buffer), {}, {}}; }
  static BindEntry of(std::uint32_t binding, std::shared_ptr<Texture> texture) { return {binding, {}, std::move(texture), {}}; }
  static BindEntry of(std::uint32_t binding, std::shared_ptr<Sampler> sampler) { return {binding, {}, {}, std::move(sampler)}; }
};

class BindGroup {
 public:
  BindGroup(std::string label, std::vector<BindEntry> entries);
  void bind() const;
  const std::vector<BindEntry>& entries() const { return entries_; }

 private:
  std::string label_;
  std::vector<BindEntry> entries_;
};

struct VertexAttribute {
  std::uint32_t location = 0;
  std::uint32_t offset = 0;
  std::uint32_t components = 4;  // 32-bit floats
};

struct VertexLayout {
  std::uint32_t stride = 0;
  bool per_instance = false;
  std::vector<VertexAttribute> attributes;
};

struct PipelineDesc {
  std::string label;
  // One GLSL text for both stages: the vertex stage is compiled with
  // VERTEX_STAGE defined, the fragment stage with FRAGMENT_STAGE.
  std::string_view shader;
  std::optional<VertexLayout> vertex;
};

// Premultiplied-alpha blending (one, one minus source alpha) for colour and
// alpha; triangle lists, no culling, no depth.
class Pipeline {
 public:
  static std::expected<std::shared_ptr<Pipeline>, std::string> create(const PipelineDesc& desc);
  // The same with these lines ("#define …") in front of both stages' text.
  static std::expected<std::shared_ptr<Pipeline>, std::string> create(const PipelineDesc& desc,
                                                                      std::string_view defines);
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline();

  unsigned program() const { return program_; }
  unsigned vertex_array() const { return vertex_array_; }
  const std::optional<VertexLayout>& vertex() const { return vertex_; }

 private:
  Pipeline() = default;
  unsigned program_ = 0;
  unsigned vertex_array_ = 0;
  std::optional<VertexLayout> vertex_;
};

// One render pass into a target, cleared first. Coordinates are in target
// pixels with y pointing down for both kinds of target; row 0 of an
// offscreen target is its top row.
class RenderPass {
 public:
  // Into the current context's window drawable of this size.
  static RenderPass window(std::uint32_t width, std::uint32_t height, std::array<float, 4> clear);
  // Into a texture made with `render_target`.
  static RenderPass offscreen(Texture& target, std::array<float, 4> clear);

  RenderPass(const RenderPass&) = delete;
  RenderPass& operator=(const RenderPass&) = delete;
  RenderPass(RenderPass&& other) noexcept;
  ~RenderPass();

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  void set_pipeline(const Pipeline& pipeline);
  void set_bind_group(const BindGroup& group);
  void set_vertex_buffer(const Buffer& buffer);
  void set_viewport(float x, float y, float width, float height);
  void set_scissor(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);
  // Premultiplied blending, on when a pass begins; off for draws that cover
  // with alpha 1, where it changes nothing but costs a software rasteriser
  // a read and a blend a pixel.
  void set_blending(bool on);
  // `instances` instances from `first_instance`.
  void draw(std::uint32_t vertices, std::uint32_t first_instance, std::uint32_t instances);
  void end();

 private:
  RenderPass(std::uint32_t width, std::uint32_t height, bool flip_y) : width_(width), height_(height), flip_y_(flip_y) {}
  void begin(unsigned framebuffer, bool srgb, std::array<float, 4> clear);
  std::uint32_t width_;
  std::uint32_t height_;
  bool flip_y_;  // the window's rows run bottom-up
  bool open_ = false;
  bool blending_ = true;
  const Pipeline* pipeline_ = nullptr;
};

}  // namespace player::gpu
