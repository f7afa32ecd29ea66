// The datagram engine under the UDP relay: one listening socket, an association (a socket of its
// own towards the far side) per client address, and two sets of buffers shared by all of them.
//
// A client's datagrams are received in batches on the listening socket, turned by the role into
// what leaves on the client's association, and sent in batches per association. An association
// holds no buffer while it waits: it waits for its socket to become readable, and only then are
// its datagrams read, into the shared set of the other direction, turned by the role into replies
// and sent back through the listening socket, the replies of several associations in one batch.
// An association ends when no datagram has come back on it for the idle limit, when it has had a
// reply and then nothing has moved either way for the quiet limit, when the table is full and it
// is the least recently used (a new client takes its place), when its socket fails, when the role
// refuses what came back, when a reply cannot be sent to its client, or when the UDP ASSOCIATE
// request it was made under goes (its TCP connection closed).
//
// Everything runs on one io thread; nothing here takes a lock. The role's hooks run between
// system calls on that thread and must not wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "net/packet_conn.h"
#include "net/platform.h"
#include "ss/run_context.h"
#include "ss/udp_requests.h"

namespace lp::ss {

// Room in front of and behind every datagram in the shared buffers, for the headers, salts and
// tags a role adds where the datagram lies (at most a 19-byte address and a 32-byte salt before,
// a 16-byte tag after).
inline constexpr std::size_t kDatagramFront = 64;
inline constexpr std::size_t kDatagramBack = 64;
// The largest datagram received whole.
inline constexpr std::size_t kDatagramRoom = 65536;

// One datagram in a shared buffer: what arrived, and what the role makes of it.
struct RelayDatagram {
  std::byte* at = nullptr;  // the bytes that arrived, with the rooms above around them
  std::size_t n = 0;
  net::UdpEndpoint from;
  std::span<const std::byte> out;  // set by the role: what to send on
  net::UdpEndpoint to;             // set by the role for a client's datagram: where it goes
};

// What a role keeps per association, if anything.
struct AssociationState {
  virtual ~AssociationState() = default;
};

struct UdpAssociation;

// An association's place in one of the relay's oldest-first lists.
struct AssociationLink {
  UdpAssociation* older = nullptr;
  UdpAssociation* newer = nullptr;
};

struct UdpAssociation {
  UdpAssociation(asio::ip::udp::socket s, net::UdpEndpoint c) : sock(std::move(s)), client(c) {}

  asio::ip::udp::socket sock;  // towards the far side
  net::UdpEndpoint client;
  std::chrono::steady_clock::time_point last;  // when it was made or a datagram last came back
  std::chrono::steady_clock::time_point used;  // when a datagram last went either way
  bool answered = false;                       // a datagram has come back
  AssociationLink byReply;                     // in the table, by `last`
  AssociationLink byUse;                       // in the table, by `used`
  AssociationLink byQuiet;                     // in the table once answered, by `used`
  UdpRequests::Id request = 0;  // the UDP ASSOCIATE request it was made under, if any
  AssociationLink tied;         // among the request's associations
  bool ended = false;
  std::unique_ptr<AssociationState> state;
};

// A list of associations, oldest first, through one of their links: it takes no memory of its
// own, and an association is added, moved to the end or taken out in constant time.
class AssociationOrder {
 public:
  explicit AssociationOrder(AssociationLink UdpAssociation::*link) : link_(link) {}
  void append(UdpAssociation& a);
  void unlink(UdpAssociation& a);
  // Moves a, which is in the list, to its end.
  void renew(UdpAssociation& a) {
    if (newest_ == &a) return;
    unlink(a);
    append(a);
  }
  UdpAssociation* oldest() const { return oldest_; }

 private:
  AssociationLink UdpAssociation::*link_;
  UdpAssociation* oldest_ = nullptr;
  UdpAssociation* newest_ = nullptr;
};

// What a relay does with the datagrams it carries. The hooks turn a datagram where it lies.
class UdpRole {
 public:
  virtual ~UdpRole() = default;
  // Where the socket of a new association is bound (port 0: an ephemeral one).
  virtual net::UdpEndpoint local() const = 0;
  // The one address every association talks to, where there is one: each association's socket
  // is then connected to it, so the system drops what anyone else sends there, and what leaves
  // goes there whatever d.to says.
  virtual std::optional<net::UdpEndpoint> peer() const { return std::nullopt; }
  // A datagram from a client, before its association is looked up or made: false drops it.
  virtual bool admit(RelayDatagram& d) = 0;
  // Sets d.out and d.to to what leaves on the association's socket; fresh when the association
  // was made for this datagram. false drops the datagram.
  virtual bool outbound(RelayDatagram& d, UdpAssociation& a, bool fresh) = 0;
  // Sets d.out to the reply for the association's client; false ends the association.
  virtual bool inbound(RelayDatagram& d, UdpAssociation& a) = 0;
};

// The association table: client address to association, and the associations in three orders,
// oldest first: of the last datagram that came back (the idle limit), of the last datagram either
// way (the least recently used, for the cap), and the same for those answered (the quiet limit).
class natmap {
 public:
  std::shared_ptr<UdpAssociation> Get(const net::UdpEndpoint& client) const;
  // Adds a new association (its times set) as the newest.
  void Set(std::shared_ptr<UdpAssociation> a);
  // Removes the client's association, if any, and returns it.
  std::shared_ptr<UdpAssociation> Del(const net::UdpEndpoint& client);
  // A datagram came back on a.
  void touch(UdpAssociation& a, std::chrono::steady_clock::time_point now);
  // A client's datagram left on a.
  void use(UdpAssociation& a, std::chrono::steady_clock::time_point now);
  UdpAssociation* oldest() const { return byReply_.oldest(); }
  UdpAssociation* leastUsed() const { return byUse_.oldest(); }
  UdpAssociation* quietest() const { return byQuiet_.oldest(); }
  std::size_t size() const { return m_.size(); }

 private:
  std::unordered_map<net::UdpEndpoint, std::shared_ptr<UdpAssociation>> m_;
  AssociationOrder byReply_{&UdpAssociation::byReply};
  AssociationOrder byUse_{&UdpAssociation::byUse};
  AssociationOrder byQuiet_{&UdpAssociation::byQuiet};
};

// When associations end (besides their own failures).
struct UdpLimits {
  // Nothing has come back for this long.
  std::chrono::steady_clock::duration timeout{};
  // Something has come back, and then nothing has moved either way for this long (0: no limit).
  std::chrono::steady_clock::duration quiet{};
  // The most associations at once: a new client's ends the least recently used (0: no cap).
  std::size_t cap = 0;
};

class UdpRelay : public std::enable_shared_from_this<UdpRelay> {
 public:
  // The listening socket must be open and bound; it is made non-blocking here.
  UdpRelay(asio::ip::udp::socket listener, std::unique_ptr<UdpRole> role, UdpLimits limits);
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // Receives on the listening socket and sends on through the associations until ctx is done
  // (checked before every receive). Read errors are logged at debug. Associations outlive it:
  // each ends by its own rule. Each new association is tied to the run's UDP ASSOCIATE request
  // that covers its client (ctx->udpRequests), if any, and ends when that request goes.
  net::awaitable<void> serve(std::shared_ptr<RunContext> ctx);
  // Closes the listening socket: a pending receive ends, and replies can no longer be sent.
  void closeListener() noexcept;

  std::size_t associations() const { return table_.size(); }

 private:
  // A set of shared buffers, one datagram each, with the rooms around it.
  class Buffers {
   public:
    explicit Buffers(std::size_t count);
    std::byte* room(std::size_t i) const { return mem_.get() + i * kSlot + kDatagramFront; }

   private:
    static constexpr std::size_t kSlot = kDatagramFront + kDatagramRoom + kDatagramBack;
    std::unique_ptr<std::byte[]> mem_;
  };

  net::awaitable<void> forward(std::size_t count);
  std::shared_ptr<UdpAssociation> open(const net::UdpEndpoint& client,
                                       std::chrono::steady_clock::time_point now);
  void watch(const std::shared_ptr<UdpAssociation>& a);
  void readable(std::shared_ptr<UdpAssociation> a);
  void pump();
  void follow(std::shared_ptr<UdpRequests> requests);
  void end(std::shared_ptr<UdpAssociation> a);
  void endRequest(UdpRequests::Id id);
  void armSweep();
  void expire();

  asio::ip::udp::socket listener_;
  std::unique_ptr<UdpRole> role_;
  std::optional<net::UdpEndpoint> peer_;  // the role's, asked once
  UdpLimits limits_;
  natmap table_;
  std::shared_ptr<UdpRequests> requests_;
  std::unordered_map<UdpRequests::Id, AssociationOrder> tied_;  // the associations of each request
  asio::steady_timer sweep_;
  bool sweepArmed_ = false;
  std::chrono::steady_clock::time_point sweepAt_;

  // Client to far side: one batch received on the listening socket at a time.
  Buffers upBuf_;
  std::vector<net::Datagram> upIn_;
  std::vector<net::Datagram> upOut_;
  std::vector<std::shared_ptr<UdpAssociation>> upVia_;

  // Far side to client: the associations with datagrams waiting, and the replies being sent.
  Buffers downBuf_;
  std::deque<std::shared_ptr<UdpAssociation>> ready_;
  std::vector<net::Datagram> downIn_;
  std::vector<net::Datagram> downOut_;
  std::vector<std::shared_ptr<UdpAssociation>> downFor_;
  std::size_t downUsed_ = 0;   // slots filled
  std::size_t downCount_ = 0;  // replies to send
  std::size_t downSent_ = 0;
  bool pumpPosted_ = false;
  bool sendWaiting_ = false;  // for the listening socket to take more
  bool sendWaited_ = false;   // and it said it would
};

}  // namespace lp::ss
