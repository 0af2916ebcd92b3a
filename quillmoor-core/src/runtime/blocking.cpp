/*
 * Hands out one shared thread pool, created on first use, with at least four threads: two cores
 * give 4, sixteen give 16.
 */
#include "quillmoor/runtime/blocking.h"

#include <algorithm>
#include <thread>

#include <boost/asio/thread_pool.hpp>

namespace quillmoor::runtime {

boost::asio::any_io_executor blocking_pool() {
  static boost::asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool.get_executor();
}

}  // namespace quillmoor::runtime
