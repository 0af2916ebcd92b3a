#include "http/response_head.h"

#include <charconv>

#include <boost/beast/http/status.hpp>

namespace quillmoor::http {

namespace bhttp = beast::http;

bool plain_head(const Response& response, unsigned version) {
  using bhttp::field;
  if (version != 10 && version != 11) return false;
  for (auto it = response.headers.begin(); it != response.headers.end(); ++it) {
    const field f = it->name();
    if (f == field::connection || f == field::content_length || f == field::transfer_encoding) return false;
    if (response.headers.count(it->name_string()) > 1) return false;
  }
  return true;
}

void write_head(std::string& head, const Response& response, unsigned version, bool keep_alive, std::size_t length) {
  head.assign(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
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
  if (version == 10 && keep_alive) head += "Connection: keep-alive\r\n";
  if (version != 10 && !keep_alive) head += "Connection: close\r\n";
  head += "Content-Length: ";
  number(length);
  head += "\r\n\r\n";
}

}  // namespace quillmoor::http
