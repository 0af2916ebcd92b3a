/*
 * Checks a JSON stack of edit settings without changing it. The entry point looks at the section
 * names, then sends each section to a checker that knows its shape, and the first failure is
 * returned as it is. All checkers rest on two small steps: one refuses member names outside a
 * list, the other refuses values that are not finite numbers within a range. Settings may mostly
 * be left out; curve points and crops are the cases where members must be present.
 */
#include "quillmoor/pictures/stack.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace quillmoor::picture_stack {
namespace {

using nlohmann::json;
using Names = std::initializer_list<std::string_view>;

constexpr Error kExpectedSettings = Error::invalid("Expected edit settings");
constexpr Error kUnknownSetting = Error::invalid("Unknown edit setting");
constexpr Error kExpectedNumber = Error::invalid("Expected a number");
constexpr Error kOutOfRange = Error::invalid("Number out of range");
constexpr Error kInvalidCurve = Error::invalid("Invalid curve");
constexpr Error kInvalidCrop = Error::invalid("Invalid crop");
constexpr Error kInvalidAspect = Error::invalid("Invalid aspect");
constexpr Error kInvalidOrientation = Error::invalid("Invalid orientation");
constexpr Error kInvalidFlag = Error::invalid("Invalid geometry flag");

// The double nearest to 1.000001: how far a crop may reach past the edge.
constexpr double kCropReach = 1.000001;

bool known(std::string_view name, Names names) { return std::find(names.begin(), names.end(), name) != names.end(); }

// An object whose member names are all known; nothing about the values.
Status names_only(const json& value, Names names) {
  if (!value.is_object()) return fail(kExpectedSettings);
  for (const auto& [name, member] : value.items())
    if (!known(name, names)) return fail(kUnknownSetting);
  return {};
}

// Both ends belong to the range. The finite check comes first because a NaN compares false with
// both limits and would otherwise pass.
Status number(const json& value, double low, double high) {
  if (!value.is_number()) return fail(kExpectedNumber);
  const double v = value.get<double>();
  if (!std::isfinite(v) || v < low || v > high) return fail(kOutOfRange);
  return {};
}

// A section of plain number settings: `wide` in [-100, 100], the rest in [0, 100];
// "exposure" is the one narrower setting.
Status number_section(const json& section, Names names, Names wide) {
  if (auto ok = names_only(section, names); !ok) return ok;
  for (const auto& [name, value] : section.items()) {
    // The order of the tests matters: "exposure" is settled before the `wide` list is asked. So
    // exposure 5 passes and 6 fails, contrast -100 passes, and sharpening -1 fails because its low
    // end is 0.
    const double low = name == "exposure" ? -5 : known(name, wide) ? -100 : 0;
    const double high = name == "exposure" ? 5 : 100;
    if (auto ok = number(value, low, high); !ok) return ok;
  }
  return {};
}

Status color_grading(const json& section) {
  if (auto ok = names_only(section, {"balance", "highlights", "midtones", "shadows"}); !ok) return ok;
  for (const auto& [name, value] : section.items()) {
    // Balance is a bare number, while the other three members are objects with their own parts.
    if (name == "balance") {
      if (auto ok = number(value, -100, 100); !ok) return ok;
      continue;
    }
    if (auto ok = names_only(value, {"hue", "sat", "lum"}); !ok) return ok;
    for (const auto& [part, v] : value.items()) {
      // This gives hue 0 to 360, sat 0 to 100 and lum -100 to 100.
      const double low = part == "lum" ? -100 : 0;
      const double high = part == "hue" ? 360 : 100;
      if (auto ok = number(v, low, high); !ok) return ok;
    }
  }
  return {};
}

// A section without "rgb" is valid; a curve that is given needs 2 to 32 points, with x rising
// strictly from one to the next.
Status curve(const json& section) {
  if (auto ok = names_only(section, {"rgb"}); !ok) return ok;
  const auto rgb = section.find("rgb");
  if (rgb == section.end()) return {};
  if (!rgb->is_array() || rgb->size() < 2 || rgb->size() > 32) return fail(kInvalidCurve);
  // Starts below the lowest allowed x, so a first point at 0 passes. A second point at 0 then
  // fails, because 0 is not greater than 0.
  double previous = -1;
  for (const auto& point : *rgb) {
    // Run before x is read below: it proves that the point is an object and that its members are
    // numbers, so get<double> cannot throw.
    if (auto ok = nums(point, {"x", "y"}, 0, 1); !ok) return ok;
    const auto x = point.find("x");
    // The check above accepts a point with members left out, so x and y must each be looked for
    // here.
    if (x == point.end() || !(x->get<double>() > previous)) return fail(kInvalidCurve);
    previous = x->get<double>();
    if (!point.contains("y")) return fail(kInvalidCurve);
  }
  return {};
}

// All four members are required, each between 0 and 1, and the rectangle must have some area.
Status crop(const json& value) {
  if (auto ok = nums(value, {"x", "y", "w", "h"}, 0, 1); !ok) return ok;
  auto span = [&](const char* at, const char* size) {
    const auto a = value.find(at), s = value.find(size);
    if (a == value.end() || s == value.end()) return false;
    const double start = a->get<double>(), length = s->get<double>();
    // The small allowance lets sums pass that rounding has pushed just over 1. A start of 0.25
    // with length 0.75 gives 1 and passes; 0.5 with 0.6 gives 1.1 and fails.
    return length > 0 && start + length <= kCropReach;
  };
  if (!span("x", "w") || !span("y", "h")) return fail(kInvalidCrop);
  return {};
}

// Each member is optional and checked by itself. Unknown names are refused first, which is why the
// last branch of the chain can take whatever is left as the rotation.
Status geometry(const json& section) {
  if (auto ok = names_only(section, {"aspect", "constrain", "crop", "flipH", "flipV", "orientation", "rotation"}); !ok)
    return ok;
  const Names aspects = {"original", "free", "16:9", "9:16", "1:1", "2:3", "3:2",
                         "3:4",      "4:3",  "4:5",  "5:4",  "5:7", "7:5"};
  for (const auto& [name, value] : section.items()) {
    if (name == "aspect") {
      if (!value.is_string() || !known(value.get_ref<const std::string&>(), aspects)) return fail(kInvalidAspect);
    } else if (name == "constrain" || name == "flipH" || name == "flipV") {
      if (!value.is_boolean()) return fail(kInvalidFlag);
    } else if (name == "crop") {
      if (auto ok = crop(value); !ok) return ok;
    } else if (name == "orientation") {
      // Only a number written as an integer: 90.0 and 9e1 are refused.
      bool allowed = false;
      // The library stores integers as unsigned or signed, depending on how the value was made, so
      // both forms are read. A negative such as -90 lands in the signed branch and matches none of
      // the four angles.
      if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        allowed = v == 0 || v == 90 || v == 180 || v == 270;
      } else if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        allowed = v == 0 || v == 90 || v == 180 || v == 270;
      }
      if (!allowed) return fail(kInvalidOrientation);
    } else if (auto ok = number(value, -45, 45); !ok) {  // rotation
      return ok;
    }
  }
  return {};
}

Status hsl(const json& section) {
  if (auto ok = names_only(section, {"red", "orange", "yellow", "green", "aqua", "blue", "purple", "magenta"}); !ok)
    return ok;
  // A colour may leave out parts, but each one given must be an object, even if empty.
  for (const auto& [name, colour] : section.items())
    if (auto ok = nums(colour, {"hue", "sat", "lum"}, -100, 100); !ok) return ok;
  return {};
}

}  // namespace

// Names are checked for the whole object before any number, so an unknown name is reported ahead
// of a bad value. Missing members are accepted; callers that need one must look for it themselves.
Status nums(const json& value, Names names, double low, double high) {
  if (auto ok = names_only(value, names); !ok) return ok;
  for (const auto& [name, member] : value.items())
    if (auto ok = number(member, low, high); !ok) return ok;
  return {};
}

// An empty object is a valid stack. With faults in both "basic" and "curve", the error comes from
// "basic", the earlier in order.
Status validate(const json& stack) {
  if (auto ok = names_only(stack, {"basic", "colorGrading", "curve", "detail", "geometry", "hsl", "vignette"}); !ok)
    return ok;
  // nlohmann's json keeps members sorted by name, so sections come in that order.
  for (const auto& [name, section] : stack.items()) {
    // Starts out as success; the branch taken below overwrites it.
    Status ok;
    if (name == "basic") {
      ok = number_section(section,
                          {"exposure", "contrast", "highlights", "shadows", "temp", "tint", "vibrance", "saturation"},
                          {"contrast", "highlights", "shadows", "temp", "tint", "vibrance", "saturation"});
    } else if (name == "colorGrading") {
      ok = color_grading(section);
    } else if (name == "curve") {
      ok = curve(section);
    } else if (name == "detail") {
      ok = number_section(section, {"clarity", "sharpening", "luminanceNR", "colorNR"}, {"clarity"});
    } else if (name == "geometry") {
      ok = geometry(section);
    } else if (name == "hsl") {
      ok = hsl(section);
    } else {
      // Only "vignette" can get here, as the name check above let no other section through.
      ok = number_section(section, {"amount", "roundness", "midpoint", "feather"}, {"amount", "roundness"});
    }
    if (!ok) return ok;
  }
  return {};
}

}  // namespace quillmoor::picture_stack
