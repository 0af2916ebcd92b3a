// A stand-in for the player program in the app's session tests. It speaks
// the link on standard input and output: "hello", "state", preview packets,
// and an export into QUILLMOOR_EXPORT_FILE with progress and "export-done".
// QUILLMOOR_FAKE_MODE makes it misbehave ("flood" sends packets of
// QUILLMOOR_FAKE_PACKET payload bytes, 65,536 unless set, as fast as it can);
// QUILLMOOR_FAKE_LOG names a file that gets one line for every frame it
// receives (text bodies as sent, packets as "packet <size>").
//
// It answers every command it receives with a "state" whose "t" counts the
// commands so far, so a test knows when its command has arrived.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "quillmoor/link/frame.h"
#include "quillmoor/link/message.h"

namespace {

using quillmoor::link::Kind;
using Json = nlohmann::json;

std::mutex write_mutex;

bool send(Kind kind, const std::string& body) {
  std::lock_guard lock(write_mutex);
  return quillmoor::link::write_frame(1, kind, body);
}
bool send_text(const std::string& text) { return send(Kind::text, text); }

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void log_line(const std::string& line) {
  const std::string path = env("QUILLMOOR_FAKE_LOG");
  if (path.empty()) return;
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << line << "\n";
}

std::string state(std::uint64_t t) {
  return R"({"type":"state","t":)" + std::to_string(t) + R"(,"playing":false})";
}

// The preview packet a "stream" command gets: a fixed payload a test can rebuild.
std::string preview_packet(int width, int height) {
  std::string payload(1000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 251);
  return quillmoor::link::write_packet(
      Json{{"codec", "avc1.42E01E"}, {"encodeMs", 1.5}, {"height", height}, {"key", true}, {"t", 0},
           {"type", "frame"}, {"width", width}},
      payload);
}

void write_export(const std::string& mode) {
  const std::string path = env("QUILLMOOR_EXPORT_FILE");
  if (mode == "output-over") {
    std::ofstream(path, std::ios::binary).close();
    std::filesystem::resize_file(path, 1'073'741'825);
    return;
  }
  std::ofstream(path, std::ios::binary) << "fake export of the session\n";
}

void export_done() {
  send_text(quillmoor::link::write_json(Json{{"path", env("QUILLMOOR_EXPORT_FILE")}, {"type", "export-done"}}));
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc != 2 || std::string(argv[1]) != "--quillmoor-ipc") return 2;
  const std::string mode = env("QUILLMOOR_FAKE_MODE");
  if (mode == "exit") return 0;
  // Closed before the hello, so the session's first write can only fail.
  if (mode == "closed-input") close(0);

  if (mode != "no-hello") {
    const std::string build = mode == "bad-build" ? "quillmoor-player-2 " : "quillmoor-player-2";
    send_text(R"({"type":"hello","version":"0.1.0","build":")" + build + R"(","protocol":3,"gpu":"fake gpu"})");
    send_text(state(0));
  }
  if (mode == "zero") {
    send(Kind::text, "");  // N = 1 is a frame; N = 0 follows
    const char zero[4] = {0, 0, 0, 0};
    std::lock_guard lock(write_mutex);
    (void)!write(1, zero, sizeof zero);
  } else if (mode == "kind2") {
    std::string frame = quillmoor::link::encode_frame(Kind::text, R"({"type":"state"})");
    frame[4] = 2;
    std::lock_guard lock(write_mutex);
    (void)!write(1, frame.data(), frame.size());
  } else if (mode == "closed-input") {
    for (;;) pause();
  } else if (mode == "flood") {
    const std::string size = env("QUILLMOOR_FAKE_PACKET");
    const std::size_t payload = size.empty() ? 65'536 : std::stoul(size);
    std::thread([payload] {
      const std::string packet = quillmoor::link::write_packet(Json{{"type", "frame"}}, std::string(payload, 'f'));
      while (send(Kind::packet, packet)) {
      }
    }).detach();
  }

  std::uint64_t received = 0;
  bool holding = false;
  for (;;) {
    auto frame = quillmoor::link::read_frame(0, quillmoor::link::Side::player);
    if (!frame) return 0;
    if (frame->kind == static_cast<std::uint8_t>(Kind::packet)) {
      log_line("packet " + std::to_string(frame->body.size()));
      send_text(state(++received));
      continue;
    }
    log_line(frame->body);
    auto text = quillmoor::link::read_text(frame->body);
    if (!text) continue;
    if (text->type == "stream" && text->value.value("on", false)) {
      const int width = text->value["width"].is_number_integer() ? text->value["width"].get<int>() : 1280;
      const int height = text->value["height"].is_number_integer() ? text->value["height"].get<int>() : 720;
      send(Kind::packet, preview_packet(width, height));
      send(Kind::packet, "");
    }
    if (text->type == "export") {
      if (mode == "export-failed") {
        send_text(R"({"error":"exporteren mislukt","type":"export-failed"})");
      } else {
        write_export(mode);
        send_text(R"({"type":"export-progress","done":1,"total":4})");
        holding = mode == "held" || mode == "output-over";
        if (!holding) {
          for (int done = 2; done <= 4; ++done)
            send_text(R"({"type":"export-progress","done":)" + std::to_string(done) + R"(,"total":4})");
          export_done();
        }
      }
    }
    if (text->type == "export-cancel" && holding) {
      holding = false;
      export_done();
    }
    send_text(state(++received));
  }
}
