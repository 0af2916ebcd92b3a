/*
 * Turns an Error into text: a one-line diagnostic with status, code and message, and a JSON body
 * with the code and message but not the status.
 */
#include "quillmoor/base/error.h"

#include <nlohmann/json.hpp>

namespace quillmoor {

std::string Error::diagnostic() const {
  std::string out = "Error { status: ";
  out += std::to_string(status);
  out += ", code: \"";
  out += code;
  out += "\", message: \"";
  out += message;
  out += "\" }";
  return out;
}

std::string Error::json() const {
  nlohmann::json body = nlohmann::json::object();
  body["code"] = std::string(code);
  body["error"] = std::string(message);
  return body.dump();
}

}  // namespace quillmoor
