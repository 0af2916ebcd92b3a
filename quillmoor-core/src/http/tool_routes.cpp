#include "http/tool_routes.h"

#include "http/route_support.h"
#include "quillmoor/http/media.h"
#include "quillmoor/media/analysis.h"

namespace quillmoor::http::tool_routes {

using Json = nlohmann::json;

asio::awaitable<Response> frames(const Server& server, Request& request, const Identity& identity,
                                 std::string_view rest) {
  auto name = media::decode_file(rest);
  if (!name) co_return Response::error(name.error());
  auto body = co_await read_json(request);
  if (!body) co_return Response::error(body.error());
  auto options = analysis::read_frame_options(*body);
  if (!options) co_return Response::error(Error::invalid("Invalid frame options"));
  auto permit = try_permit(server.core.heavy_permits());
  if (!permit) co_return Response::error(permit.error());
  auto run = Analysis::extract(server.core, identity.origin, identity.token_hash.value_or(""), std::move(*name),
                               *options, std::move(*permit));
  auto extracted = co_await std::move(run);
  co_return answer(extracted);
}

asio::awaitable<Response> frame_cache(const Server& server, Request& request, const Identity& identity,
                                      std::string_view rest) {
  auto path = media::decode_file(rest);
  if (!path) co_return Response::error(path.error());
  // The look-up reopens the source: blocking work.
  auto run = run_blocking(server, request,
                          [core = server.core, origin = identity.origin, hash = identity.token_hash.value_or(""),
                           path = std::move(*path)] { return core.analysis().frame(core, origin, hash, path); });
  auto picture = co_await std::move(run);
  if (!picture) co_return Response::error(picture.error());
  co_return Response::bytes("image/jpeg", std::move(*picture));
}

}  // namespace quillmoor::http::tool_routes
