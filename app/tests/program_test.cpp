#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "display_fixture.h"
#include "quillmoor/core/security.h"
#include "quillmoor/http/server.h"
#include "support/run_command.h"
#include "support/test_support.h"

namespace {

using quillmoor::app::testing::kHangLimit;

const std::string kProgram = std::string(QUILLMOOR_BINARY_DIR) + "/app/tarnwick-quillmoor";

bool port_free(std::uint16_t port) {
  boost::asio::io_context io;
  return quillmoor::http::bind_port(io.get_executor(), port).has_value();
}

// A page paired before, with `folder` as its active grant, in the settings
// the program reads: its token, origin and the settings folder.
struct Paired {
  std::string token;
  std::string origin;
  std::filesystem::path settings;
};

Paired paired_with(const std::filesystem::path& folder, bool writable) {
  Paired p{quillmoor::security::secret(), "https://tarnwick.app",
           std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "Tarnwick Quillmoor"};
  const nlohmann::json state = {
      {"clients",
       {{p.origin,
         {{"token_hash", quillmoor::security::hash(p.token)}, {"active_grant", "g1"}, {"picks", nlohmann::json::object()}}}}},
      {"grants", {{{"id", "g1"}, {"origin", p.origin}, {"path", folder.string()}, {"writable", writable}}}}};
  quillmoor::test::write_file(p.settings / "state.json", state.dump());
  std::filesystem::permissions(p.settings, std::filesystem::perms::owner_all);
  return p;
}

std::string curl(const std::string& url) {
  return quillmoor::testing::run_command("curl -s -g --max-time 20 -H 'Origin: https://tarnwick.app' '" + url + "'").out;
}

// Moves this test process, and what it starts, into a network namespace of
// its own with the loopback up: the app's fixed ports then never meet those
// of another run on the same machine. False where that is not allowed.
bool own_loopback() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &lo) == 0;
  lo.ifr_flags |= IFF_UP;
  up = up && ::ioctl(s, SIOCSIFFLAGS, &lo) == 0;
  ::close(s);
  return up;
}

TEST(Program, ServesBothLoopbackPortsUnderXvfb) {
  const bool own = own_loopback();
  if (!own && (!port_free(3466) || !port_free(3467))) GTEST_SKIP() << "another program holds the app's ports";
  quillmoor::app::testing::Display display;  // its own Xvfb, HOME and no session bus
  const std::filesystem::path home = std::getenv("HOME");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(kProgram.c_str(), kProgram.c_str(), nullptr);
    ::_exit(127);
  }
  const std::string pairing_required = "{\"code\":\"pairing_required\",\"error\":\"Pairing required\"}";
  std::string answer;
  // Until the program answers or ends; the limit only stops a program that hangs.
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  int status = 0;
  bool ended = false;
  while (answer != pairing_required && !ended && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    answer = curl("http://127.0.0.1:3466/status");
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
  }
  ASSERT_FALSE(ended) << "the program ended with status " << status;
  EXPECT_EQ(answer, pairing_required);
  EXPECT_FALSE(port_free(3467));
  if (std::filesystem::exists("/proc/net/if_inet6")) {
    EXPECT_EQ(curl("http://[::1]:3466/status"), pairing_required);
  }
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "Tarnwick Quillmoor"));
  // A request to end takes the quit path: exit code 0.
  ::kill(pid, SIGTERM);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A second instance started while the first holds both ports says so plainly,
// on standard error and in its window, and runs on (it does not fail).
TEST(Program, ASecondInstanceSaysThePortsAreTaken) {
  if (!own_loopback()) GTEST_SKIP() << "no network namespace of the test's own: the app's ports may be anyone's";
  boost::asio::io_context first;
  auto api = quillmoor::http::bind_port(first.get_executor(), 3466);
  auto player = quillmoor::http::bind_port(first.get_executor(), 3467);
  ASSERT_TRUE(api && player);
  quillmoor::app::testing::Display display(/*session_bus=*/true);
  const auto errors = std::filesystem::path(std::getenv("HOME")) / "stderr.txt";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(126);
    ::execl(kProgram.c_str(), kProgram.c_str(), nullptr);
    ::_exit(127);
  }
  const std::string api_text = "Could not bind loopback port 3466. Close the other Quillmoor instance.";
  const std::string player_text = "Could not bind player port 3467";
  auto said = [&] {
    std::ifstream in(errors);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  // Until both are said or the program ends; the limit only stops a program that hangs.
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  int code = 0;
  bool ended = false;
  while ((said().find(api_text) == std::string::npos || said().find(player_text) == std::string::npos) && !ended &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ended = ::waitpid(pid, &code, WNOHANG) == pid;
  }
  ASSERT_FALSE(ended) << "the program ended with status " << code << ": " << said();
  EXPECT_NE(said().find(api_text + "\n"), std::string::npos) << said();
  EXPECT_NE(said().find(player_text + "\n"), std::string::npos) << said();

  // What a screen reader finds in the window: the status line and the reason.
  const std::string script = std::string(QUILLMOOR_SOURCE_DIR) + "/app/tests/accessibility_tree.py";
  const auto tree = nlohmann::json::parse(
      quillmoor::testing::run_command("/usr/bin/python3 '" + script + "' tarnwick-quillmoor 'Quillmoor could not start' '" +
                                      api_text + "' 2>&1")
          .out,
      nullptr, false);
  ASSERT_TRUE(tree.is_array()) << tree;
  std::vector<std::string> shown;
  for (const auto& node : tree)
    if (node["role"] == "status bar" || node["all"] == api_text) shown.push_back(node["all"]);
  EXPECT_EQ(shown, (std::vector<std::string>{"Quillmoor could not start", api_text})) << tree.dump(1);

  ::kill(pid, SIGTERM);
  ASSERT_EQ(::waitpid(pid, &code, 0), pid);
  EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << code;
}

// The app as `scripts/run` starts it: no tool variable, only HOME, the XDG
// folders and a display. It finds the machine's ffmpeg and ffprobe beside
// itself, says so in its status, and probes a clip of a folder it was given.
TEST(Program, AsBuiltItFindsTheMediaToolsAndProbesAClip) {
  const bool own = own_loopback();
  if (!own && (!port_free(3466) || !port_free(3467))) GTEST_SKIP() << "another program holds the app's ports";
  quillmoor::app::testing::Display display;
  const std::filesystem::path home = std::getenv("HOME");
  const auto folder = home / "Takes";
  std::filesystem::create_directories(folder);
  auto made = quillmoor::testing::run_command(
      "/usr/bin/ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=5:duration=1 -c:v libx264 -pix_fmt yuv420p -y '" +
      (folder / "CLIP.MP4").string() + "'");
  ASSERT_EQ(made.exit_code, 0) << made.out;
  // A page paired before, with the folder as its active grant.
  const auto [token, origin, settings] = paired_with(folder, false);

  std::vector<std::string> env;
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                           "XDG_RUNTIME_DIR", "DISPLAY"})
    env.push_back(std::string(name) + "=" + std::getenv(name));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execle(kProgram.c_str(), kProgram.c_str(), nullptr, envp.data());
    ::_exit(127);
  }
  auto get = [&](const std::string& path) {
    return nlohmann::json::parse(quillmoor::testing::run_command("curl -s -g --max-time 60 -H 'Origin: " + origin +
                                                                 "' -H 'x-tarnwick-token: " + token +
                                                                 "' 'http://127.0.0.1:3466" + path + "'")
                                     .out,
                                 nullptr, false);
  };
  // Until the program answers or ends; the limit only stops a program that hangs.
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  nlohmann::json status;
  int code = 0;
  bool ended = false;
  while (!status.is_object() && !ended && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = get("/status");
    ended = ::waitpid(pid, &code, WNOHANG) == pid;
  }
  ASSERT_FALSE(ended) << "the program ended with status " << code;
  EXPECT_EQ(status["ffmpeg"], true) << status;
  for (const char* capability : {"media", "thumbnails", "proxies", "analysis"})
    EXPECT_EQ(status["capabilities"][capability], true) << capability << " " << status;

  // The listing probes the clip; busy tools leave it pending and the page asks again.
  nlohmann::json clip;
  while (std::chrono::steady_clock::now() < deadline) {
    auto files = get("/files");
    if (files.is_array() && !files.empty()) clip = files[0];
    if (clip.is_object() && clip["metadataPending"] == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(clip["name"], "CLIP.MP4") << clip;
  EXPECT_EQ(clip["metadataPending"], false) << clip;
  EXPECT_EQ(clip["videoCodec"], "h264") << clip;
  EXPECT_EQ(clip["width"], 64) << clip;
  EXPECT_FALSE(clip.contains("metadataError")) << clip;

  ::kill(pid, SIGTERM);
  ASSERT_EQ(::waitpid(pid, &code, 0), pid);
  EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << code;
}

// A request to end that comes while an upload is being written into the
// user's folder leaves no partial file there, under any name.
TEST(Program, QuittingDuringAnUploadLeavesNoPartialFileInTheFolder) {
  const bool own = own_loopback();
  if (!own && (!port_free(3466) || !port_free(3467))) GTEST_SKIP() << "another program holds the app's ports";
  quillmoor::app::testing::Display display;
  const std::filesystem::path home = std::getenv("HOME");
  const auto folder = home / "Takes";
  std::filesystem::create_directories(folder);
  // Large enough that its writing into the folder is seen under way.
  constexpr std::uint64_t kBytes = 16'000'000;
  const auto body = home / "body.json";
  auto made = quillmoor::testing::run_command("{ printf '{\"filename\":\"take.wav\",\"base64\":\"'; head -c " +
                                              std::to_string(kBytes) + " /dev/urandom | base64 -w0; printf '\"}'; } > '" +
                                              body.string() + "'");
  ASSERT_EQ(made.exit_code, 0) << made.out;
  const auto [token, origin, settings] = paired_with(folder, true);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(kProgram.c_str(), kProgram.c_str(), nullptr);
    ::_exit(127);
  }
  const std::string headers = "-H 'Origin: " + origin + "' -H 'x-tarnwick-token: " + token + "'";
  // Until the program answers or ends; the limit only stops a program that hangs.
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  int code = 0;
  bool ended = false;
  std::string answer;
  while (answer.rfind("{", 0) != 0 && !ended && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    answer = quillmoor::testing::run_command("curl -s --max-time 20 " + headers + " http://127.0.0.1:3466/status").out;
    ended = ::waitpid(pid, &code, WNOHANG) == pid;
  }
  ASSERT_FALSE(ended) << "the program ended with status " << code;

  std::thread upload([&] {
    quillmoor::testing::run_command("curl -s --max-time 120 -X POST " + headers +
                                    " -H 'Content-Type: application/json' --data-binary '@" + body.string() +
                                    "' http://127.0.0.1:3466/save-asset");
  });
  auto names = [&] {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
      found.push_back(entry.path().filename().string());
    return found;
  };
  // The moment the file is being written: a new name in the folder.
  bool writing = false;
  while (!writing && std::chrono::steady_clock::now() < deadline) {
    writing = !names().empty();
    if (!writing) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(pid, SIGTERM);
  ASSERT_EQ(::waitpid(pid, &code, 0), pid);
  upload.join();
  EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << code;
  ASSERT_TRUE(writing);
  // Either the whole file under its name, or nothing at all.
  for (const auto& name : names()) {
    EXPECT_EQ(name, "take.wav");
    EXPECT_EQ(std::filesystem::file_size(folder / name), kBytes) << name;
  }
}

// Long work that a request to end interrupts: a proxy build, a recording's
// conversion, a native export. Nothing of it stays behind: no file in the
// user's folder, nothing in the settings folder's work folders, no child.
class QuitDuringWork : public ::testing::TestWithParam<std::string> {};

// The running programs left behind by the app, which come to this test as it
// adopts orphans; zombies are already gone.
std::vector<std::string> programs_left() {
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != ::getpid() || state == 'Z') continue;
    if (name == "ffmpeg" || name == "ffprobe" || name.starts_with("tarnwick-quill")) left.push_back(name);
  }
  return left;
}

TEST_P(QuitDuringWork, LeavesNoFileAndNoChildBehind) {
  const bool own = own_loopback();
  if (!own && (!port_free(3466) || !port_free(3467))) GTEST_SKIP() << "another program holds the app's ports";
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  quillmoor::app::testing::Display display;
  const std::filesystem::path home = std::getenv("HOME");
  const auto folder = home / "Takes";
  std::filesystem::create_directories(folder);
  const std::string work = GetParam();
  // Long enough that the work is seen under way, short enough to make quickly.
  const std::string source = work == "conversion"
                                 ? "-f lavfi -i testsrc=size=640x480:rate=30:duration=30 -c:v mpeg4 -q:v 5 -f matroska '" +
                                       (home / "recording.webm").string() + "'"
                                 : "-f lavfi -i testsrc=size=640x480:rate=30:duration=30 -c:v mpeg4 -q:v 5 '" +
                                       (folder / "CLIP.MP4").string() + "'";
  auto made = quillmoor::testing::run_command("/usr/bin/ffmpeg -v error " + source + " -y");
  ASSERT_EQ(made.exit_code, 0) << made.out;
  const auto [token, origin, settings] = paired_with(folder, true);
  auto folder_names = [&] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) found.push_back(entry.path().filename());
    return found;
  };
  const auto before = folder_names();

  // Under the sanitizer the window tests unwind every allocation in full;
  // the program and its player need no such traces here, and with them an
  // export would not reach its first frame before the deadline.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string kept = sanitizer ? sanitizer : "";
  if (sanitizer) ::setenv("ASAN_OPTIONS", (kept + ":fast_unwind_on_malloc=1").c_str(), 1);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(kProgram.c_str(), kProgram.c_str(), nullptr);
    ::_exit(127);
  }
  if (sanitizer) ::setenv("ASAN_OPTIONS", kept.c_str(), 1);
  const std::string headers = "-H 'Origin: " + origin + "' -H 'x-tarnwick-token: " + token + "'";
  auto call = [&](const std::string& args) {
    return quillmoor::testing::run_command("curl -s --max-time 120 " + headers + " " + args).out;
  };
  // Until the program answers or ends; the limit only stops a program that hangs.
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  int code = 0;
  bool ended = false;
  while (call("http://127.0.0.1:3466/status").rfind("{", 0) != 0 && !ended &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ended = ::waitpid(pid, &code, WNOHANG) == pid;
  }
  ASSERT_FALSE(ended) << "the program ended with status " << code;

  // A file that the work writes as it goes, once it holds something.
  auto written = [&](const std::string& parent, const std::string& prefix) {
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(settings / parent, ec)) {
      const auto name = e.path().filename().string();
      std::error_code size_ec;
      if (name.starts_with(prefix) && e.is_regular_file() && std::filesystem::file_size(e.path(), size_ec) > 0)
        return true;
    }
    return false;
  };
  std::thread request;
  std::function<bool()> under_way;
  std::string exported;
  std::string last_seen;  // the job as last asked, for a failure
  if (work == "proxy") {
    call("-X POST -H 'Content-Type: application/json' --data '{\"file\":\"CLIP.MP4\",\"force\":true}' "
         "http://127.0.0.1:3466/proxy-start");
    under_way = [&] { return written("proxy-cache", ""); };
  } else if (work == "conversion") {
    request = std::thread([&] {
      call("-X POST -H 'Content-Type: application/octet-stream' --data-binary '@" + (home / "recording.webm").string() +
           "' 'http://127.0.0.1:3466/convert-recording?out=converted.mp4'");
    });
    under_way = [&] { return written("conversion-temp", "output"); };
  } else {
    const nlohmann::json project = {
        {"name", "cut"},
        {"settings", {{"width", 640}, {"height", 480}, {"fps", 30}}},
        {"timeline",
         {{"tracks",
           {{{"id", "v1"},
             {"type", "video"},
             {"clips",
              {{{"id", "c1"}, {"type", "video"}, {"file", "CLIP.MP4"}, {"startTime", 0}, {"duration", 30}}}}}}}}}};
    quillmoor::test::write_file(home / "project.json", project.dump());
    auto started = nlohmann::json::parse(call("-X POST -H 'Content-Type: application/json' --data '@" +
                                              (home / "project.json").string() + "' http://127.0.0.1:3466/render"),
                                         nullptr, false);
    ASSERT_TRUE(started.is_object() && started.contains("jobId")) << started;
    const std::string id = started["jobId"];
    exported = started["filename"];
    under_way = [&, id] {
      auto job = nlohmann::json::parse(call("http://127.0.0.1:3466/render/" + id), nullptr, false);
      last_seen = job.dump();
      return job.is_object() && job["status"] == "rendering" && job["progress"].is_number() && job["progress"] > 0;
    };
  }
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    seen = under_way();
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGTERM);
  ASSERT_EQ(::waitpid(pid, &code, 0), pid);
  if (request.joinable()) request.join();
  ASSERT_TRUE(seen) << work << " was never seen under way; last seen: " << last_seen;
  EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << code;
  // An export that ended before the request to end was handled is whole under its name.
  auto names = folder_names();
  if (work == "export" && names.size() == before.size() + 1) {
    std::erase(names, exported);
    auto probe = quillmoor::testing::run_command("/usr/bin/ffprobe -v error -show_entries format=duration -of csv=p=0 '" +
                                                 (folder / exported).string() + "'");
    EXPECT_GE(std::stod("0" + probe.out), 29.9) << exported;
  }
  EXPECT_EQ(names, before);
  // The work folders themselves may stay, empty.
  std::vector<std::string> left;
  for (auto it = std::filesystem::recursive_directory_iterator(settings);
       it != std::filesystem::recursive_directory_iterator(); ++it)
    if (it.depth() > 0) left.push_back(it->path().lexically_relative(settings));
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  EXPECT_TRUE(programs_left().empty()) << ::testing::PrintToString(programs_left());
}

INSTANTIATE_TEST_SUITE_P(Program, QuitDuringWork, ::testing::Values("proxy", "conversion", "export"),
                         [](const auto& info) { return info.param; });

}  // namespace
