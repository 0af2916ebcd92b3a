// The tolerant, type-strict reader of the project document.
//
// Each record has a table of its fields in declaration order; an object is
// read by keys (members visited in ascending byte order of their keys, the
// first failure reported), an array positionally. Failure texts have one
// fixed form ("invalid type: <found>, expected <what>", ...), since the
// editor shows them to users and tests compare them.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "strandel/json_scanner.h"
#include "model_reader.h"
#include "strandel/model.h"
#include "strandel/strict_json.h"

namespace strandel::model {
namespace {

using Json = JsonValue;
using Fail = std::string;
using json::Scanner;

// ------------------------------------------------------------ failure texts

// A double in its shortest round-trip digits, never with an exponent, and
// with ".0" when it has no fraction.
std::string plain_float(double v) {
  // Returns before the ".0" rule below, which would turn "inf" into "inf.0".
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
  // Fixed notation gets long: 1e308 takes 309 digits and 5e-324 takes 326 characters, so the
  // buffer must stay well above the usual size for a number.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (static_cast<unsigned char>(c) >= 0x10) out += kHex[static_cast<unsigned char>(c) >> 4];
          out += kHex[static_cast<unsigned char>(c) & 0xf];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string found(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + plain_float(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// Returns false, like the two helpers below, so a reader can fail in one statement. This one is
// for the wrong kind of value; invalid_value is for the right kind with content that cannot be
// taken.
bool invalid_type(const Json& v, std::string_view expected, Fail& err) {
  err = "invalid type: " + found(v) + ", expected ";
  err += expected;
  return false;
}

bool invalid_value(const Json& v, std::string_view expected, Fail& err) {
  err = "invalid value: " + found(v) + ", expected ";
  err += expected;
  return false;
}

bool invalid_length(std::size_t n, std::string_view expected, Fail& err) {
  err = "invalid length " + std::to_string(n) + ", expected ";
  err += expected;
  return false;
}

// ------------------------------------------------------------ field kinds

bool read(const Json& v, std::string& out, Fail& err) {
  if (!v.is_string()) return invalid_type(v, "a string", err);
  out = v.get_ref<const std::string&>();
  return true;
}

bool read(const Json& v, bool& out, Fail& err) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean", err);
  out = v.get<bool>();
  return true;
}

// Integers are accepted as well; past 2^53 they may be rounded.
bool read(const Json& v, double& out, Fail& err) {
  if (!v.is_number()) return invalid_type(v, "f64", err);
  out = v.get<double>();
  return true;
}

bool read(const Json& v, std::uint32_t& out, Fail& err) {
  constexpr std::uint64_t kMax = 4294967295u;
  // The unsigned test has to come first, since is_number_integer is also true for unsigned values.
  // -1 gives "invalid value: integer `-1`, expected u32", while 1.0 is a float and gives an
  // invalid type.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > kMax) return invalid_value(v, "u32", err);
    out = static_cast<std::uint32_t>(n);
    return true;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > kMax) return invalid_value(v, "u32", err);
    out = static_cast<std::uint32_t>(n);
    return true;
  }
  return invalid_type(v, "u32", err);
}

// The editor's notion of truth; never fails.
bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    // Only emptiness counts, so the texts "0" and "false" are both true.
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    default: return true;  // arrays and objects, empty ones included
  }
}

// Enum names: a string, or an object whose one member is the name with null.
template <class E, std::size_t N>
bool read_enum(const Json& v, const std::array<std::string_view, N>& names, E fallback, E& out, Fail& err) {
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = &v.get_ref<const std::string&>();
  } else if (v.is_object()) {
    if (v.size() != 1) return invalid_value(v, "map with a single key", err);
    const auto it = v.begin();
    // {"video": null} reads the same as "video"; another value under the name is reported as not
    // being "unit".
    if (!it.value().is_null()) return invalid_type(it.value(), "unit", err);
    name = &it.key();
  } else {
    return invalid_type(v, "string or map", err);
  }
  // An unknown name is no failure: it gives the fallback, so a document with newer names can still
  // be read.
  out = fallback;
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == *name) {
      out = static_cast<E>(i);
      break;
    }
  }
  return true;
}

// A name's position in these tables is cast straight to the enum, so the order here must follow
// the numeric values of the enumerators.
constexpr std::array<std::string_view, 5> kTrackTypes{"video", "audio", "adjustment", "text", "other"};
constexpr std::array<std::string_view, 9> kStationTypes{"channel",    "gate",       "hpf",     "eq",         "deesser",
                                                        "compressor", "saturation", "limiter", "passthrough"};
constexpr std::array<std::string_view, 5> kEasings{"linear", "easeIn", "easeOut", "easeInOut", "hold"};

bool read(const Json& v, TrackType& out, Fail& err) { return read_enum(v, kTrackTypes, TrackType::other, out, err); }
bool read(const Json& v, StationType& out, Fail& err) {
  return read_enum(v, kStationTypes, StationType::unknown, out, err);
}
bool read(const Json& v, Easing& out, Fail& err) { return read_enum(v, kEasings, Easing::other, out, err); }

// Declared ahead because lists and optionals recurse into records, whose tables in turn refer back
// to lists and optionals.
template <class T>
bool read_record(const Json& v, T& out, Fail& err);

// Records, lists and optionals dispatch on the declared type.
template <class T>
  requires std::is_aggregate_v<T>
bool read(const Json& v, T& out, Fail& err);

template <class T>
bool read(const Json& v, std::vector<T>& out, Fail& err);

template <class T>
bool read(const Json& v, std::optional<T>& out, Fail& err) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  // Read into a temporary, so a failure leaves the field as it was.
  T value{};
  if (!read(v, value, err)) return false;
  out = std::move(value);
  return true;
}

template <class T>
bool read(const Json& v, std::vector<T>& out, Fail& err) {
  if (!v.is_array()) return invalid_type(v, "a sequence", err);
  out.clear();
  out.reserve(v.size());
  // The first element that fails ends the list and, in a strict field, the whole document.
  for (const auto& element : v) {
    T value{};
    if (!read(element, value, err)) return false;
    out.push_back(std::move(value));
  }
  return true;
}

// ------------------------------------------------------------ the quick pass
//
// The same kinds straight from the text. Each gives true when the value
// reads; false with the scanner stopped when the document must go to the
// tree reader; plain false when the value does not read as the kind. Outside
// a lenient field a plain false only sends the document to the tree reader,
// so there it may be given for a rare form that would read after all;
// inside one it makes the field absent and must be exact.

bool number_ahead(Scanner& s) {
  const char c = s.peek();
  return c == '-' || (c >= '0' && c <= '9');
}

// The look at the first character is what keeps a mismatch a plain false: Scanner::string would
// stop on another kind, and a lenient field could then no longer be left absent. The other scans
// test the first character for the same reason.
bool scan(Scanner& s, std::string& out) { return s.peek() == '"' && s.string(out); }

bool scan(Scanner& s, bool& out) {
  const char c = s.peek();
  return (c == 't' || c == 'f') && s.literal(out);
}

bool scan(Scanner& s, double& out) {
  json::Number n;
  if (!number_ahead(s) || !s.number(n)) return false;
  out = n.as_double();
  return true;
}

bool scan(Scanner& s, std::uint32_t& out) {
  json::Number n;
  if (!number_ahead(s) || !s.number(n)) return false;
  // On a negative, fractional or too large number the scanner already stands past it, so a caller
  // that goes on must rewind first.
  if (n.kind != json::Number::Kind::unsigned_integer || n.u > 4294967295u) return false;
  out = static_cast<std::uint32_t>(n.u);
  return true;
}

bool scan_truthy(Scanner& s, bool& out) {
  switch (s.peek()) {
    case 'n': out = false; return s.null();
    case 't':
    case 'f': return s.literal(out);
    case '"': {
      std::string text;
      if (!s.string(text)) return false;
      out = !text.empty();
      return true;
    }
    case '[':
    case '{': out = true; return s.skip();
    // Anything that is not a number stops the scanner here, which hands the document to the tree
    // reader.
    default: {
      json::Number n;
      if (!s.number(n)) return false;
      out = !n.is_zero();
      return true;
    }
  }
}

// The object form takes only one member holding null; a repeated key there
// is left to the tree reader.
template <class E, std::size_t N>
bool scan_enum(Scanner& s, const std::array<std::string_view, N>& names, E fallback, E& out) {
  std::string name;
  const char c = s.peek();
  if (c == '"') {
    if (!s.string(name)) return false;
  } else if (c == '{') {
    std::string_view key;
    // An empty object makes member give false without a stop, so it counts as a value that does
    // not read.
    if (!s.open_object() || !s.member(true, key)) return false;
    // Copied, as the view may point into the scanner's own key buffer, which the second call of
    // member can overwrite.
    name = key;
    // The second call of member has to find the closing brace. True would mean a second member,
    // and false may also be a stop, hence the extra test.
    if (s.peek() != 'n' || !s.null() || s.member(false, key) || s.stopped()) return false;
  } else {
    return false;
  }
  out = fallback;
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) {
      out = static_cast<E>(i);
      break;
    }
  }
  return true;
}

bool scan(Scanner& s, TrackType& out) { return scan_enum(s, kTrackTypes, TrackType::other, out); }
bool scan(Scanner& s, StationType& out) { return scan_enum(s, kStationTypes, StationType::unknown, out); }
bool scan(Scanner& s, Easing& out) { return scan_enum(s, kEasings, Easing::other, out); }

template <class T>
  requires std::is_aggregate_v<T>
bool scan(Scanner& s, T& out);

template <class T>
bool scan(Scanner& s, std::vector<T>& out);

template <class T>
bool scan(Scanner& s, std::optional<T>& out) {
  if (s.peek() == 'n') {
    out.reset();
    return s.null();
  }
  // Filled in place: after a failure the optional holds a half-read value, which the caller has to
  // drop.
  return scan(s, out.emplace());
}

template <class T>
bool scan(Scanner& s, std::vector<T>& out) {
  if (s.peek() != '[' || !s.open_array()) return false;
  out.clear();
  for (bool first = true; s.element(first); first = false)
    if (!scan(s, out.emplace_back())) return false;
  // element gives false at the bracket as well as on a stop, and only the first is a complete
  // list.
  return !s.stopped();
}

// ------------------------------------------------------------ record tables

// How a field is read: from a generic value (the tree reader) and straight
// from the text (the quick pass).
template <class T>
struct Kind {
  // The two functions must accept the same values and store the same result, or a document would
  // read differently depending on which pass took it.
  bool (*read)(const Json&, T&, Fail&);
  bool (*scan)(Scanner&, T&);
};

template <class T>
struct Field {
  std::string_view key;
  Kind<T> kind;
  // Concerns absence alone; a value that is present is judged by its kind.
  bool required = false;
};

template <class>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Owner = C;
  using Type = M;
};

template <auto P>
using OwnerOf = typename MemberOf<decltype(P)>::Owner;

// strict, optional, record, optional record, list and enum fields alike
template <auto P>
bool read_plain(const Json& v, OwnerOf<P>& rec, Fail& err) {
  // The declared type of the member picks the overload, so changing a type in the model changes
  // what the document may hold there.
  return read(v, rec.*P, err);
}

template <auto P>
bool scan_plain(Scanner& s, OwnerOf<P>& rec) {
  auto& field = rec.*P;
  field = {};  // a repeated key must not add to what the earlier one read
  return scan(s, field);
}

template <auto P>
constexpr Kind<OwnerOf<P>> plain{read_plain<P>, scan_plain<P>};

template <auto P>
bool read_truthy(const Json& v, OwnerOf<P>& rec, Fail&) {
  rec.*P = truthy(v);
  return true;
}

template <auto P>
bool scan_truthy(Scanner& s, OwnerOf<P>& rec) {
  // Calls the overload on bool above. No reset is needed as in scan_plain, since a successful read
  // assigns the flag outright.
  return scan_truthy(s, rec.*P);
}

template <auto P>
constexpr Kind<OwnerOf<P>> truthy_field{read_truthy<P>, scan_truthy<P>};

// Read by the type's own rules; any failure leaves the field absent.
template <auto P>
bool read_lenient(const Json& v, OwnerOf<P>& rec, Fail&) {
  // Reads as the type inside the optional. A null is therefore judged as a string, number or list,
  // does not read, and leaves the field absent.
  typename MemberOf<decltype(P)>::Type::value_type value{};
  Fail ignored;
  if (read(v, value, ignored)) {
    rec.*P = std::move(value);
  } else {
    (rec.*P).reset();
  }
  return true;
}

// Here a value that does not read must be told exactly from one that does,
// since it makes the field absent rather than sending the document to the
// tree reader.
template <auto P>
bool scan_lenient(Scanner& s, OwnerOf<P>& rec) {
  auto& field = rec.*P;
  // A scan can give up halfway, as on ["a", 5], so the scanner goes back to the start of the value
  // and skips it whole. The skip still checks the syntax, so malformed text is not hidden by
  // leniency.
  const auto at = s.mark();
  if (scan(s, field.emplace())) return true;
  field.reset();
  if (s.stopped()) return false;
  s.rewind(at);
  return s.skip();
}

template <auto P>
constexpr Kind<OwnerOf<P>> lenient{read_lenient<P>, scan_lenient<P>};

// Fields of a record in ascending byte order of their keys: the order in
// which an object's members are visited.
template <class T, std::size_t N>
constexpr std::array<std::uint8_t, N> key_order(const std::array<Field<T>, N>& fields) {
  std::array<std::uint8_t, N> order{};
  for (std::size_t i = 0; i < N; ++i) order[i] = static_cast<std::uint8_t>(i);
  // Insertion sort, run at compile time. The h, s, l of HslBand give the order 0, 2, 1.
  for (std::size_t i = 1; i < N; ++i) {
    for (std::size_t j = i; j > 0 && fields[order[j]].key < fields[order[j - 1]].key; --j) {
      std::swap(order[j], order[j - 1]);
    }
  }
  return order;
}

template <class T>
struct Record;

template <class T>
bool read_record(const Json& v, T& out, Fail& err) {
  using R = Record<T>;
  constexpr auto& fields = R::kFields;
  constexpr std::size_t n = fields.size();
  static constexpr auto order = key_order(R::kFields);
  if (v.is_object()) {
    // Members are first matched to their fields, without reading them. Unknown keys are passed
    // over.
    std::array<const Json*, n> slot{};
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      for (std::size_t i = 0; i < n; ++i) {
        if (fields[i].key == key) {
          slot[i] = &it.value();
          break;
        }
      }
    }
    // Reading in key order makes the reported failure the same however the document orders its
    // members.
    for (const auto i : order) {
      if (slot[i] && !fields[i].kind.read(*slot[i], out, err)) return false;
    }
    // Comes after the reads, so a value that does not read is reported before a missing field: a
    // Keyframe of {"value": "x"} complains about the type, not about the absent time.
    for (std::size_t i = 0; i < n; ++i) {
      if (fields[i].required && !slot[i]) {
        err = "missing field `" + std::string(fields[i].key) + "`";
        return false;
      }
    }
    return true;
  }
  if (v.is_array()) {
    const std::size_t len = v.size();
    // Position i of the array is field i of the table, whatever the keys are.
    for (std::size_t i = 0; i < n && i < len; ++i) {
      if (!fields[i].kind.read(v[i], out, err)) return false;
    }
    // A short array will do if the fields it lacks are not required. A Keyframe of [1] gives
    // "invalid length 1, expected struct Keyframe with 3 elements".
    for (std::size_t i = len; i < n; ++i) {
      if (fields[i].required) {
        return invalid_length(len, std::string(R::kName) + " with " + std::to_string(n) + " elements", err);
      }
    }
    // Checked last, so a bad value among the known positions is reported ahead of the surplus.
    if (len > n) return invalid_length(len, "fewer elements in array", err);
    return true;
  }
  return invalid_type(v, R::kName, err);
}

// Strings, lists, optionals, enums and numbers are no aggregates and keep their own overloads; the
// model's plain structs land here. Giving one a constructor would take it out of this overload.
template <class T>
  requires std::is_aggregate_v<T>
bool read(const Json& v, T& out, Fail& err) {
  return read_record(v, out, err);
}

template <class T>
constexpr int field_index(std::string_view key) {
  constexpr auto& fields = Record<T>::kFields;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].key == key) return static_cast<int>(i);
  // Not found; scan_members passes such a key to `other`.
  return -1;
}

// The members of an object into `out`: which fields it names (`seen`) and
// which of those did not read (`bad`), the last of a repeated key counting.
// A member the record does not know goes to `other`.
template <class T, class Other>
bool scan_members(Scanner& s, T& out, std::uint32_t& seen, std::uint32_t& bad, Other&& other) {
  constexpr auto& fields = Record<T>::kFields;
  // seen and bad keep one bit per field in 32 bits. Effects, the largest table, has 25.
  static_assert(fields.size() <= 32);
  if (!s.open_object()) return false;
  std::string_view key;
  for (bool first = true; s.member(first, key); first = false) {
    const int i = field_index<T>(key);
    if (i < 0) {
      if (!other(key)) return false;
      continue;
    }
    const std::uint32_t bit = 1u << i;
    // Set before the read, so a field counts as named even when its value does not read.
    // read_quick relies on this to pick the same object as the tree reader.
    seen |= bit;
    const auto at = s.mark();
    if (fields[i].kind.scan(s, out)) {
      // A later good value clears the mark of an earlier bad one, and the reverse sets it: {"x":
      // "a", "x": 1} reads, {"x": 1, "x": "a"} does not.
      bad &= ~bit;
      continue;
    }
    if (s.stopped()) return false;
    bad |= bit;
    // Scanning goes on after a bad value, because a repeat of the key further on may still replace
    // it.
    s.rewind(at);
    if (!s.skip()) return false;
  }
  return !s.stopped();
}

bool skip_member(Scanner& s, std::string_view) { return s.skip(); }

template <class T>
bool scan_record(Scanner& s, T& out) {
  constexpr auto& fields = Record<T>::kFields;
  constexpr std::size_t n = fields.size();
  const char c = s.peek();
  if (c == '{') {
    std::uint32_t seen = 0, bad = 0;
    // Unknown members are skipped, as in the tree reader.
    if (!scan_members(s, out, seen, bad, [&s](std::string_view key) { return skip_member(s, key); })) return false;
    // A plain false with the scanner not stopped, so a lenient field around this record can still
    // become absent.
    if (bad) return false;
    for (std::size_t i = 0; i < n; ++i)
      if (fields[i].required && !(seen & (1u << i))) return false;
    return true;
  }
  if (c == '[') {
    if (!s.open_array()) return false;
    std::size_t i = 0;
    // Counts the elements in i. A surplus element or one that does not read leaves the scanner
    // inside the array, so a caller that goes on must rewind.
    for (bool first = true; s.element(first); first = false, ++i)
      if (i >= n || !fields[i].kind.scan(s, out)) return false;
    if (s.stopped()) return false;
    // i now holds the number of elements read, and the fields from there on are absent.
    for (; i < n; ++i)
      if (fields[i].required) return false;
    return true;
  }
  return false;
}

template <class T>
  requires std::is_aggregate_v<T>
bool scan(Scanner& s, T& out) {
  return scan_record(s, out);
}

// ------------------------------------------------------------ special fields

bool read_params(const Json& v, AudioStation& rec, Fail& err) {
  if (!v.is_object()) return invalid_type(v, "a map", err);
  rec.params.clear();
  for (auto it = v.begin(); it != v.end(); ++it) {
    const Json& p = it.value();
    ParamValue value;
    if (p.is_number()) {
      // The alternatives are picked by number: 0 a number, 1 a boolean, 2 a string, 3 the JSON
      // value itself for null, arrays and objects. AudioStation::num and str find the first and
      // third by type, and scan_params must use the same numbers.
      value.value.emplace<0>(p.get<double>());
    } else if (p.is_boolean()) {
      value.value.emplace<1>(p.get<bool>());
    } else if (p.is_string()) {
      value.value.emplace<2>(p.get_ref<const std::string&>());
    } else {
      value.value.emplace<3>(p);
    }
    rec.params.insert_or_assign(it.key(), std::move(value));
  }
  return true;
}

bool read_keyframes(const Json& v, Clip& rec, Fail& err) {
  if (!v.is_object()) return invalid_type(v, "a map", err);
  // Visit names in byte order so the reported failure does not depend on
  // the order the document happened to write them in.
  std::vector<decltype(v.begin())> members;
  members.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) members.push_back(it);
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
  rec.keyframes.clear();
  rec.keyframes.reserve(members.size());
  for (const auto& it : members) {
    std::vector<Keyframe> keys;
    // Keyframes are strict: one bad entry under one name fails the clip and with it the document.
    if (!read(it.value(), keys, err)) return false;
    rec.keyframes.insert_or_assign(it.key(), std::move(keys));
  }
  return true;
}

bool read_style(const Json& v, Clip& rec, Fail&) {
  // Kept as raw JSON without a look inside. Something other than an object clears the style and is
  // no failure.
  if (v.is_object()) {
    rec.style = v;
  } else {
    rec.style.reset();
  }
  return true;
}

bool read_cube_text(const Json& v, LutAsset& rec, Fail& err) {
  if (v.is_null()) {
    rec.cube_text.reset();
    return true;
  }
  if (!v.is_string()) return invalid_type(v, "a string", err);
  // Held through a shared pointer to constant text, so copies of the asset share one string
  // instead of copying it.
  rec.cube_text = std::make_shared<const std::string>(v.get_ref<const std::string&>());
  return true;
}

bool scan_params(Scanner& s, AudioStation& rec) {
  if (s.peek() != '{' || !s.open_object()) return false;
  rec.params.clear();
  std::string_view key;
  for (bool first = true; s.member(first, key); first = false) {
    // The key is copied here, before the value is read. A repeated key returns to the same entry,
    // and the emplace calls below replace what it held, so the last one counts.
    auto& value = rec.params[std::string(key)].value;
    const char c = s.peek();
    bool ok;
    if (c == '-' || (c >= '0' && c <= '9')) {
      json::Number n;
      ok = s.number(n);
      value.emplace<0>(n.as_double());
    } else if (c == 't' || c == 'f') {
      ok = s.literal(value.emplace<1>());
    } else if (c == '"') {
      ok = s.string(value.emplace<2>());
    } else {
      // Null, arrays and objects; text that starts no value stops the scanner here.
      ok = s.value(value.emplace<3>());
    }
    if (!ok) return false;
  }
  return !s.stopped();
}

bool scan_keyframes(Scanner& s, Clip& rec) {
  if (s.peek() != '{' || !s.open_object()) return false;
  rec.keyframes.clear();
  // A repeated name scans into the list it already has. That list is cleared first, so the
  // keyframes of the two are not joined.
  std::string_view key;
  for (bool first = true; s.member(first, key); first = false)
    if (!scan(s, rec.keyframes[std::string(key)])) return false;
  return !s.stopped();
}

bool scan_style(Scanner& s, Clip& rec) {
  if (s.peek() == '{') return s.value(rec.style.emplace());
  // Matches read_style: a value of another kind leaves the style absent, but must still be skipped
  // as valid JSON.
  rec.style.reset();
  return s.skip();
}

bool scan_cube_text(Scanner& s, LutAsset& rec) {
  const char c = s.peek();
  if (c == 'n') {
    rec.cube_text.reset();
    return s.null();
  }
  std::string text;
  // The kind is tested before the read, since string would stop the scanner on another one.
  if (c != '"' || !s.string(text)) return false;
  rec.cube_text = std::make_shared<const std::string>(std::move(text));
  return true;
}

// ------------------------------------------------------------ the records

template <>
struct Record<HslBand> {
  // Appears in the failure texts, as in "invalid type: null, expected struct HslBand", so changing
  // it changes what users see.
  static constexpr std::string_view kName = "struct HslBand";
  // The order is part of the format: in array form [10, 20, 30] fills h, s and l in turn. A new
  // field belongs at the end, or existing arrays would shift.
  static constexpr std::array<Field<HslBand>, 3> kFields{{
      {"h", plain<&HslBand::h>},
      {"s", plain<&HslBand::s>},
      {"l", plain<&HslBand::l>},
  }};
};

template <>
struct Record<GradeZone> {
  static constexpr std::string_view kName = "struct GradeZone";
  static constexpr std::array<Field<GradeZone>, 3> kFields{{
      {"h", plain<&GradeZone::h>},
      {"s", plain<&GradeZone::s>},
      {"l", plain<&GradeZone::l>},
  }};
};

// A point may be written as {"x": 0.25, "y": 0.5} or as [0.25, 0.5].
template <>
struct Record<CurvePoint> {
  static constexpr std::string_view kName = "struct CurvePoint";
  static constexpr std::array<Field<CurvePoint>, 2> kFields{{
      {"x", plain<&CurvePoint::x>},
      {"y", plain<&CurvePoint::y>},
  }};
};

template <>
struct Record<ToneCurve> {
  static constexpr std::string_view kName = "struct ToneCurve";
  static constexpr std::array<Field<ToneCurve>, 1> kFields{{
      {"points", plain<&ToneCurve::points>},
  }};
};

template <>
struct Record<Grading> {
  static constexpr std::string_view kName = "struct Grading";
  static constexpr std::array<Field<Grading>, 4> kFields{{
      {"shadows", plain<&Grading::shadows>},
      {"midtones", plain<&Grading::midtones>},
      {"highlights", plain<&Grading::highlights>},
      {"balance", plain<&Grading::balance>},
  }};
};

template <>
struct Record<LutAsset> {
  static constexpr std::string_view kName = "struct LutAsset";
  // cubeText has its own pair of readers because it is stored through a shared pointer, which the
  // general overloads do not handle.
  static constexpr std::array<Field<LutAsset>, 2> kFields{{
      {"cubeText", {read_cube_text, scan_cube_text}},
      {"intensity", plain<&LutAsset::intensity>},
  }};
};

template <>
struct Record<Effects> {
  static constexpr std::string_view kName = "struct Effects";
  // The keys that Effects::field_mut knows are spelled the same here, so renaming a keyframable
  // effect has to be done in both places. Past 32 fields the static_assert in scan_members fails.
  static constexpr std::array<Field<Effects>, 25> kFields{{
      {"x", plain<&Effects::x>},
      {"y", plain<&Effects::y>},
      {"scale", plain<&Effects::scale>},
      {"rotation", plain<&Effects::rotation>},
      {"opacity", plain<&Effects::opacity>},
      {"volume", plain<&Effects::volume>},
      {"pan", plain<&Effects::pan>},
      {"eqLow", plain<&Effects::eq_low>},
      {"eqMid", plain<&Effects::eq_mid>},
      {"eqHigh", plain<&Effects::eq_high>},
      {"exposure", plain<&Effects::exposure>},
      {"brightness", plain<&Effects::brightness>},
      {"contrast", plain<&Effects::contrast>},
      {"saturate", plain<&Effects::saturate>},
      {"vibrance", plain<&Effects::vibrance>},
      {"temperature", plain<&Effects::temperature>},
      {"tint", plain<&Effects::tint>},
      {"highlights", plain<&Effects::highlights>},
      {"shadows", plain<&Effects::shadows>},
      {"hue", plain<&Effects::hue>},
      {"vignette", plain<&Effects::vignette>},
      {"hsl", plain<&Effects::hsl>},
      {"curve", plain<&Effects::curve>},
      {"grading", plain<&Effects::grading>},
      {"lut", plain<&Effects::lut>},
  }};
};

template <>
struct Record<Keyframe> {
  static constexpr std::string_view kName = "struct Keyframe";
  // The one table with required fields: {"time": 1} fails with "missing field `value`", while a
  // missing easing keeps the default of the model.
  static constexpr std::array<Field<Keyframe>, 3> kFields{{
      {"time", plain<&Keyframe::time>, true},
      {"value", plain<&Keyframe::value>, true},
      {"easing", plain<&Keyframe::easing>},
  }};
};

template <>
struct Record<WordTiming> {
  static constexpr std::string_view kName = "struct WordTiming";
  // Reached through the lenient wordTimings of a clip, so one entry that does not read drops the
  // whole list and leaves the clip intact.
  static constexpr std::array<Field<WordTiming>, 3> kFields{{
      {"word", plain<&WordTiming::word>},
      {"start", plain<&WordTiming::start>},
      {"end", plain<&WordTiming::end>},
  }};
};

template <>
struct Record<Clip> {
  static constexpr std::string_view kName = "struct Clip";
  // Two policies meet here. The text and transcript fields are lenient and become absent when they
  // do not read; those marked plain are strict, and a value of the wrong kind in one of them fails
  // the whole project.
  static constexpr std::array<Field<Clip>, 20> kFields{{
      {"id", plain<&Clip::id>},
      {"type", plain<&Clip::type>},
      {"startTime", plain<&Clip::start_time>},
      {"duration", plain<&Clip::duration>},
      {"file", plain<&Clip::file>},
      {"trimStart", plain<&Clip::trim_start>},
      {"sourceDuration", plain<&Clip::source_duration>},
      {"speed", plain<&Clip::speed>},
      {"reverse", plain<&Clip::reverse>},
      {"label", plain<&Clip::label>},
      {"effects", plain<&Clip::effects>},
      {"keyframes", {read_keyframes, scan_keyframes}},
      {"preservePitch", plain<&Clip::preserve_pitch>},
      {"text", lenient<&Clip::text>},
      {"displayText", lenient<&Clip::display_text>},
      {"style", {read_style, scan_style}},
      {"wordTimings", lenient<&Clip::word_timings>},
      {"linkedTranscript", lenient<&Clip::linked_transcript>},
      {"wordIndexStart", lenient<&Clip::word_index_start>},
      {"wordIndexEnd", lenient<&Clip::word_index_end>},
  }};
};

template <>
struct Record<AudioStation> {
  static constexpr std::string_view kName = "struct AudioStation";
  // enabled goes by truthiness, so 1, "no" and [] switch a station on, while 0, "" and null switch
  // it off. When the key is absent the model's default stands.
  static constexpr std::array<Field<AudioStation>, 3> kFields{{
      {"type", plain<&AudioStation::type>},
      {"enabled", truthy_field<&AudioStation::enabled>},
      {"params", {read_params, scan_params}},
  }};
};

template <>
struct Record<AudioProcessingChain> {
  static constexpr std::string_view kName = "struct AudioProcessingChain";
  // bypass follows the same truthiness as enabled, while the stations are read strictly: one bad
  // station fails the list.
  static constexpr std::array<Field<AudioProcessingChain>, 2> kFields{{
      {"stations", plain<&AudioProcessingChain::stations>},
      {"bypass", truthy_field<&AudioProcessingChain::bypass>},
  }};
};

template <>
struct Record<Settings> {
  static constexpr std::string_view kName = "struct Settings";
  static constexpr std::array<Field<Settings>, 3> kFields{{
      {"width", plain<&Settings::width>},
      {"height", plain<&Settings::height>},
      {"fps", plain<&Settings::fps>},
  }};
};

template <>
struct Record<Track> {
  static constexpr std::string_view kName = "struct Track";
  // disabled and solo are read by their declared types, unlike the truthy flags of the processing
  // chain.
  static constexpr std::array<Field<Track>, 9> kFields{{
      {"id", plain<&Track::id>},
      {"type", plain<&Track::type>},
      {"name", plain<&Track::name>},
      {"clips", plain<&Track::clips>},
      {"disabled", plain<&Track::disabled>},
      {"volume", plain<&Track::volume>},
      {"pan", plain<&Track::pan>},
      {"solo", plain<&Track::solo>},
      {"processing", plain<&Track::processing>},
  }};
};

template <>
struct Record<Timeline> {
  static constexpr std::string_view kName = "struct Timeline";
  static constexpr std::array<Field<Timeline>, 1> kFields{{
      {"tracks", plain<&Timeline::tracks>},
  }};
};

template <>
struct Record<LoopRegion> {
  static constexpr std::string_view kName = "struct LoopRegion";
  static constexpr std::array<Field<LoopRegion>, 3> kFields{{
      {"in", plain<&LoopRegion::in>},
      {"out", plain<&LoopRegion::out>},
      {"enabled", plain<&LoopRegion::enabled>},
  }};
};

template <>
struct Record<MediaPick> {
  static constexpr std::string_view kName = "struct MediaPick";
  static constexpr std::array<Field<MediaPick>, 2> kFields{{
      {"name", plain<&MediaPick::name>},
      {"absPath", plain<&MediaPick::abs_path>},
  }};
};

template <>
struct Record<MediaSources> {
  static constexpr std::string_view kName = "struct MediaSources";
  static constexpr std::array<Field<MediaSources>, 2> kFields{{
      {"folder", plain<&MediaSources::folder>},
      {"picks", plain<&MediaSources::picks>},
  }};
};

template <>
struct Record<Project> {
  static constexpr std::string_view kName = "struct Project";
  // read_quick scans these fields without checking for required ones. The table has none; marking
  // one as required would make the two readers differ until that check is added there.
  static constexpr std::array<Field<Project>, 6> kFields{{
      {"id", plain<&Project::id>},
      {"name", plain<&Project::name>},
      {"timeline", plain<&Project::timeline>},
      {"settings", plain<&Project::settings>},
      {"strandelMediaSources", plain<&Project::media_sources>},
      {"loop", plain<&Project::loop>},
  }};
};

// ------------------------------------------------------------ the document

constexpr std::size_t kMaxNesting = 127;

// The parser's description of a syntax error, without its own position
// prefix (the position is added in our own form).
std::string syntax_description(const json::ParseError& e) {
  using Kind = json::ParseError::Kind;
  // The kind is enough for these two; the other errors are told apart by the parser's message
  // text.
  if (e.kind == Kind::too_deep) return "recursion limit exceeded";
  if (e.kind == Kind::bad_number) return "number out of range";
  std::string_view d = e.detail;
  if (d.find("; expected end of input") != std::string_view::npos) return "trailing characters";
  if (const auto col = d.find(", column "); col != std::string_view::npos) {
    if (const auto colon = d.find(": ", col); colon != std::string_view::npos) d.remove_prefix(colon + 2);
  } else if (const auto colon = d.find("parse error: "); colon != std::string_view::npos) {
    d.remove_prefix(colon + 13);
  }
  if (const auto last = d.find("; last read:"); last != std::string_view::npos) {
    // Keep what follows the quoted excerpt ("; expected ..."), drop the excerpt.
    std::string out(d.substr(0, last));
    // "...; last read: 'ab'; expected '}'" becomes "...; expected '}'". Without a closing quote
    // and semicolon after the excerpt, the rest is dropped.
    const auto after = d.find("'; ", last);
    if (after != std::string_view::npos) {
      out += "; ";
      out += d.substr(after + 3);
    }
    return out;
  }
  return std::string(d);
}

// Presence is enough: a timeline of null still selects its object, and the read then reports what
// is wrong with it.
bool has_timeline(const Json& v) { return v.is_object() && v.contains("timeline"); }

}  // namespace

std::expected<Project, std::string> Project::from_value(const JsonValue& value) {
  Project project;
  Fail err;
  // A failure gives the text alone; the half-filled project is discarded.
  if (!read_record(value, project, err)) return std::unexpected(std::move(err));
  return project;
}

std::expected<Project, std::string> Project::from_json(std::string_view text) {
  // The quick pass gives a project or nothing. When it gives nothing, the text is parsed again
  // from the start, so failure messages have a single source.
  if (auto quick = reading::read_quick(text)) return std::move(*quick);
  return reading::read_tree(text);
}

namespace reading {

std::optional<Project> read_quick(std::string_view text) {
  // Worked out at compile time; if "timeline" were gone from the table, the shift by -1 would not
  // compile.
  constexpr std::uint32_t kTimeline = 1u << field_index<Project>("timeline");
  Scanner s(text, kMaxNesting);
  if (s.peek() != '{') return std::nullopt;
  // The root reads as the project, and so do its members "project" and
  // "data" when they are objects; which one counts is known at the end.
  struct Candidate {
    Project project;
    bool has_timeline = false;
    bool ok = false;
  };
  std::array<Candidate, 2> wrappers;
  Project root;
  std::uint32_t seen = 0, bad = 0;
  auto wrapper = [&](std::string_view key) {
    const int w = key == "project" ? 0 : key == "data" ? 1 : -1;
    if (w < 0) return s.skip();
    Candidate& c = wrappers[static_cast<std::size_t>(w)];
    // A repeated wrapper starts afresh, so the last one counts, as with keep_last in read_tree.
    // One that is not an object ends up without a timeline.
    c = Candidate{};
    if (s.peek() != '{') return s.skip();
    std::uint32_t wseen = 0, wbad = 0;
    // False here means the scanner stopped; fields that did not read are in wbad and do not end
    // the scan, since this wrapper may turn out not to be the one that counts.
    if (!scan_members(s, c.project, wseen, wbad, [&s](std::string_view k) { return skip_member(s, k); }))
      return false;
    c.has_timeline = (wseen & kTimeline) != 0;
    c.ok = wbad == 0;
    return true;
  };
  // Text after the closing brace also sends the document to the tree reader, which reports the
  // trailing characters.
  if (!scan_members(s, root, seen, bad, wrapper) || !s.at_end()) return std::nullopt;
  // A timeline at the root outranks the wrappers, even when a root field did not read; the tree
  // reader then explains the failure.
  if (seen & kTimeline) return bad ? std::nullopt : std::optional<Project>(std::move(root));
  // "project" goes before "data", the order read_tree uses. A "project" with a timeline that did
  // not read is not replaced by a good "data".
  for (Candidate& c : wrappers)
    if (c.has_timeline) return c.ok ? std::optional<Project>(std::move(c.project)) : std::nullopt;
  return std::nullopt;
}

std::expected<Project, std::string> read_tree(std::string_view text) {
  // The nesting limit is the one read_quick uses, and keep_last matches its rule for repeated
  // keys, so the two passes agree on the same text.
  auto parsed = json::parse_strict(text, json::ParseOptions{kMaxNesting, json::Duplicates::keep_last});
  if (!parsed) {
    const auto at = json::line_column(text, parsed.error().offset);
    return std::unexpected("geen geldige JSON: " + syntax_description(parsed.error()) + " at line " +
                           std::to_string(at.line) + " column " + std::to_string(at.column));
  }
  const Json& root = *parsed;
  const Json* chosen = nullptr;
  if (has_timeline(root)) {
    chosen = &root;
  } else if (root.is_object()) {
    // Reached only when the root has no timeline of its own. Wrappers are looked for one level
    // deep.
    for (const char* wrapper : {"project", "data"}) {
      const auto it = root.find(wrapper);
      if (it != root.end() && has_timeline(*it)) {
        chosen = &*it;
        break;
      }
    }
  }
  if (!chosen) return std::unexpected(std::string("geen Strandel-project: veld `timeline` ontbreekt"));
  auto project = Project::from_value(*chosen);
  // The reader's text stays whole behind the prefix, so the user sees both that the project failed
  // and which value caused it.
  if (!project) return std::unexpected("project niet te lezen: " + project.error());
  return project;
}

}  // namespace reading
}  // namespace strandel::model
