// tarnwick-quillmoor-pictures: the pictures helper the app runs for every
// thumbnail, metadata read and exported photo. It speaks the helper
// protocol only: the request object on standard input (read to its end
// first), the picture in the file "input" of the working folder, the answer
// on standard output, exit status 0 only after the whole answer is out.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <exiv2/exiv2.hpp>
#include <libraw/libraw.h>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <vips/vips8>

#include "render.h"

namespace {

using nlohmann::json;

constexpr std::size_t kMaxInput = 134'217'728;
constexpr std::size_t kMaxRequest = 16'777'216;
// Pictures whose header promises more are refused before anything is decoded.
constexpr std::uint64_t kMaxPixels = 134'217'728;

// Exit statuses: the app only tells 0 from the rest.
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kRefused = 3;

struct Failure {
  const char* what;
};

std::string read_stdin() {
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure{"cannot read the request"};
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    if (data.size() > kMaxRequest) throw Failure{"request too large"};
  }
  return data;
}

// "input" in the working folder, never through a link, never a device.
std::string read_input() {
  const int fd = ::open("input", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw Failure{"cannot open input"};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxInput) {
    ::close(fd);
    throw Failure{"input is not a picture file"};
  }
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      throw Failure{"cannot read input"};
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    if (data.size() > kMaxInput) {
      ::close(fd);
      throw Failure{"input too large"};
    }
  }
  ::close(fd);
  if (data.empty()) throw Failure{"input is empty"};
  return data;
}

bool same_secret(const std::string& a, const char* b) {
  if (b == nullptr) return false;
  const std::string expected(b);
  if (expected.empty() || a.size() != expected.size()) return false;
  return sodium_memcmp(a.data(), expected.data(), a.size()) == 0;
}

std::optional<long long> integer(const json& request, const char* key, long long low, long long high) {
  const auto it = request.find(key);
  if (it == request.end() || !it->is_number_integer()) return std::nullopt;
  const auto value = it->get<long long>();
  if (value < low || value > high) return std::nullopt;
  return value;
}

vips::VImage srgb(vips::VImage image) {
  const auto kind = image.interpretation();
  if (kind != VIPS_INTERPRETATION_sRGB && kind != VIPS_INTERPRETATION_B_W) {
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  return image;
}

// The picture as its header describes it; nothing is decoded yet.
vips::VImage header(const std::string& input) {
  auto image = vips::VImage::new_from_buffer(input.data(), input.size(), "",
                                             vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
  const auto pixels = static_cast<std::uint64_t>(image.width()) * static_cast<std::uint64_t>(image.height());
  if (pixels > kMaxPixels) throw Failure{"picture has too many pixels"};
  return image;
}

bool deep(const vips::VImage& image) {
  const auto kind = image.interpretation();
  return kind == VIPS_INTERPRETATION_RGB16 || kind == VIPS_INTERPRETATION_GREY16 ||
         image.format() == VIPS_FORMAT_USHORT;
}

// RGB (with its alpha), 16 bits a channel for deep sources, else 8.
vips::VImage rgb(vips::VImage image, bool sixteen) {
  const auto want = sixteen ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB;
  if (image.interpretation() != want || image.bands() < 3) image = image.colourspace(want);
  return image;
}

std::string save(const vips::VImage& image, const std::string& suffix, vips::VOption* options) {
  void* buffer = nullptr;
  std::size_t size = 0;
  image.write_to_buffer(suffix.c_str(), &buffer, &size, options);
  std::string out(static_cast<const char*>(buffer), size);
  g_free(buffer);
  return out;
}

// Shrunk (shrink-on-load where the format allows) to fit `edge` x `edge`,
// upright. `whole`: a picture whose data ends early (a file cut short) is an
// error, not a picture with its missing part filled in. `to_srgb`: a picture
// with a colour profile of its own is turned into sRGB through it.
vips::VImage shrink(const std::string& input, int edge, VipsSize mode, bool whole, bool to_srgb = false) {
  // The blob only borrows the bytes; `input` outlives it.
  VipsBlob* blob = vips_blob_new(nullptr, input.data(), input.size());
  try {
    auto options = vips::VImage::option()->set("height", edge)->set("size", mode);
    if (whole) options->set("option_string", "fail_on=truncated");
    if (to_srgb) options->set("export_profile", "srgb");
    auto image = vips::VImage::thumbnail_buffer(blob, edge, options);
    vips_area_unref(VIPS_AREA(blob));
    return image;
  } catch (...) {
    vips_area_unref(VIPS_AREA(blob));
    throw;
  }
}

// The longest edge of `size`, upright, as an sRGB JPEG.
std::string thumb(const std::string& input, const json& request) {
  const auto size = integer(request, "size", 16, 2048);
  if (!size) throw Failure{"invalid thumbnail size"};
  header(input);
  // A picture cut short is refused here as its export is: a thumbnail with
  // its missing part filled in grey would show a photo that cannot be used.
  // Its profile is stripped, so a wide-gamut picture (a phone's) must be
  // turned into sRGB first or its colours come out dull.
  auto image = shrink(input, static_cast<int>(*size), VIPS_SIZE_BOTH, true, true);
  return save(srgb(image), ".jpg", vips::VImage::option()->set("Q", 85)->set("strip", true));
}

// The format vips knew it by: "jpegload_buffer" -> "jpeg".
std::string format_of(const vips::VImage& image) {
  const char* loader = nullptr;
  if (vips_image_get_string(image.get_image(), "vips-loader", &loader) != 0 || loader == nullptr) return "unknown";
  std::string name(loader);
  const auto cut = name.find("load");
  return cut == std::string::npos ? name : name.substr(0, cut);
}

void exif_fields(const std::string& input, json& out) {
  try {
    auto picture = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(input.data()), input.size());
    picture->readMetadata();
    const auto& exif = picture->exifData();
    const std::pair<const char*, const char*> text_fields[] = {
        {"make", "Exif.Image.Make"},
        {"model", "Exif.Image.Model"},
        {"lens", "Exif.Photo.LensModel"},
        {"dateTime", "Exif.Photo.DateTimeOriginal"},
        {"software", "Exif.Image.Software"},
    };
    for (const auto& [key, tag] : text_fields) {
      const auto it = exif.findKey(Exiv2::ExifKey(tag));
      if (it == exif.end()) continue;
      auto value = it->toString();
      while (!value.empty() && (value.back() == '\0' || value.back() == ' ')) value.pop_back();
      if (!value.empty()) out[key] = value;
    }
    const std::pair<const char*, const char*> number_fields[] = {
        {"exposureTime", "Exif.Photo.ExposureTime"},
        {"fNumber", "Exif.Photo.FNumber"},
        {"focalLength", "Exif.Photo.FocalLength"},
        {"iso", "Exif.Photo.ISOSpeedRatings"},
        {"orientation", "Exif.Image.Orientation"},
    };
    for (const auto& [key, tag] : number_fields) {
      const auto it = exif.findKey(Exiv2::ExifKey(tag));
      if (it == exif.end() || it->count() == 0) continue;
      // Rationals as their exact quotient, not through a float.
      const auto type = it->typeId();
      double value = 0;
      if (type == Exiv2::unsignedRational || type == Exiv2::signedRational) {
        const auto [n, d] = it->toRational(0);
        value = d != 0 ? static_cast<double>(n) / d : NAN;
      } else {
        value = static_cast<double>(it->toLong(0));
      }
      if (std::isfinite(value)) out[key] = value;
    }
  } catch (const Exiv2::Error&) {
    // A picture without readable EXIF still has its size and format.
  }
}

// A camera RAW file as LibRaw reads it: the size of the developed picture
// (the sensor's visible area, upright), never that of a preview the file
// carries, and the camera's fields where the EXIF block lacks them.
std::optional<json> raw_metadata(const std::string& input) {
  auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
  std::string copy = input;  // LibRaw wants a writable buffer
  if (raw->open_buffer(copy.data(), copy.size()) != LIBRAW_SUCCESS) return std::nullopt;
  const auto& d = raw->imgdata;
  if (d.idata.dng_version == 0 && d.idata.filters == 0) return std::nullopt;
  if (static_cast<std::uint64_t>(d.sizes.raw_width) * d.sizes.raw_height > kMaxPixels) {
    throw Failure{"picture has too many pixels"};
  }
  int width = d.sizes.width, height = d.sizes.height;
  if (d.sizes.flip == 5 || d.sizes.flip == 6) std::swap(width, height);
  json out{{"format", d.idata.dng_version != 0 ? "dng" : "raw"}, {"height", height}, {"width", width}};
  exif_fields(input, out);
  auto text = [&](const char* key, const char* value) {
    if (!out.contains(key) && value[0] != '\0') out[key] = value;
  };
  auto positive = [&](const char* key, double value) {
    if (!out.contains(key) && std::isfinite(value) && value > 0) out[key] = value;
  };
  text("make", d.idata.make);
  text("model", d.idata.model);
  text("lens", d.lens.Lens);
  text("software", d.idata.software);
  positive("exposureTime", d.other.shutter);
  positive("fNumber", d.other.aperture);
  positive("focalLength", d.other.focal_len);
  positive("iso", d.other.iso_speed);
  return out;
}

std::string metadata(const std::string& input) {
  if (auto raw = raw_metadata(input)) return raw->dump(-1, ' ', false, json::error_handler_t::replace);
  auto image = header(input);
  int width = image.width();
  int height = image.height();
  // Report the upright size: orientations 5 to 8 turn the picture a quarter.
  const int orientation = vips_image_get_orientation(image.get_image());
  if (orientation >= 5 && orientation <= 8) std::swap(width, height);
  json out{{"format", format_of(image)}, {"height", height}, {"width", width}};
  exif_fields(input, out);
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The camera's make and model: those of the RAW file the picture was
// developed from (beside "input" in a RAW run), else the picture's own.
json camera_fields(const std::string& input) {
  json out = json::object();
  const int fd = ::open("raw-input", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    if (raw->open_file("raw-input") == LIBRAW_SUCCESS) {
      if (raw->imgdata.idata.make[0] != '\0') out["make"] = raw->imgdata.idata.make;
      if (raw->imgdata.idata.model[0] != '\0') out["model"] = raw->imgdata.idata.model;
    }
  }
  if (!out.contains("make") && !out.contains("model")) {
    json own;
    exif_fields(input, own);
    for (const char* key : {"make", "model"})
      if (own.contains(key)) out[key] = own[key];
  }
  return out;
}

// `encoded` with the camera's fields written into its EXIF block (a PNG
// carries it in the chunk that EXIF readers look for).
std::string with_camera(std::string encoded, const json& camera) {
  if (camera.empty()) return encoded;
  try {
    auto picture = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(encoded.data()), encoded.size());
    picture->readMetadata();
    auto& exif = picture->exifData();
    if (camera.contains("make")) exif["Exif.Image.Make"] = camera["make"].get<std::string>();
    if (camera.contains("model")) exif["Exif.Image.Model"] = camera["model"].get<std::string>();
    picture->writeMetadata();
    // Read in place: the answer may be 128 MiB, held once more here.
    auto& io = picture->io();
    const auto* written = io.mmap();
    std::string out(reinterpret_cast<const char*>(written), io.size());
    io.munmap();
    return out;
  } catch (const Exiv2::Error&) {
    throw Failure{"cannot write the camera's fields"};
  }
}

// The picture upright with its edit stack applied (render.h tells the
// order), fitted into "longestEdge" (0: its own size; never enlarged) and
// encoded in the asked format, with the camera's make and model. 16-bit
// sources (a RAW file developed for PNG or TIFF among them) stay 16-bit into
// PNG and TIFF.
std::string export_picture(const std::string& input, const json& request) {
  const auto stack = request.find("stack");
  if (stack == request.end() || !stack->is_object()) throw Failure{"missing edit stack"};
  const auto format = request.find("format");
  if (format == request.end() || !format->is_string()) throw Failure{"missing format"};
  const auto quality = integer(request, "quality", 40, 100);
  const auto longest = integer(request, "longestEdge", 0, 8192);
  if (!quality || !longest) throw Failure{"invalid export options"};
  const auto& name = format->get_ref<const std::string&>();
  if (name != "png" && name != "jpeg" && name != "webp" && name != "tiff") throw Failure{"unsupported export format"};

  const bool sixteen = deep(header(input));
  const auto geometry = stack->find("geometry");
  const bool whole = geometry == stack->end() || !geometry->is_object() || geometry->empty();
  const int edge = static_cast<int>(*longest);
  // Without a crop or turn the picture can be shrunk while it is decoded.
  auto image = edge > 0 && whole && !sixteen
                   ? shrink(input, edge, VIPS_SIZE_DOWN, true)
                   : vips::VImage::new_from_buffer(input.data(), input.size(), "",
                                                   vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED))
                         .autorot();
  auto out = pictures_helper::render(rgb(image, sixteen), *stack, edge);
  const bool keep16 = sixteen && (name == "png" || name == "tiff");
  out = (out < 0).ifthenelse(0, (out > 1).ifthenelse(1, out)) * (keep16 ? 65535.0 : 255.0);
  out = out.rint()
            .cast(keep16 ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation",
                                               keep16 ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB));
  const int q = static_cast<int>(*quality);
  std::string encoded;
  if (name == "png") {
    encoded = save(out, ".png", vips::VImage::option()->set("compression", 6));
  } else if (name == "jpeg") {
    encoded = save(out, ".jpg", vips::VImage::option()->set("Q", q));
  } else if (name == "webp") {
    encoded = save(out, ".webp", vips::VImage::option()->set("Q", q));
  } else {
    encoded = save(out, ".tif", vips::VImage::option()->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE));
  }
  return with_camera(std::move(encoded), camera_fields(input));
}

bool write_all(const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s (the request comes on standard input)\n", argv[0]);
    return kUsage;
  }
  try {
    const std::string text = read_stdin();
    const json request = json::parse(text, nullptr, true);
    if (!request.is_object()) return kRefused;
    const auto secret = request.find("secret");
    if (secret == request.end() || !secret->is_string() ||
        !same_secret(secret->get_ref<const std::string&>(), std::getenv("QUILLMOOR_HELPER_SECRET"))) {
      return kRefused;
    }
    if (sodium_init() < 0 || VIPS_INIT(argv[0]) != 0) return kFailed;
    // Only the well-kept loaders may read what a page handed in.
    vips_block_untrusted_set(TRUE);
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);

    const auto kind = request.find("kind");
    if (kind == request.end() || !kind->is_string()) return kFailed;
    const std::string input = read_input();
    vips_error_clear();
    std::string answer;
    if (*kind == "thumb") {
      answer = thumb(input, request);
    } else if (*kind == "metadata") {
      answer = metadata(input);
    } else if (*kind == "export") {
      answer = export_picture(input, request);
    } else {
      return kFailed;
    }
    // A worker that fails on a tile (a picture cut short) does not always
    // fail the whole pipeline when the machine is busy; its message stays in
    // the error buffer, so that decides.
    if (*kind != "metadata" && *vips_error_buffer() != '\0') {
      std::fprintf(stderr, "tarnwick-quillmoor-pictures: %s", vips_error_buffer());
      return kFailed;
    }
    if (!write_all(answer)) return kFailed;
    return 0;
  } catch (const Failure& failure) {
    std::fprintf(stderr, "tarnwick-quillmoor-pictures: %s\n", failure.what);
  } catch (const vips::VError& error) {
    std::fprintf(stderr, "tarnwick-quillmoor-pictures: %s\n", error.what());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tarnwick-quillmoor-pictures: %s\n", error.what());
  }
  return kFailed;
}
