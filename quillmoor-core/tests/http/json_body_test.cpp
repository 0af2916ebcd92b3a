/*
 * Checks how a JSON request body is read over HTTP, with curl as the client. EchoServer runs one
 * handler on a background thread and answers with the parsed value or the reader's error, so each
 * check compares a single string: body, space, status. The cases also fix the order of the checks:
 * content type, then size, then syntax.
 */
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "http/json_body.h"
#include "support/run_command.h"

namespace quillmoor::http {
namespace {
using quillmoor::testing::run_command;

// Echoes the JSON value that the body reader gives, or its error.
class EchoServer {
 public:
  // Port 0 lets the system pick a free port, which is then read back for the URLs. The coroutine
  // is spawned before the thread starts, because run() returns at once when the context has no
  // work.
  EchoServer() {
    auto bound = bind_port(io_.get_executor(), 0);
    if (!bound) std::abort();
    listeners_.emplace(std::move(*bound));
    port_ = listeners_->v4.local_endpoint().port();
    Handler echo = [](Request& request) -> asio::awaitable<Response> {
      // The 100-byte limit lets the tests reach the boundary with short bodies; other paths get
      // the ordinary limit.
      const std::size_t limit = request.path() == "/small" ? 100 : kJsonBodyLimit;
      auto value = co_await read_json_limit(request, limit);
      if (!value) co_return Response::error(value.error());
      // dump() writes the value anew without blanks, so " []" followed by line breaks comes back
      // as "[]".
      co_return Response::json(value->dump());
    };
    asio::co_spawn(io_, serve(listeners_->v4, echo), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    // stop() makes run() return while the server still waits for connections. The join must
    // follow, since destroying a joinable std::thread ends the program.
    io_.stop();
    thread_.join();
  }
  // Sends `body` (a shell expression giving the bytes) with the given curl arguments.
  std::string post(const std::string& path, const std::string& args, const std::string& body_command) const {
    // --data-binary sends standard input unchanged, line breaks included, and -w appends the
    // status, as in "null 200".
    return run_command(body_command + " | curl -s -w ' %{http_code}' --data-binary @- " + args +
                       " http://127.0.0.1:" + std::to_string(port_) + path)
        .out;
  }

 private:
  // Declared first and so destroyed last, after the listeners that use it.
  asio::io_context io_;
  std::optional<Listeners> listeners_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

const std::string kJson = "-H 'Content-Type: application/json'";
const std::string kWrongType = R"({"code":"invalid_request","error":"JSON content type required"} 400)";
const std::string kInvalid = R"({"code":"invalid_request","error":"Invalid JSON"} 400)";
const std::string kTooLarge = R"({"code":"body_too_large","error":"Request body too large"} 413)";

TEST(HttpJsonBody, ContentTypeComesFirst) {
  EchoServer server;
  struct Case {
    std::string args, expected;
  };
  // Case, surrounding blanks and parameters after the semicolon are ignored, but the type must
  // match in full: "application/jsonx" fails. The header given twice is refused even when both
  // values agree.
  const std::vector<Case> cases{
      {"-H 'Content-Type: Application/JSON; charset=utf-8'", "{\"a\":1} 200"},
      {"-H 'Content-Type:   application/json  ;x'", "{\"a\":1} 200"},
      {"-H 'Content-Type:'", kWrongType},  // curl then sends none at all
      {"-H 'Content-Type: application/x-www-form-urlencoded'", kWrongType},
      {"-H 'Content-Type: application/jsonx'", kWrongType},
      {"-H 'Content-Type: text/json'", kWrongType},
      {"-H 'Content-Type: application/json' -H 'Content-Type: application/json'", kWrongType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(server.post("/small", c.args, "printf '{\"a\":1}'"), c.expected);
  }
  // The type is refused before the body is looked at: an oversized body gets 400, not 413.
  EXPECT_EQ(server.post("/small", "-H 'Content-Type: text/plain'", "head -c 500 /dev/zero"), kWrongType);
}

TEST(HttpJsonBody, OneJsonTextWithinTheLimit) {
  EchoServer server;
  struct Case {
    std::string body, expected;
  };
  // A repeated key is an error; the last value does not win. Of the two blank bodies, 100 bytes
  // fit the limit and fail as JSON, while 101 bytes fail on size.
  const std::vector<Case> cases{
      {"printf ''", kInvalid},
      {"printf 'null'", "null 200"},
      {"printf ' []\\n\\r\\n '", "[] 200"},
      {"printf '{} {}'", kInvalid},
      {"printf '{\"a\":1,\"a\":2}'", kInvalid},
      {"printf '{\"a\":\"\\377\"}'", kInvalid},  // not UTF-8
      {"printf '[1,'", kInvalid},
      {"head -c 100 /dev/zero | tr '\\0' ' '", kInvalid},  // exactly at the limit, read, but no value
      {"head -c 101 /dev/zero | tr '\\0' ' '", kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(server.post("/small", kJson, c.body), c.expected);
  }
  // A chunked request announces no length, so the limit has to hold for the bytes as they arrive.
  EXPECT_EQ(server.post("/small", kJson + " -H 'Transfer-Encoding: chunked'", "head -c 101 /dev/zero"), kTooLarge);
}

TEST(HttpJsonBody, OrdinaryLimitIsTwoMebibytes) {
  EchoServer server;
  // 2 bytes of "{}" plus 2097150 blanks make 2097152, exactly 2 * 1024 * 1024. The blanks count
  // towards the limit although the value ignores them, so one more gives 413.
  const std::string padded = "(printf '{}'; head -c 2097150 /dev/zero | tr '\\0' ' ')";
  EXPECT_EQ(server.post("/ordinary", kJson, padded), "{} 200");
  const std::string over = "(printf '{}'; head -c 2097151 /dev/zero | tr '\\0' ' ')";
  EXPECT_EQ(server.post("/ordinary", kJson, over), kTooLarge);
}

}  // namespace
}  // namespace quillmoor::http
