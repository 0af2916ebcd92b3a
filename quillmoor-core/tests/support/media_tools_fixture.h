#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "support/core_fixture.h"
#include "quillmoor/media/tools.h"
#include "quillmoor/core/security.h"

namespace quillmoor::test {

// A paired origin with an active folder grant "media", and a tools folder
// the test fills with the real tools or with small scripts.
class MediaToolsTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    hash = security::hash(pair(kDevA));
    media = make_folder("media");
    tools = make_folder("tools");
    grant_id = core->grant_folder(kDevA, media, false).value_or("");
    make_tools();
  }
  void make_tools(MediaToolSeams seams = {}) {
    auto made = MediaTools::create(data(), tools, seams);
    ASSERT_TRUE(made);
    runner.emplace(std::move(*made));
  }
  void real_tools() {
    std::filesystem::create_symlink("/usr/bin/ffmpeg", tools / "ffmpeg");
    std::filesystem::create_symlink("/usr/bin/ffprobe", tools / "ffprobe");
  }
  // A shell script standing in for a tool.
  void fake_tool(const std::string& name, const std::string& body) {
    std::filesystem::remove(tools / name);
    write_file(tools / name, "#!/bin/sh\n" + body + "\n");
    ::chmod((tools / name).c_str(), 0755);
  }
  // Makes a media file with ffmpeg's own generators.
  void generate(const std::string& name, const std::vector<std::string>& args) {
    std::string cmd = "/usr/bin/ffmpeg -hide_banner -loglevel error -y";
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " '" + (media / name).string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return done.get();
  }
  boost::asio::awaitable<Result<std::string>> process(std::string name, std::vector<std::string> op,
                                                      std::size_t limit = 1 << 20, Tool tool = Tool::ffprobe,
                                                      Source source = Source::shared) {
    auto opened = core->open_media(kDevA, name);
    if (!opened) co_return fail(opened.error());
    co_return co_await runner->process(*core, kDevA, hash, opened->grant_id, name, std::move(opened->file),
                                       std::move(op), limit, tool, source);
  }
  // The run folders and their lock files left in "media-temp".
  int leftovers() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(data() / "media-temp"))
      if (e.path().filename().string().starts_with(".tmp")) ++n;
    return n;
  }

  std::string hash;
  std::string grant_id;
  std::filesystem::path media;
  std::filesystem::path tools;
  std::optional<MediaTools> runner;
};

// The same, with the core's own media tools reading the tools folder, for
// the services that run them through the core.
class CoreToolsTest : public MediaToolsTest {
 protected:
  void SetUp() override {
    ffmpeg_dir = home.path() / "tools";
    std::filesystem::create_directories(*ffmpeg_dir);
    MediaToolsTest::SetUp();
  }
  // A tool that records each run in `log` and then does `then`.
  void logged_tool(const std::string& name, const std::filesystem::path& log, const std::string& then) {
    fake_tool(name, "echo run >> '" + log.string() + "'\n" + then);
  }
  int runs(const std::filesystem::path& log) const {
    const std::string text = read_file(log);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
};

}  // namespace quillmoor::test
