/*
 * Decides whether an answer's head can be written by hand, and builds it in one string. The check
 * must come first: the writer copies every header as it stands and adds its own Content-Length
 * and, where needed, Connection, which could otherwise appear twice.
 */
#include "http/response_head.h"

#include <array>
#include <charconv>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

namespace quillmoor::http {

namespace bhttp = beast::http;

bool plain_head(const Response& response, unsigned version) {
  using bhttp::field;
  if (version != 10 && version != 11) return false;
  // A name given twice goes to the serializer. The few names of an answer
  // are compared with each other: a look-up in the fields for each one
  // costs more.
  std::array<std::string_view, 16> names;
  std::size_t count = 0;
  for (const auto& f : response.headers) {
    const field id = f.name();
    if (id == field::connection || id == field::content_length || id == field::transfer_encoding) return false;
    // A seventeenth header also sends the answer to the serializer, as there is no slot left to
    // remember its name.
    if (count == names.size()) return false;
    const std::string_view name(f.name_string().data(), f.name_string().size());
    for (std::size_t i = 0; i < count; ++i)
      if (beast::iequals(names[i], name)) return false;
    names[count++] = name;
  }
  return true;
}

void write_head(std::string& head, const Response& response, unsigned version, bool keep_alive, std::size_t length) {
  head.assign(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  // A 64-bit value takes at most 20 digits, so to_chars has room for every number.
  char digits[24];
  auto number = [&](std::uint64_t value) {
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    head.append(digits, end);
  };
  number(response.status);
  head += ' ';
  const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(response.status));
  head.append(reason.data(), reason.size());
  head += "\r\n";
  for (const auto& f : response.headers) {
    head.append(f.name_string().data(), f.name_string().size());
    head += ": ";
    head.append(f.value().data(), f.value().size());
    head += "\r\n";
  }
  // HTTP/1.0 closes by default and HTTP/1.1 stays open, so only a departure from that is written:
  // 1.1 with keep_alive true gets no Connection line.
  if (version == 10 && keep_alive) head += "Connection: keep-alive\r\n";
  if (version != 10 && !keep_alive) head += "Connection: close\r\n";
  head += "Content-Length: ";
  number(length);
  head += "\r\n\r\n";
}

}  // namespace quillmoor::http
