#pragma once

// A GET made from the test's own process with libcurl, the library behind the
// curl program: the same HTTP client on the wire, without starting a child
// process for every request.

#include <curl/curl.h>

#include <string>
#include <vector>

namespace quillmoor::testing {

// What arrives for a GET of `url` with `headers` ("Name: value"): every head
// as received, then the body, as `curl -s -i` prints it; nothing when no
// connection was made. A transfer cut short keeps what came before the cut.
inline std::string http_get(const std::string& url, const std::vector<std::string>& headers,
                            long timeout_seconds = 60) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return {};
  CURL* easy = curl_easy_init();
  if (!easy) return {};
  std::string raw;
  const auto append = +[](char* data, std::size_t size, std::size_t count, void* out) -> std::size_t {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  };
  curl_slist* list = nullptr;
  for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
  // The name the curl program gives, so the server sees the same request.
  const std::string agent = std::string("curl/") + curl_version_info(CURLVERSION_NOW)->version;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &raw);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &raw);
  curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  curl_slist_free_all(list);
  return raw;
}

}  // namespace quillmoor::testing
