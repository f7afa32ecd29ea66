// Counting for the server side of a connection or association, listed in the process's registry
// for as long as it lives. A connection's counts come from a decorator between the cipher wrapper
// and the socket: each read or write call adds its byte count (one addition per call, never per
// byte), so it counts what the socket carries. An association's come from the UDP relay, which
// adds each datagram's wire length where it seals or opens it.
// Thread: made, used and destroyed on the io thread, like the connection they describe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "live/registry.h"
#include "net/stream_conn.h"

namespace lp::live {

class CountedStream final : public net::StreamConn {
 public:
  // client is the connection on the other side of the relay; it must outlive this one (the
  // relay's client is declared first, so it does). A close from the registry cuts both.
  CountedStream(std::unique_ptr<net::StreamConn> next, Registry& registry, std::uint64_t run,
                net::StreamConn& client, std::string target);
  ~CountedStream() override;

  net::awaitable<net::IoResult> readSome(std::span<std::byte> out) override;
  net::awaitable<net::IoResult> writeAll(std::span<const std::byte> in) override;
  net::awaitable<net::IoResult> readSomeInto(std::span<const std::span<std::byte>> pieces) override;
  net::awaitable<net::IoResult> writeAllOf(
      std::span<const std::span<const std::byte>> pieces) override;
  net::awaitable<std::error_code> shutdownSend() override { return next_->shutdownSend(); }
  void cut() noexcept override { next_->cut(); }
  void close() noexcept override { next_->close(); }
  void abort() noexcept override { next_->abort(); }
  std::string localAddr() const override { return next_->localAddr(); }
  std::string remoteAddr() const override { return next_->remoteAddr(); }
  // readFrom and writeTo stay the base's copy loops: they go through the counted calls above.

  const TcpEntry& entry() const { return entry_; }

 private:
  std::unique_ptr<net::StreamConn> next_;
  Registry& registry_;
  TcpEntry entry_;
};

// One UDP association as listed: the relay adds the wire length of each datagram it sends on the
// association's socket or receives from it.
class CountedAssociation {
 public:
  CountedAssociation(Registry& registry, std::uint64_t run);
  ~CountedAssociation();
  CountedAssociation(const CountedAssociation&) = delete;
  CountedAssociation& operator=(const CountedAssociation&) = delete;

  void sent(std::size_t n) noexcept { entry_.flow.addUp(n); }
  void received(std::size_t n) noexcept { entry_.flow.addDown(n); }

  const UdpEntry& entry() const { return entry_; }

 private:
  Registry& registry_;
  UdpEntry entry_;
};

// The hooks the relays call, with the process's registry. countTcp wraps the server-side socket
// before the cipher wraps it; target is the target's text form (host:port, without the tag).
// countUdp lists a new association of the run.
std::unique_ptr<CountedStream> countTcp(std::unique_ptr<net::StreamConn> server, std::uint64_t run,
                                        net::StreamConn& client, std::string target);
std::unique_ptr<CountedAssociation> countUdp(std::uint64_t run);

}  // namespace lp::live
