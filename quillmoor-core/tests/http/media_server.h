/*
 * Sets up a paired server with a granted folder and sends requests with its token, beside helpers
 * for file content and error bodies.
 */
#pragma once

// A test server with one folder grant for the "/video/" tests.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/http_fixture.h"

namespace quillmoor::http::testing {

inline std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  // The i / 251 term shifts the letters as the text grows, so it does not simply repeat every 26
  // bytes.
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

inline std::string invalid(const std::string& message) {
  return R"({"code":"invalid_request","error":")" + message + R"("})";
}

struct MediaServer {
  // Must stay first: members are initialised in order of declaration, and `token` and `folder` use
  // it.
  TestServer server;
  std::string token = server.pair(kOrigin);
  std::filesystem::path folder = server.home() / "clips";
  std::string grant;

  MediaServer() {
    std::filesystem::create_directories(folder / "a");
    auto id = server.core().grant_folder(kOrigin, folder, false);
    if (!id) std::abort();
    grant = *id;
  }
  std::string auth() const { return "-H 'x-tarnwick-token: " + token + "' "; }
  Answer get(const std::string& path, const std::string& extra = "") const { return server.curl(auth() + extra, path); }
};

}  // namespace quillmoor::http::testing
