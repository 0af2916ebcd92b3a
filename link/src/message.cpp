/*
 * Reads and writes the JSON texts and binary packets that frames carry. Both readers go through
 * parse_json(), which walks the text once to bound its nesting and only then builds the value.
 * Both writers go through write_json(), so object keys come out sorted. Malformed input gives an
 * empty optional rather than an exception.
 */
#include "quillmoor/link/message.h"

#include <boost/endian/conversion.hpp>

namespace quillmoor::link {
namespace {

// Accepts exactly the texts the DOM parser accepts, but stops at the first
// container that nests past kMaxDepth, before any value is built.
class DepthCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // Counts the containers now open; returning false ends the parse, so the 128th nested level
  // passes and the 129th is refused.
  bool start_object(std::size_t) override { return ++depth_ <= kMaxDepth; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return ++depth_ <= kMaxDepth; }
  bool end_array() override { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::size_t depth_ = 0;
};

std::uint32_t le32(std::string_view bytes) {
  return boost::endian::load_little_u32(reinterpret_cast<const unsigned char*>(bytes.data()));
}

}  // namespace

std::optional<nlohmann::json> parse_json(std::string_view text) {
  DepthCheck check;
  bool ok = false;
  try {
    // The last argument makes the parser refuse anything but whitespace after the value.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &check,
                                   nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string write_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string write_json(const nlohmann::ordered_json& value) {
  // Objects of the plain json type keep their keys in a sorted map, so the conversion alone does
  // the ordering, at every level.
  return write_json(nlohmann::json(value));
}

std::optional<Text> read_text(std::string_view body) {
  auto value = parse_json(body);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("type");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  // Copied out before the value is moved, since the iterator points into it.
  std::string type = it->get<std::string>();
  return Text{std::move(type), std::move(*value)};
}

std::optional<Packet> read_packet(std::string_view body) {
  if (body.size() < 4) return std::nullopt;
  const std::uint64_t header_length = le32(body);
  // Subtracting from the size, already known to be at least 4, cannot wrap. A 6-byte body that
  // claims a header of 0xffffffff bytes compares 2 with 4294967295 and is refused.
  if (body.size() - 4 < header_length) return std::nullopt;
  auto header = parse_json(body.substr(4, header_length));
  if (!header) return std::nullopt;
  // The header is owned but the payload is not: the body must outlive the packet.
  return Packet{std::move(*header), body.substr(4 + header_length)};
}

std::optional<std::string_view> packet_type(const Packet& packet) {
  if (!packet.header.is_object()) return std::nullopt;
  auto it = packet.header.find("type");
  if (it == packet.header.end() || !it->is_string()) return std::nullopt;
  // The view points into the packet's header, so it holds only while that packet lives unchanged.
  return std::string_view(it->get_ref<const std::string&>());
}

std::string write_packet(const nlohmann::json& header, std::string_view payload) {
  const std::string text = write_json(header);
  const auto h = static_cast<std::uint32_t>(text.size());
  std::string out;
  out.reserve(4 + text.size() + payload.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((h >> (8 * i)) & 0xff));
  out.append(text);
  out.append(payload);
  return out;
}

}  // namespace quillmoor::link
