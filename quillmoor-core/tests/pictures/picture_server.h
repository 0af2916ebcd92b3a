#pragma once

// A running API server whose pictures helper and RAW converter are small
// scripts (or the real programs) in a "tools" folder, a paired origin, and
// the picture folders a page works with.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillmoor/core/config.h"
#include "quillmoor/core/security.h"
#include "support/http_fixture.h"
#include "support/test_support.h"

namespace quillmoor::test {

using http::testing::Answer;
using http::testing::kOrigin;
using http::testing::TestServer;
using nlohmann::json;

inline const std::string kOtherOrigin = "https://www.tarnwick.app";

class PictureServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<TestServer>(false, http::RouterSeams{}, CoreSeams{clock}, false, std::nullopt,
                                          [](Config& config, const std::filesystem::path& home) {
                                            config.pictures_helper = home / "tools" / "helper";
                                            config.raw_binary = home / "tools" / "raw";
                                          });
    token = server->pair(kOrigin);
    photos = folder("Photos");
    out = folder("Out");
  }

  const Core& core() const { return server->core(); }
  std::filesystem::path home() const { return server->home(); }
  std::filesystem::path folder(const std::string& name) const {
    std::filesystem::create_directories(home() / name);
    return std::filesystem::canonical(home() / name);
  }
  void script(const std::string& name, const std::string& body) const {
    const auto path = home() / "tools" / name;
    std::filesystem::remove(path);
    write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }
  // A helper that logs every request and answers "rendered <kind>".
  void logging_helper() const {
    script("helper", "req=$(cat)\nprintf '%s\\n' \"$req\" >> '" + (home() / "log").string() +
                         "'\ncase \"$req\" in *'\"kind\":\"metadata\"'*) cat '" + (home() / "meta").string() +
                         "' ;; *) printf rendered ;; esac");
  }
  std::string log() const { return read_file(home() / "log"); }

  // Grants `dir` to `origin` (paired with `as`, the fixture's token when
  // empty) and links it as a library; gives its id.
  std::string library(const std::filesystem::path& dir, const std::string& origin = kOrigin,
                      const std::string& as = "") const {
    auto id = core().grant_folder(origin, dir, false);
    EXPECT_TRUE(id);
    EXPECT_TRUE(core().link_picture(origin, security::hash(as.empty() ? token : as), dir.native()));
    return id.value_or("");
  }

  Answer get(const std::string& path, const std::string& as = "", const std::string& origin = kOrigin) const {
    return server->get(path, as.empty() ? token : as, origin);
  }
  // The same request from another paired origin.
  Answer get_from_other(const std::string& path) const { return get(path, server->pair(kOtherOrigin), kOtherOrigin); }
  Answer post(const std::string& path, const std::string& body, const std::string& as = "") const {
    const auto file = home() / "body.json";
    write_file(file, body);
    return server->curl("-X POST -H 'Content-Type: application/json' -H 'x-tarnwick-token: " +
                            (as.empty() ? token : as) + "' --data-binary @" + file.string(),
                        path);
  }
  static json body(const Answer& a) { return json::parse(a.body, nullptr, false); }
  static std::string error_of(const Answer& a) {
    const json j = body(a);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : a.body;
  }

  // Polls the job's status until it has ended.
  json finished(const std::string& job) const {
    for (;;) {
      json status = body(get("/pictures/export-status?id=" + job));
      if (!status.is_object() || status["state"] == "done" || status["state"] == "error") return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  static void wait_for_file(const std::filesystem::path& path) {
    while (!std::filesystem::exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<TestServer> server;
  std::string token;
  std::filesystem::path photos, out;
};

}  // namespace quillmoor::test
