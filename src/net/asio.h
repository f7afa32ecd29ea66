// The Asio pieces the data path uses, under one roof (Debian 12 ships standalone Asio 1.22, where
// as_tuple, deferred and parallel_group still live in asio::experimental).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace lp::net {

// Completion token for leaf operations: results as a tuple, errors as values.
inline constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace lp::net
