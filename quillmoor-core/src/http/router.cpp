#include "quillmoor/http/router.h"

#include <memory>
#include <utility>

#include "http/gate.h"
#include "http/routes.h"
#include "quillmoor/http/audio_socket.h"
#include "quillmoor/http/blocking_tasks.h"
#include "quillmoor/http/player_socket.h"

namespace quillmoor::http {

Handler router(Core core, std::uint16_t port, RouterSeams seams) {
  if (!seams.tasks) seams.tasks = std::make_shared<BlockingTasks>();
  auto server = std::make_shared<const Server>(Server{std::move(core), port, false, std::move(seams)});
  Handler routes = [server](Request& request) -> asio::awaitable<Response> {
    if (request.path() == "/audio/ws") {
      if (request.method_string() != "GET") co_return Response::method_not_allowed();
      co_return websocket(*server, request);
    }
    co_return co_await dispatch(*server, request);
  };
  return [server, routes](Request& request) { return gate(*server, request, routes, answer_at_once); };
}

Handler player_router(Core core, std::uint16_t port, RouterSeams seams) {
  if (!seams.tasks) seams.tasks = std::make_shared<BlockingTasks>();
  auto server = std::make_shared<const Server>(Server{std::move(core), port, true, std::move(seams)});
  Handler routes = [server](Request& request) -> asio::awaitable<Response> {
    if (request.path() != "/") co_return Response::not_found();
    if (request.method_string() != "GET") co_return Response::method_not_allowed();
    co_return player_websocket(*server, request);
  };
  return [server, routes](Request& request) { return gate(*server, request, routes); };
}

}  // namespace quillmoor::http
