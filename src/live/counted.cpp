/*
 * Forwards stream calls to the wrapped connection and adds the byte count of each read or write to
 * a flow inside the object's own entry. The registry holds a pointer to that entry from
 * construction to destruction, so it can read running counts and cut a connection without the data
 * path reporting anything. The two functions at the end bind new objects to the process's
 * registry.
 */
#include "live/counted.h"

namespace lp::live {

CountedStream::CountedStream(std::unique_ptr<net::StreamConn> next, Registry& registry,
                             std::uint64_t run, net::StreamConn& client, std::string target)
    : next_(std::move(next)), registry_(registry) {
  entry_.run = run;
  entry_.client = client.remoteAddr();
  entry_.target = std::move(target);
  entry_.startedMs = nowMs();
  // Captures this and a reference to the client, so it may run only while both exist; the
  // destructor unlists the entry before next_ goes away.
  entry_.cut = [this, &client] {
    client.cut();
    next_->cut();
  };
  // Comes last because the entry can be listed and cut from here on; add also writes the id into
  // it.
  registry_.add(entry_);
}

CountedStream::~CountedStream() { registry_.remove(entry_); }

net::awaitable<net::IoResult> CountedStream::readSome(std::span<std::byte> out) {
  const auto r = co_await next_->readSome(out);
  // Added without looking at the rest of the result, so bytes reported along with an error still
  // count.
  entry_.flow.addDown(r.n);
  co_return r;
}

net::awaitable<net::IoResult> CountedStream::writeAll(std::span<const std::byte> in) {
  const auto r = co_await next_->writeAll(in);
  entry_.flow.addUp(r.n);
  co_return r;
}

net::awaitable<net::IoResult> CountedStream::readSomeInto(
    std::span<const std::span<std::byte>> pieces) {
  const auto r = co_await next_->readSomeInto(pieces);
  entry_.flow.addDown(r.n);
  co_return r;
}

net::awaitable<net::IoResult> CountedStream::writeAllOf(
    std::span<const std::span<const std::byte>> pieces) {
  const auto r = co_await next_->writeAllOf(pieces);
  entry_.flow.addUp(r.n);
  co_return r;
}

CountedAssociation::CountedAssociation(Registry& registry, std::uint64_t run)
    : registry_(registry) {
  entry_.run = run;
  registry_.add(entry_);
}

CountedAssociation::~CountedAssociation() { registry_.remove(entry_); }

std::unique_ptr<CountedStream> countTcp(std::unique_ptr<net::StreamConn> server, std::uint64_t run,
                                        net::StreamConn& client, std::string target) {
  return std::make_unique<CountedStream>(std::move(server), registry(), run, client,
                                         std::move(target));
}

std::unique_ptr<CountedAssociation> countUdp(std::uint64_t run) {
  return std::make_unique<CountedAssociation>(registry(), run);
}

}  // namespace lp::live
