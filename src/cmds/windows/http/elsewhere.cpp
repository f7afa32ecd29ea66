#include "cmds/windows/http/elsewhere.h"

#include <asio/thread_pool.hpp>

namespace lp::http {

asio::any_io_executor BlockingPool() {
  // Two: a lookup and a logout notice never wait for each other. Never destroyed, as the threads
  // may still be in a call when the process ends.
  static auto* pool = new asio::thread_pool(2);
  return pool->get_executor();
}

}  // namespace lp::http
