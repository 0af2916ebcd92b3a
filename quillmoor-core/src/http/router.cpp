/*
 * Builds the API and player handlers, which differ only in the router's `player` flag, as closures
 * passing requests to the gate.
 */
#include "quillmoor/http/router.h"

#include <memory>
#include <utility>

#include "http/gate.h"
#include "quillmoor/http/blocking_tasks.h"

namespace quillmoor::http {
namespace {

// The gate in front of the router's rows (http/routes.h).
Handler gated(Router router) {
  // Must precede the const copy: BlockingTask calls begin() on this record without a null check.
  if (!router.seams.tasks) router.seams.tasks = std::make_shared<BlockingTasks>();
  auto shared = std::make_shared<const Router>(std::move(router));
  // Copies of this handler, one per connection, share the one Router and its task record.
  return [shared](Request& request) { return gate(shared, request); };
}

}  // namespace

Handler router(Core core, std::uint16_t port, RouterSeams seams) {
  return gated(Router{std::move(core), port, false, std::move(seams)});
}

Handler player_router(Core core, std::uint16_t port, RouterSeams seams) {
  return gated(Router{std::move(core), port, true, std::move(seams)});
}

}  // namespace quillmoor::http
