#pragma once

// The head of an answer: filled into Beast's message where Beast frames it,
// and written by hand for a whole-text answer, which then goes out with its
// body in one write and no copy of the body into a message.

#include <cstddef>
#include <string>

#include "quillmoor/http/server.h"

namespace quillmoor::http {

// The answer's status, version, headers in order and keep-alive on a Beast
// message, before the body's framing.
template <class Message>
void fill(Message& message, const Response& response, unsigned version, bool keep_alive) {
  message.result(response.status);
  message.version(version);
  for (const auto& field : response.headers) message.set(field.name_string(), field.value());
  message.keep_alive(keep_alive);
}

// Whether write_head may write the head of a whole-text answer: no header
// that the framing decides, and no name given twice.
bool plain_head(const Response& response, unsigned version);

// The head Beast writes for a text body of `length` bytes: status line, the
// answer's headers in order, the keep-alive header where the version needs
// one, the length. Into `head`, whose storage is reused.
void write_head(std::string& head, const Response& response, unsigned version, bool keep_alive, std::size_t length);

}  // namespace quillmoor::http
