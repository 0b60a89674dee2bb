#include "services/runloop/Workers.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace tolvex {

void runAsync(Task task) {
  // A few threads: a start may wait on the sound server while a stop merges.
  static asio::thread_pool pool(4);
  asio::post(pool, std::move(task));
}

}  // namespace tolvex
