/*
 * Wraps one OpenGL context in owning objects: a device is created or adopted, checked in `finish`,
 * and then textures, buffers and pipelines are made in the context that is current. A frame opens
 * a `RenderPass`, which sets the blend, clip and scissor state, then takes a pipeline, bind groups
 * and a vertex buffer before it draws; `end` puts the shared state back. Results return through
 * `copy_texture_to_buffer`, then `map_read`, which leaves a fence, and a later `poll` that maps
 * the buffer once the fence has passed. The device's `pending_` list links those last two steps.
 */
#include "gpu/device.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace player::gpu {

namespace {

// `internal` is how the texture is stored; `format` and `type` describe the caller's bytes in
// uploads and read-backs, so their size must agree with `bytes_per_texel`.
struct GlFormat {
  GLenum internal;
  GLenum format;
  GLenum type;
};

GlFormat gl_format(Format format) {
  switch (format) {
    case Format::r8: return {GL_R8, GL_RED, GL_UNSIGNED_BYTE};
    case Format::rg8: return {GL_RG8, GL_RG, GL_UNSIGNED_BYTE};
    case Format::rgba8: return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE};
    // Only the storage differs from rgba8: bytes go in and out unconverted, while sampling decodes
    // them to linear and drawing encodes them when GL_FRAMEBUFFER_SRGB is on.
    case Format::rgba8_srgb: return {GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE};
    case Format::r16: return {GL_R16, GL_RED, GL_UNSIGNED_SHORT};
    case Format::rg16: return {GL_RG16, GL_RG, GL_UNSIGNED_SHORT};
  }
  return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE};
}

void label(GLenum kind, GLuint id, std::string_view text) {
  if (!text.empty()) glObjectLabel(kind, id, static_cast<GLsizei>(text.size()), text.data());
}

// Compiles one stage from two strings, a generated head and the shared text. Returns a shader the
// caller must delete, or the driver's log prefixed with the stage's define.
std::expected<GLuint, std::string> compile(GLenum stage, std::string_view define, std::string_view defines,
                                          std::string_view text) {
  const std::string head =
      "#version 450 core\n#define " + std::string(define) + "\n" + std::string(defines) + "#line 1\n";
  const char* parts[] = {head.c_str(), text.data()};
  // Explicit lengths, because a string_view need not end in a zero byte.
  const GLint lengths[] = {static_cast<GLint>(head.size()), static_cast<GLint>(text.size())};
  GLuint shader = glCreateShader(stage);
  glShaderSource(shader, 2, parts, lengths);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok) return shader;
  GLint length = 0;
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
  // The length GL reports can be 0 when there is no log; one character at least keeps the string
  // non-empty.
  std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
  glGetShaderInfoLog(shader, length, nullptr, log.data());
  glDeleteShader(shader);
  return std::unexpected(std::string(define) + ": " + log);
}

}  // namespace

bool is_srgb(Format format) { return format == Format::rgba8_srgb; }

std::uint32_t bytes_per_texel(Format format) {
  switch (format) {
    case Format::r8: return 1;
    case Format::rg8: return 2;
    case Format::r16: return 2;
    case Format::rg16: return 4;
    case Format::rgba8:
    case Format::rgba8_srgb: return 4;
  }
  return 4;
}

// Rounds up to the next multiple of `kCopyRowAlignment`: 100 rgba8 texels are 400 bytes, (400 +
// 255) / 256 = 2, so 512; 64 texels are exactly 256 and stay 256.
std::uint32_t padded_row(std::uint32_t width, Format format) {
  const std::uint32_t bytes = width * bytes_per_texel(format);
  return (bytes + kCopyRowAlignment - 1) / kCopyRowAlignment * kCopyRowAlignment;
}

// ---------------------------------------------------------------- Device

std::expected<std::shared_ptr<Device>, std::string> Device::headless() {
  EGLDisplay display = EGL_NO_DISPLAY;
  // Asked of no display, this queries the client extensions, which can be read before a display
  // exists. Without the extension `display` stays empty and the next test fails.
  if (epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless")) {
    display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  }
  if (display == EGL_NO_DISPLAY) return std::unexpected(std::string("EGL: geen scherm zonder venster"));
  EGLint major = 0;
  EGLint minor = 0;
  if (!eglInitialize(display, &major, &minor)) return std::unexpected(std::string("EGL: initialiseren mislukt"));
  // EGL's default client API is OpenGL ES, so desktop OpenGL must be chosen on this thread before
  // the context is created.
  if (!eglBindAPI(EGL_OPENGL_API)) return std::unexpected(std::string("EGL: geen OpenGL"));
  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                               4,
                               EGL_CONTEXT_MINOR_VERSION,
                               5,
                               EGL_CONTEXT_OPENGL_PROFILE_MASK,
                               EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                               EGL_NONE};
  // Neither a config nor a surface is needed: without a window, drawing goes into the framebuffers
  // of textures.
  EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
  if (context == EGL_NO_CONTEXT) return std::unexpected(std::string("EGL: geen OpenGL 4.5 core-context"));
  if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
    // No `Device` owns the context yet, so it is destroyed by hand here; from the two assignments
    // below on, the destructor does it.
    eglDestroyContext(display, context);
    return std::unexpected(std::string("EGL: context niet actief te maken"));
  }
  std::shared_ptr<Device> device(new Device());
  device->egl_display_ = display;
  device->egl_context_ = context;
  return finish(std::move(device));
}

// Leaves the EGL fields null, so the destructor does not destroy a context it did not create; it
// only calls `release`.
std::expected<std::shared_ptr<Device>, std::string> Device::adopt_current(std::function<void()> release) {
  std::shared_ptr<Device> device(new Device());
  device->release_ = std::move(release);
  return finish(std::move(device));
}

// The shared last step of both ways to get a device; the context must already be current. On
// failure the device is dropped here, so its destructor destroys its own context or runs
// `release_`.
std::expected<std::shared_ptr<Device>, std::string> Device::finish(std::shared_ptr<Device> device) {
  GLint profile = 0;
  // The profile mask is queried only on desktop GL 4.5 or later. Otherwise `profile` stays 0, so
  // an old version, OpenGL ES and a compatibility profile all fail the one test below.
  if (epoxy_is_desktop_gl() && epoxy_gl_version() >= 45) glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
  if ((profile & GL_CONTEXT_CORE_PROFILE_BIT) == 0) {
    const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    return std::unexpected("OpenGL " + std::string(version ? version : "?") + " zonder 4.5 core-profiel");
  }
  const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  device->renderer_ = renderer ? renderer : "OpenGL";
  // State that the rest of the code relies on without setting it for each draw: no depth test or
  // culling, and rows in client memory without alignment padding.
  glDisable(GL_FRAMEBUFFER_SRGB);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  return device;
}

Device::~Device() {
  // A buffer still pending may outlive the device; clearing its pointer keeps its destructor and
  // `unmap` from calling `forget` on a device that is gone.
  for (Buffer* buffer : pending_) buffer->device_ = nullptr;
  if (egl_context_) {
    auto display = static_cast<EGLDisplay>(egl_display_);
    // EGL only marks a context for deletion while it is current, so it is released from the thread
    // first.
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display, static_cast<EGLContext>(egl_context_));
  }
  if (release_) release_();
}

// The list holds plain pointers and owns nothing: a buffer must leave it, through `forget` or a
// completed `poll`, before it is destroyed.
void Device::watch(Buffer* buffer) { pending_.push_back(buffer); }

void Device::forget(Buffer* buffer) { std::erase(pending_, buffer); }

void Device::poll() {
  // `try_complete` does the mapping as a side effect of the test and returns true once the buffer
  // no longer needs watching, so one pass both completes and removes entries.
  std::erase_if(pending_, [](Buffer* buffer) { return buffer->try_complete(); });
}

void Device::wait_for(Buffer& buffer) {
  // Waits in slices of one second, repeated as long as a slice merely times out. A buffer that is
  // not pending has no fence to wait on and goes straight to the poll.
  if (buffer.state_ == Buffer::MapState::pending) {
    // A failed wait leaves the buffer pending for the caller to see.
    while (glClientWaitSync(static_cast<GLsync>(buffer.fence_), GL_SYNC_FLUSH_COMMANDS_BIT, 1'000'000'000) ==
           GL_TIMEOUT_EXPIRED) {
    }
  }
  // The wait itself changes no state; this maps the buffer, along with others whose fences have
  // passed.
  poll();
}

void Device::wait_idle() { glFinish(); }

void Device::flush() { glFlush(); }

// GL may hold several error flags at once, and each glGetError call clears one. The rest are
// drained so that the next call reports only newer errors.
unsigned Device::take_error() {
  GLenum first = glGetError();
  while (glGetError() != GL_NO_ERROR) {
  }
  return first;
}

// ---------------------------------------------------------------- Texture

std::shared_ptr<Texture> Texture::create(const TextureDesc& desc) {
  std::shared_ptr<Texture> texture(new Texture(desc));
  const auto f = gl_format(desc.format);
  const auto w = static_cast<GLsizei>(desc.width);
  const auto h = static_cast<GLsizei>(desc.height);
  if (desc.three_d) {
    glCreateTextures(GL_TEXTURE_3D, 1, &texture->id_);
    glTextureStorage3D(texture->id_, 1, f.internal, w, h, static_cast<GLsizei>(desc.depth));
  } else {
    glCreateTextures(GL_TEXTURE_2D, 1, &texture->id_);
    glTextureStorage2D(texture->id_, 1, f.internal, w, h);
  }
  glTextureParameteri(texture->id_, GL_TEXTURE_MAX_LEVEL, 0);
  label(GL_TEXTURE, texture->id_, desc.label);
  return texture;
}

Texture::~Texture() {
  if (framebuffer_) glDeleteFramebuffers(1, &framebuffer_);
  if (id_) glDeleteTextures(1, &id_);
}

void Texture::write(const void* data, std::size_t bytes_per_row, std::uint32_t width, std::uint32_t height,
                    std::uint32_t depth, std::uint32_t rows_per_image) {
  // An empty area is skipped before `data` is looked at.
  if (width == 0 || height == 0 || depth == 0) return;
  const auto f = gl_format(desc_.format);
  const std::size_t texel = bytes_per_texel(desc_.format);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::vector<std::uint8_t> packed;
  if (rows_per_image == 0) rows_per_image = height;
  // For rg8 (2 bytes a texel), rows 101 bytes apart cannot be given as a texel count. With a width
  // of 50 the rows are repacked to 100 bytes each, without gaps; otherwise the caller's memory is
  // used directly.
  if (bytes_per_row % texel != 0) {
    // GL counts rows in texels: gather rows of a length it can express.
    const std::size_t row = width * texel;
    packed.resize(row * height * depth);
    for (std::uint32_t z = 0; z < depth; ++z)
      for (std::uint32_t y = 0; y < height; ++y)
        std::memcpy(packed.data() + (z * height + y) * row,
                    bytes + (static_cast<std::size_t>(z) * rows_per_image + y) * bytes_per_row, row);
    bytes = packed.data();
    bytes_per_row = row;
    rows_per_image = height;
  }
  // With an unpack buffer bound, GL would read the pointer as an offset into that buffer.
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // GL steps from row to row by this many texels, so padding after `width` is skipped: rgba8 rows
  // of 512 bytes give 128, even if only 100 texels are written.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(bytes_per_row / texel));
  glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, static_cast<GLint>(rows_per_image));
  if (desc_.three_d) {
    glTextureSubImage3D(id_, 0, 0, 0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height),
                        static_cast<GLsizei>(depth), f.format, f.type, bytes);
  } else {
    glTextureSubImage2D(id_, 0, 0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), f.format, f.type,
                        bytes);
  }
  // Both are context-wide settings; left set, they would skew the next upload that does not set
  // them itself.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, 0);
}

// Made on first use and kept until the texture dies. A texture without `render_target` gives 0,
// which GL takes as the window's framebuffer, so `RenderPass::offscreen` needs a texture made with
// that flag.
unsigned Texture::framebuffer() {
  if (framebuffer_ == 0 && desc_.render_target) {
    glCreateFramebuffers(1, &framebuffer_);
    glNamedFramebufferTexture(framebuffer_, GL_COLOR_ATTACHMENT0, id_, 0);
  }
  return framebuffer_;
}

// ---------------------------------------------------------------- Sampler

std::shared_ptr<Sampler> Sampler::create(const SamplerDesc& desc) {
  std::shared_ptr<Sampler> sampler(new Sampler());
  glCreateSamplers(1, &sampler->id_);
  const GLuint id = sampler->id_;
  glSamplerParameteri(id, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glSamplerParameteri(id, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glSamplerParameteri(id, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
  glSamplerParameteri(id, GL_TEXTURE_MAG_FILTER, desc.linear ? GL_LINEAR : GL_NEAREST);
  // The mipmap filters suit textures from `Texture::create` too: these have just one level, so
  // this amounts to plain linear or nearest sampling.
  glSamplerParameteri(id, GL_TEXTURE_MIN_FILTER, desc.linear ? GL_LINEAR_MIPMAP_NEAREST : GL_NEAREST_MIPMAP_NEAREST);
  glSamplerParameterf(id, GL_TEXTURE_MIN_LOD, 0.0f);
  glSamplerParameterf(id, GL_TEXTURE_MAX_LOD, 32.0f);
  glSamplerParameteri(id, GL_TEXTURE_COMPARE_MODE, GL_NONE);
  label(GL_SAMPLER, id, desc.label);
  return sampler;
}

Sampler::~Sampler() {
  if (id_) glDeleteSamplers(1, &id_);
}

// ---------------------------------------------------------------- Buffer

std::shared_ptr<Buffer> Buffer::create(Device& device, std::string_view name, std::size_t size, std::uint32_t use) {
  std::shared_ptr<Buffer> buffer(new Buffer(device, size));
  glCreateBuffers(1, &buffer->id_);
  // The storage allows either mapping for reading or `write`, not both: glNamedBufferSubData needs
  // the dynamic flag. A `map_read` buffer is therefore filled by GPU copies only.
  const GLbitfield flags = (use & usage::map_read) ? GL_MAP_READ_BIT : GL_DYNAMIC_STORAGE_BIT;
  glNamedBufferStorage(buffer->id_, static_cast<GLsizeiptr>(size), nullptr, flags);
  label(GL_BUFFER, buffer->id_, name);
  return buffer;
}

Buffer::~Buffer() {
  // Leaves the pending list first, so that a later `poll` does not reach a destroyed buffer.
  if (device_) device_->forget(this);
  if (fence_) glDeleteSync(static_cast<GLsync>(fence_));
  if (data_) glUnmapNamedBuffer(id_);
  if (id_) glDeleteBuffers(1, &id_);
}

void Buffer::write(std::size_t offset, const void* data, std::size_t bytes) {
  // A range that does not fit is dropped whole, without an error or a partial write.
  if (bytes == 0 || offset + bytes > size_) return;
  glNamedBufferSubData(id_, static_cast<GLintptr>(offset), static_cast<GLsizeiptr>(bytes), data);
}

// Call it after the copy commands, as the fence covers only what was submitted before it. A second
// call while pending or mapped does nothing; `unmap` must come before the next request.
void Buffer::map_read() {
  if (state_ != MapState::unmapped || device_ == nullptr) return;
  fence_ = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  // Sends the fence to the GPU now; otherwise it could sit in the command queue while `poll` keeps
  // finding it unsignalled.
  glFlush();
  state_ = MapState::pending;
  device_->watch(this);
}

// Returns whether the device can stop watching this buffer, not whether it is readable: a failed
// mapping also returns true, with the state back at unmapped.
bool Buffer::try_complete() {
  if (state_ != MapState::pending) return true;
  // A timeout of zero only asks for the fence's state, which keeps `poll` from blocking. A failed
  // wait counts as unfinished and leaves the buffer pending.
  const GLenum status = glClientWaitSync(static_cast<GLsync>(fence_), GL_SYNC_FLUSH_COMMANDS_BIT, 0);
  if (status != GL_ALREADY_SIGNALED && status != GL_CONDITION_SATISFIED) return false;
  glDeleteSync(static_cast<GLsync>(fence_));
  fence_ = nullptr;
  data_ = static_cast<const std::uint8_t*>(
      glMapNamedBufferRange(id_, 0, static_cast<GLsizeiptr>(size_), GL_MAP_READ_BIT));
  state_ = data_ ? MapState::mapped : MapState::unmapped;
  return true;
}

// The span points straight into the mapping, so it is valid only until `unmap` or the buffer's
// destruction.
std::span<const std::uint8_t> Buffer::mapped() const {
  if (state_ != MapState::mapped) return {};
  return {data_, size_};
}

// Also cancels a request still pending: the buffer leaves the device's list and its fence is
// deleted, so `map_read` can be called again. On an unmapped buffer it changes nothing.
void Buffer::unmap() {
  if (state_ == MapState::pending) {
    if (device_) device_->forget(this);
    glDeleteSync(static_cast<GLsync>(fence_));
    fence_ = nullptr;
  }
  if (data_) glUnmapNamedBuffer(id_);
  data_ = nullptr;
  state_ = MapState::unmapped;
}

bool copy_texture_to_buffer(Texture& texture, Buffer& buffer, std::size_t offset, std::uint32_t bytes_per_row) {
  const auto& desc = texture.desc();
  const std::uint32_t texel = bytes_per_texel(desc.format);
  if (bytes_per_row % kCopyRowAlignment != 0 || bytes_per_row < desc.width * texel) return false;
  // The last row needs no padding: 100 × 3 rgba8 texels in rows of 512 take 2 · 512 + 400 = 1424
  // bytes, not 1536.
  const std::size_t need = static_cast<std::size_t>(bytes_per_row) * (desc.height - 1) + desc.width * texel;
  if (offset + need > buffer.size()) return false;
  const auto f = gl_format(desc.format);
  // With a pack buffer bound, the pointer argument below is read as a byte offset into it, and the
  // call queues the copy rather than writing to client memory.
  glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer.id());
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  // The aligned row is a multiple of 256 and a texel takes 1, 2 or 4 bytes, so this division
  // leaves no remainder.
  glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(bytes_per_row / texel));
  glGetTextureSubImage(texture.id(), 0, 0, 0, 0, static_cast<GLsizei>(desc.width), static_cast<GLsizei>(desc.height),
                       1, f.format, f.type, static_cast<GLsizei>(buffer.size() - offset),
                       reinterpret_cast<void*>(offset));
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  return true;
}

bool read_texture(Texture& texture, std::span<std::uint8_t> out) {
  const auto& desc = texture.desc();
  const std::size_t need = static_cast<std::size_t>(desc.width) * desc.height * bytes_per_texel(desc.format);
  if (out.size() < need) return false;
  const auto f = gl_format(desc.format);
  // Unbinding the pack buffer makes `out.data()` a real address; GL must then finish the drawing
  // and the copy before the call returns.
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glGetTextureSubImage(texture.id(), 0, 0, 0, 0, static_cast<GLsizei>(desc.width), static_cast<GLsizei>(desc.height), 1,
                       f.format, f.type, static_cast<GLsizei>(out.size()), out.data());
  return true;
}

// ---------------------------------------------------------------- BindGroup

BindGroup::BindGroup(std::string label, std::vector<BindEntry> entries)
    : label_(std::move(label)), entries_(std::move(entries)) {}

void BindGroup::bind() const {
  // The sampler is looked up in a pass of its own, so it may stand anywhere among the entries. One
  // sampler serves all textures of the group, the last if there are several; with none, 0 leaves
  // each texture its own sampling parameters.
  GLuint sampler = 0;
  for (const auto& e : entries_) {
    if (e.sampler) sampler = e.sampler->id();
  }
  for (const auto& e : entries_) {
    if (e.buffer) {
      glBindBufferRange(GL_UNIFORM_BUFFER, e.binding, e.buffer->id(), 0, static_cast<GLsizeiptr>(e.buffer->size()));
    } else if (e.texture) {
      glBindTextureUnit(e.binding, e.texture->id());
      // A texture and its sampler share the unit given by `binding`; uniform buffers are numbered
      // separately, so a buffer may use the same number.
      glBindSampler(e.binding, sampler);
    }
  }
}

// ---------------------------------------------------------------- Pipeline

std::expected<std::shared_ptr<Pipeline>, std::string> Pipeline::create(const PipelineDesc& desc) {
  return create(desc, {});
}

// Builds both stages from the same text, links them and records the vertex layout in a vertex
// array. Each failure returns the log under the pipeline's label and frees what was made so far.
std::expected<std::shared_ptr<Pipeline>, std::string> Pipeline::create(const PipelineDesc& desc,
                                                                      std::string_view defines) {
  auto vertex = compile(GL_VERTEX_SHADER, "VERTEX_STAGE", defines, desc.shader);
  if (!vertex) return std::unexpected(desc.label + ": " + vertex.error());
  auto fragment = compile(GL_FRAGMENT_SHADER, "FRAGMENT_STAGE", defines, desc.shader);
  if (!fragment) {
    glDeleteShader(*vertex);
    return std::unexpected(desc.label + ": " + fragment.error());
  }
  std::shared_ptr<Pipeline> pipeline(new Pipeline());
  GLuint program = glCreateProgram();
  glAttachShader(program, *vertex);
  glAttachShader(program, *fragment);
  glLinkProgram(program);
  // An attached shader is only marked for deletion and goes when the program does, so this holds
  // whether or not the link succeeded.
  glDeleteShader(*vertex);
  glDeleteShader(*fragment);
  // Owned before the link is checked, so the error return below deletes the program through the
  // destructor.
  pipeline->program_ = program;
  GLint ok = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (!ok) {
    GLint length = 0;
    glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
    std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
    glGetProgramInfoLog(program, length, nullptr, log.data());
    return std::unexpected(desc.label + ": " + log);
  }
  label(GL_PROGRAM, program, desc.label);
  glCreateVertexArrays(1, &pipeline->vertex_array_);
  if (desc.vertex) {
    const GLuint vao = pipeline->vertex_array_;
    for (const auto& a : desc.vertex->attributes) {
      glEnableVertexArrayAttrib(vao, a.location);
      glVertexArrayAttribFormat(vao, a.location, static_cast<GLint>(a.components), GL_FLOAT, GL_FALSE, a.offset);
      // All attributes read from binding 0, the slot that `set_vertex_buffer` fills; so a pipeline
      // takes one interleaved buffer.
      glVertexArrayAttribBinding(vao, a.location, 0);
    }
    // A divisor of 1 advances the attributes once an instance, 0 once a vertex.
    glVertexArrayBindingDivisor(vao, 0, desc.vertex->per_instance ? 1 : 0);
  }
  pipeline->vertex_ = desc.vertex;
  return pipeline;
}

Pipeline::~Pipeline() {
  if (vertex_array_) glDeleteVertexArrays(1, &vertex_array_);
  if (program_) glDeleteProgram(program_);
}

// ---------------------------------------------------------------- RenderPass

RenderPass RenderPass::window(std::uint32_t width, std::uint32_t height, std::array<float, 4> clear) {
  RenderPass pass(width, height, true);
  // Framebuffer 0 is the window's. No sRGB encoding is asked for, so shader output reaches it as
  // written.
  pass.begin(0, false, clear);
  return pass;
}

RenderPass RenderPass::offscreen(Texture& target, std::array<float, 4> clear) {
  RenderPass pass(target.width(), target.height(), false);
  pass.begin(target.framebuffer(), is_srgb(target.format()), clear);
  return pass;
}

RenderPass::RenderPass(RenderPass&& other) noexcept
    : width_(other.width_),
      height_(other.height_),
      flip_y_(other.flip_y_),
      open_(std::exchange(other.open_, false)),
      pipeline_(other.pipeline_) {}

RenderPass::~RenderPass() { end(); }

// Sets the state it needs outright, since earlier code may have left other values in the context.
void RenderPass::begin(unsigned framebuffer, bool srgb, std::array<float, 4> clear) {
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  // Offscreen targets keep row 0 on top, as the shaders' clip space has it;
  // the window's rows run bottom-up and keep GL's own origin.
  glClipControl(flip_y_ ? GL_LOWER_LEFT : GL_UPPER_LEFT, GL_ZERO_TO_ONE);
  if (srgb) {
    glEnable(GL_FRAMEBUFFER_SRGB);
  } else {
    glDisable(GL_FRAMEBUFFER_SRGB);
  }
  // The scissor and the colour mask limit glClear too, so both are lifted to clear the whole
  // target.
  glDisable(GL_SCISSOR_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glClearColor(clear[0], clear[1], clear[2], clear[3]);
  glClear(GL_COLOR_BUFFER_BIT);
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  // Set directly rather than through `set_blending`, which skips the GL call when its flag already
  // matches.
  blending_ = true;
  glEnable(GL_SCISSOR_TEST);
  set_viewport(0, 0, static_cast<float>(width_), static_cast<float>(height_));
  set_scissor(0, 0, width_, height_);
  open_ = true;
}

// Keeps a plain pointer, so the pipeline must live as long as the pass uses it. Must precede
// `set_vertex_buffer`, which reads the layout from it.
void RenderPass::set_pipeline(const Pipeline& pipeline) {
  pipeline_ = &pipeline;
  glUseProgram(pipeline.program());
  glBindVertexArray(pipeline.vertex_array());
}

void RenderPass::set_bind_group(const BindGroup& group) { group.bind(); }

void RenderPass::set_vertex_buffer(const Buffer& buffer) {
  if (pipeline_ == nullptr || !pipeline_->vertex()) return;
  // The buffer is attached to the pipeline's own vertex array, so it has to be set again after a
  // change of pipeline.
  glVertexArrayVertexBuffer(pipeline_->vertex_array(), 0, buffer.id(), 0,
                            static_cast<GLsizei>(pipeline_->vertex()->stride));
}

void RenderPass::set_viewport(float x, float y, float width, float height) {
  // Turns a top-based y into the window's bottom-based one: in a window 1080 high, y = 100 with
  // height 200 becomes 1080 − 300 = 780. Offscreen targets need no change.
  const float gl_y = flip_y_ ? static_cast<float>(height_) - (y + height) : y;
  glViewportIndexedf(0, x, gl_y, width, height);
}

void RenderPass::set_scissor(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  // The same turn as for the viewport, in signed numbers so that a rectangle reaching below the
  // window gives a negative y instead of wrapping.
  const auto gl_y = flip_y_ ? static_cast<GLint>(height_) - static_cast<GLint>(y + height) : static_cast<GLint>(y);
  glScissor(static_cast<GLint>(x), gl_y, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
}

void RenderPass::set_blending(bool on) {
  // The flag mirrors the GL state, so repeated calls cost nothing; blending switched elsewhere
  // during a pass would go unnoticed.
  if (on == blending_) return;
  blending_ = on;
  if (on) {
    glEnable(GL_BLEND);
  } else {
    glDisable(GL_BLEND);
  }
}

void RenderPass::draw(std::uint32_t vertices, std::uint32_t first_instance, std::uint32_t instances) {
  if (instances == 0 || vertices == 0) return;
  // `first_instance` shifts which entries per-instance attributes are read from, but is not added
  // to gl_InstanceID in the shader.
  glDrawArraysInstancedBaseInstance(GL_TRIANGLES, 0, static_cast<GLsizei>(vertices), static_cast<GLsizei>(instances),
                                    first_instance);
}

// Can be called early and again by the destructor; only the first call on an open pass acts.
// Blending is left on, while scissor and sRGB encoding go off and the window's framebuffer is
// bound again.
void RenderPass::end() {
  if (!open_) return;
  open_ = false;
  set_blending(true);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_FRAMEBUFFER_SRGB);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

}  // namespace player::gpu
