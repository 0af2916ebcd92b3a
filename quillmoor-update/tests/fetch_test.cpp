#include "quillmoor/update/fetch.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "quillmoor/update/manifest.h"
#include "support.h"

namespace quillmoor::update {
namespace {

using testing::Signer;
using testing::TempDir;
using testing::TlsServer;

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the proxy test sets one; the runner's own must not interfere.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(name);
    }
  }

  TlsServer server;

  Client test_client(std::string base = {}) {
    auto c = client(ClientOptions{base.empty() ? server.base() : base, server.ca_file().string(),
                                  std::chrono::milliseconds(5'000), std::chrono::milliseconds(10'000)});
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  std::string url(std::string_view rest) const { return server.base() + std::string(rest); }

  void publish(std::string_view rest, std::string_view bytes) {
    testing::write_file(server.root() / "downloads/quillmoor" / rest, bytes);
  }

  std::size_t count(std::string_view prefix) const {
    const auto log = server.log();
    return static_cast<std::size_t>(
        std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
};

TEST_F(FetchTest, CheckFetchesSignedManifestOverHttps) {
  TempDir keys;
  Signer signer(keys.path());
  const std::string version = "1.4.0";
  const std::string body = R"({"version":"1.4.0","notes":"","pub_date":"2026-12-01","platforms":{"darwin-aarch64":)"
                           R"({"url":")" + release_directory_url(version, server.base()) +
                           R"(a.tar.gz","signature":"c2ln","sha256":")" + std::string(64, 'a') +
                           R"(","size":3}},"downloads":{}})";
  publish("latest.json", body);
  publish("latest.json.sig", signer.sign(body, "timestamp:1\tversion:1.4.0"));

  auto c = test_client();
  const auto got = fetch_response(c, manifest_url(server.base()), kManifestLimit, true);
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_TRUE(got->has_value());
  const auto sig = fetch_response(c, manifest_signature_url(server.base()), kManifestSignatureLimit, false);
  ASSERT_TRUE(sig.has_value() && sig->has_value());
  EXPECT_EQ(**got, body);

  const auto m = manifest(**got, **sig, signer.public_key_text(), server.base());
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(newer(*m, "1.3.2", "darwin-aarch64"), true);
  // Each request asks caches for a fresh answer.
  EXPECT_EQ(count("GET /downloads/quillmoor/latest.json no-cache"), 1u);
  EXPECT_EQ(count("GET /downloads/quillmoor/latest.json.sig no-cache"), 1u);
}

TEST_F(FetchTest, StatusRules) {
  publish("latest.json", "{}");
  auto c = test_client();
  const auto absent = fetch_response(c, url("missing.json"), kManifestLimit, true);
  ASSERT_TRUE(absent.has_value()) << absent.error();
  EXPECT_FALSE(absent->has_value());

  EXPECT_EQ(fetch_response(c, url("missing.json.sig"), kManifestSignatureLimit, false).error(),
            "Update server returned HTTP 404");
  for (int status : {301, 302, 204, 500}) {
    EXPECT_EQ(fetch_response(c, url("test/status/" + std::to_string(status)), kManifestLimit, true).error(),
              "Update server returned HTTP " + std::to_string(status));
  }
  // The redirects pointed at latest.json, which was never asked for.
  EXPECT_EQ(count("GET /downloads/quillmoor/latest.json"), 0u);

  EXPECT_EQ(response_present(200, false), Presence::present);
  EXPECT_EQ(response_present(404, true), Presence::absent);
  EXPECT_EQ(response_present(404, false).error(), "Update server returned HTTP 404");
}

TEST_F(FetchTest, LengthLimits) {
  auto c = test_client();
  const std::uint64_t limit = 65536;
  // Declared above the limit: refused from the head, while the server still
  // holds the body back (reading it would run into the request time-out).
  EXPECT_EQ(fetch_response(c, url("test/hold/65537"), limit, false).error(), "Update exceeds limit");

  struct Case {
    std::string path;
    std::string message;  // empty: the body is returned
    std::size_t size;
  } cases[] = {
      {"test/declare/65536/65536", "", 65536},
      {"test/undeclared/65536", "", 65536},
      {"test/chunked/65536", "", 65536},
      {"test/undeclared/65537", "Update exceeds limit", 0},
      {"test/chunked/200000", "Update exceeds limit", 0},
      {"test/chunked/200000/10", "Update exceeds limit", 0},  // claims 10 bytes, sends more
      {"test/declare/100/50", "Update download failed", 0},  // the link closes early
      // Bytes past a declared length are no part of the answer and are never read.
      {"test/declare/10/70000", "", 10},
  };
  for (const auto& k : cases) {
    auto fresh = test_client();
    const auto r = fetch_response(fresh, url(k.path), limit, false);
    if (k.message.empty()) {
      ASSERT_TRUE(r.has_value() && r->has_value()) << k.path;
      EXPECT_EQ((*r)->size(), k.size) << k.path;
    } else {
      ASSERT_FALSE(r.has_value()) << k.path;
      EXPECT_EQ(r.error(), k.message) << k.path;
    }
  }
}

TEST_F(FetchTest, UntrustedSourcesAreNeverContacted) {
  publish("latest.json", "{}");
  const auto http = "http://127.0.0.1:" + std::to_string(server.port()) + "/downloads/quillmoor/latest.json";
  auto c = test_client();
  EXPECT_EQ(fetch_response(c, http, kManifestLimit, true).error(), "Untrusted update source");
  EXPECT_EQ(fetch_response(c, "https://127.0.0.1:" + std::to_string(server.port()) + "/downloads/latest.json",
                           kManifestLimit, true)
                .error(),
            "Untrusted update source");

  // A client whose own base is http, or lacks the release path, fetches nothing at all.
  const auto http_base = "http://127.0.0.1:" + std::to_string(server.port()) + "/downloads/quillmoor/";
  auto plain = test_client(http_base);
  EXPECT_EQ(fetch_response(plain, http, kManifestLimit, true).error(), "Untrusted update source");
  auto rootless = test_client("https://127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(fetch_response(rootless, url("latest.json"), kManifestLimit, true).error(), "Untrusted update source");

  // The production client only trusts the built-in base.
  auto production = client();
  ASSERT_TRUE(production.has_value());
  EXPECT_EQ(production->options().base_url, release_base_url());
  EXPECT_EQ(production->options().ca_file, "");
  EXPECT_EQ(production->options().connect_timeout, std::chrono::seconds(15));
  EXPECT_EQ(production->options().request_timeout, std::chrono::seconds(600));
  EXPECT_EQ(fetch_response(*production, url("latest.json"), kManifestLimit, true).error(),
            "Untrusted update source");

  EXPECT_EQ(count("connect"), 0u);
}

TEST_F(FetchTest, ServerMustHoldATrustedCertificate) {
  publish("latest.json", "{}");
  // The system trust store knows nothing of the test CA.
  auto c = client(ClientOptions{server.base(), "", std::chrono::milliseconds(5'000), std::chrono::milliseconds(10'000)});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(fetch_response(*c, url("latest.json"), kManifestLimit, true).error(), "Update request failed");
  EXPECT_EQ(count("connect"), 1u);
  EXPECT_EQ(count("GET"), 0u);
}

TEST_F(FetchTest, UsesTheSystemProxySetting) {
  // A port with nothing behind it: the link to the proxy is refused.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))).c_str(), 1);

  publish("latest.json", "{}");
  auto c = test_client();
  EXPECT_EQ(fetch_response(c, url("latest.json"), kManifestLimit, true).error(), "Update request failed");
  EXPECT_EQ(count("connect"), 0u);
}

TEST_F(FetchTest, StopRequestEndsTransfer) {
  auto c = test_client();
  std::stop_source before;
  before.request_stop();
  EXPECT_EQ(fetch_response(c, url("latest.json"), kManifestLimit, true, before.get_token()).error(),
            "Update request failed");

  // Stopped while the body is awaited.
  std::stop_source during;
  std::thread stopper([&] {
    for (int i = 0; i < 1000 && count("GET /downloads/quillmoor/test/hold/") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    during.request_stop();
  });
  const auto r = fetch_response(c, url("test/hold/100"), kManifestLimit, false, during.get_token());
  stopper.join();
  // The server logs the request before it sends the head, so under load the
  // stop may land on either side of the head.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == "Update download failed" || r.error() == "Update request failed") << r.error();
}

}  // namespace
}  // namespace quillmoor::update
