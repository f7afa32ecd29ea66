#include "ss/udp_relay.h"

#include <algorithm>

#include <asio/error.hpp>
#include <asio/post.hpp>

#include "g/log.h"
#include "net/asio.h"

namespace lp::ss {
namespace {

using Clock = std::chrono::steady_clock;

// Datagrams per batched call. Each slot of the shared buffers is mapped but not touched until a
// datagram lands in it, so a relay that only sees small datagrams keeps a page per slot resident.
constexpr std::size_t kBatch = 32;

bool wouldBlock(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

// ---- natmap ----

std::shared_ptr<UdpAssociation> natmap::Get(const net::UdpEndpoint& client) const {
  const auto it = m_.find(client);
  return it == m_.end() ? nullptr : it->second;
}

void natmap::Set(std::shared_ptr<UdpAssociation> a) {
  byReply_.append(*a);
  byUse_.append(*a);
  if (a->answered) byQuiet_.append(*a);
  const net::UdpEndpoint key = a->client;
  m_[key] = std::move(a);
}

std::shared_ptr<UdpAssociation> natmap::Del(const net::UdpEndpoint& client) {
  const auto it = m_.find(client);
  if (it == m_.end()) return nullptr;
  auto a = std::move(it->second);
  m_.erase(it);
  byReply_.unlink(*a);
  byUse_.unlink(*a);
  if (a->answered) byQuiet_.unlink(*a);
  return a;
}

void natmap::touch(UdpAssociation& a, Clock::time_point now) {
  a.last = now;
  byReply_.renew(a);
  if (!a.answered) {
    a.answered = true;
    a.used = now;
    byUse_.renew(a);
    byQuiet_.append(a);
    return;
  }
  use(a, now);
}

void natmap::use(UdpAssociation& a, Clock::time_point now) {
  a.used = now;
  byUse_.renew(a);
  if (a.answered) byQuiet_.renew(a);
}

// ---- AssociationOrder ----

void AssociationOrder::append(UdpAssociation& a) {
  AssociationLink& l = a.*link_;
  l.older = newest_;
  l.newer = nullptr;
  (newest_ ? (newest_->*link_).newer : oldest_) = &a;
  newest_ = &a;
}

void AssociationOrder::unlink(UdpAssociation& a) {
  AssociationLink& l = a.*link_;
  (l.older ? (l.older->*link_).newer : oldest_) = l.newer;
  (l.newer ? (l.newer->*link_).older : newest_) = l.older;
  l.older = l.newer = nullptr;
}

// ---- UdpRelay ----

UdpRelay::Buffers::Buffers(std::size_t count)
    : mem_(std::make_unique_for_overwrite<std::byte[]>(count * kSlot)) {}

UdpRelay::UdpRelay(asio::ip::udp::socket listener, std::unique_ptr<UdpRole> role, UdpLimits limits)
    : listener_(std::move(listener)),
      role_(std::move(role)),
      peer_(role_->peer()),
      limits_(limits),
      sweep_(listener_.get_executor()),
      upBuf_(kBatch),
      upIn_(kBatch),
      upOut_(kBatch),
      upVia_(kBatch),
      downBuf_(kBatch),
      downIn_(kBatch),
      downOut_(kBatch),
      downFor_(kBatch) {
  std::error_code ignored;
  listener_.non_blocking(true, ignored);
}

UdpRelay::~UdpRelay() = default;

void UdpRelay::closeListener() noexcept {
  std::error_code ignored;
  listener_.close(ignored);
}

void UdpRelay::follow(std::shared_ptr<UdpRequests> requests) {
  requests_ = std::move(requests);
  requests_->onRemove([weak = weak_from_this()](UdpRequests::Id id) {
    if (const auto self = weak.lock()) self->endRequest(id);
  });
}

void UdpRelay::endRequest(UdpRequests::Id id) {
  for (;;) {
    const auto it = tied_.find(id);
    if (it == tied_.end()) break;
    end(table_.Get(it->second.oldest()->client));  // takes it out of the list, the list at last
  }
}

net::awaitable<void> UdpRelay::serve(std::shared_ptr<RunContext> ctx) {
  const auto self = shared_from_this();  // alive while it serves
  follow(ctx->udpRequests);
  for (;;) {
    if (ctx->done()) break;
    for (std::size_t i = 0; i < kBatch; ++i) upIn_[i] = {upBuf_.room(i), kDatagramRoom, {}};
    std::error_code ec;
    const std::size_t got = net::receiveDatagrams(listener_.native_handle(), upIn_, ec);
    if (got == 0) {
      if (!wouldBlock(ec)) {
        log::Debug("UDP local read error: {}", ec);
        if (!listener_.is_open()) break;
      }
      // Nothing is waiting: only now is it worth a trip through the reactor.
      const auto [wec] = co_await listener_.async_wait(asio::socket_base::wait_read, net::useTuple);
      if (wec) {
        log::Debug("UDP local read error: {}", wec);
        if (!listener_.is_open()) break;
      }
      continue;
    }
    co_await forward(got);
    // A full batch: more may be waiting; let the replies and the timers in first.
    if (got == kBatch) co_await asio::post(listener_.get_executor(), asio::use_awaitable);
  }
}

net::awaitable<void> UdpRelay::forward(std::size_t count) {
  const auto now = Clock::now();
  std::size_t m = 0;
  for (std::size_t i = 0; i < count; ++i) {
    RelayDatagram d{upIn_[i].data, upIn_[i].size, upIn_[i].addr, {}, {}};
    if (!role_->admit(d)) continue;
    // A client that sends many datagrams at once sends them in a row: look it up once.
    std::shared_ptr<UdpAssociation> a =
        m > 0 && upVia_[m - 1]->client == d.from && !upVia_[m - 1]->ended ? upVia_[m - 1]
                                                                          : table_.Get(d.from);
    bool fresh = false;
    if (!a) {
      a = open(d.from, now);
      if (!a) continue;
      fresh = true;
    }
    if (!role_->outbound(d, *a, fresh)) continue;
    table_.use(*a, now);
    // Port 0: the connected socket's peer.
    upOut_[m] = {const_cast<std::byte*>(d.out.data()), d.out.size(),
                 peer_ ? net::UdpEndpoint() : d.to};
    upVia_[m] = std::move(a);
    ++m;
  }
  // One batched send per association: a client's datagrams in a row go out together.
  for (std::size_t i = 0; i < m;) {
    const std::shared_ptr<UdpAssociation>& a = upVia_[i];
    std::size_t end = i + 1;
    while (end < m && upVia_[end] == a) ++end;
    // Ended meanwhile (the table was full and it was the least recently used): nothing goes.
    if (a->ended) {
      i = end;
      continue;
    }
    bool waited = false;
    while (i < end) {
      std::error_code ec;
      const std::size_t sent =
          net::sendDatagrams(a->sock.native_handle(), std::span(upOut_).subspan(i, end - i), ec);
      i += sent;
      if (i == end) break;
      // A full send buffer: wait until it drains. A socket that cannot send even then has
      // another reason; that datagram is given up.
      if (wouldBlock(ec) && !(waited && sent == 0)) {
        const auto [wec] =
            co_await a->sock.async_wait(asio::socket_base::wait_write, net::useTuple);
        waited = true;
        if (!wec) continue;
        ec = wec;
      }
      log::Error("UDP local write error: {}", ec);
      ++i;  // that datagram is lost; the association stays
      waited = false;
    }
  }
  for (std::size_t i = 0; i < m; ++i) upVia_[i].reset();
}

std::shared_ptr<UdpAssociation> UdpRelay::open(const net::UdpEndpoint& client,
                                               Clock::time_point now) {
  // A full table makes room first, so that the socket never takes a descriptor beyond the cap.
  if (limits_.cap != 0 && table_.size() >= limits_.cap) end(table_.Get(table_.leastUsed()->client));
  asio::ip::udp::socket s(listener_.get_executor());
  const net::UdpEndpoint local = role_->local();
  std::error_code ec;
  s.open(local.protocol(), ec);
  if (!ec) s.non_blocking(true, ec);
  // Bound now rather than by the first send, so that a system out of ports says so here.
  if (!ec) s.bind(local, ec);
  // Only the peer can end the association with a datagram that the role refuses.
  if (!ec && peer_) s.connect(*peer_, ec);
  if (ec) {
    log::Error("UDP local listen error: {}", ec);
    return nullptr;
  }
  auto a = std::make_shared<UdpAssociation>(std::move(s), client);
  a->last = a->used = now;
  if (requests_) a->request = requests_->match(client);
  if (a->request) tied_.try_emplace(a->request, &UdpAssociation::tied).first->second.append(*a);
  table_.Set(a);
  watch(a);
  armSweep();
  return a;
}

void UdpRelay::watch(const std::shared_ptr<UdpAssociation>& a) {
  a->sock.async_wait(asio::socket_base::wait_read,
                     [self = shared_from_this(), a](std::error_code ec) {
                       if (a->ended) return;
                       if (ec) {
                         self->end(a);
                         return;
                       }
                       self->readable(a);
                     });
}

void UdpRelay::readable(std::shared_ptr<UdpAssociation> a) {
  ready_.push_back(std::move(a));
  if (pumpPosted_) return;
  // Run once every association that became readable in this round has queued itself, so that
  // their replies go out together.
  pumpPosted_ = true;
  asio::post(listener_.get_executor(), [self = shared_from_this()] {
    self->pumpPosted_ = false;
    self->pump();
  });
}

void UdpRelay::pump() {
  if (sendWaiting_) return;
  for (;;) {
    // Fill the shared slots with what the ready associations hold.
    while (downUsed_ < kBatch && !ready_.empty()) {
      std::shared_ptr<UdpAssociation> a = ready_.front();
      if (a->ended) {
        ready_.pop_front();
        continue;
      }
      const std::size_t room = kBatch - downUsed_;
      for (std::size_t i = downUsed_; i < kBatch; ++i)
        downIn_[i] = {downBuf_.room(i), kDatagramRoom, {}};
      std::error_code ec;
      const std::size_t got = net::receiveDatagrams(
          a->sock.native_handle(), std::span(downIn_).subspan(downUsed_, room), ec);
      if (got < room) ready_.pop_front();  // drained: wait for the next datagram
      if (got == 0) {
        if (wouldBlock(ec)) {
          watch(a);
        } else {
          end(a);
        }
        continue;
      }
      bool refused = false;
      for (std::size_t i = downUsed_; i < downUsed_ + got; ++i) {
        RelayDatagram d{downIn_[i].data, downIn_[i].size, downIn_[i].addr, {}, {}};
        if (!role_->inbound(d, *a)) {
          refused = true;
          break;
        }
        downOut_[downCount_] = {const_cast<std::byte*>(d.out.data()), d.out.size(), a->client};
        downFor_[downCount_] = a;
        ++downCount_;
      }
      downUsed_ += got;
      if (refused) {
        if (got == room) ready_.pop_front();
        end(a);
        continue;
      }
      table_.touch(*a, Clock::now());
      armSweep();  // its first reply may bring its quiet limit before the next deadline
      if (got < room) {
        watch(a);
      } else {
        // More may be waiting: the others go first.
        ready_.pop_front();
        ready_.push_back(std::move(a));
      }
    }

    // Send them, the replies of several associations in one batch.
    while (downSent_ < downCount_) {
      std::error_code ec;
      const std::size_t sent =
          net::sendDatagrams(listener_.native_handle(),
                             std::span(downOut_).subspan(downSent_, downCount_ - downSent_), ec);
      downSent_ += sent;
      if (downSent_ == downCount_) break;
      // A full send buffer: go on once it drains. A socket that cannot send even then has
      // another reason, taken as a failure below.
      if (wouldBlock(ec) && !(sendWaited_ && sent == 0)) {
        sendWaiting_ = true;
        listener_.async_wait(asio::socket_base::wait_write,
                             [self = shared_from_this()](std::error_code) {
                               self->sendWaiting_ = false;
                               self->sendWaited_ = true;
                               self->pump();
                             });
        return;
      }
      sendWaited_ = false;
      // The client cannot be reached: its association ends.
      end(downFor_[downSent_]);
      ++downSent_;
    }
    for (std::size_t i = 0; i < downCount_; ++i) downFor_[i].reset();
    downUsed_ = downCount_ = downSent_ = 0;
    sendWaited_ = false;
    if (ready_.empty()) return;
  }
}

void UdpRelay::end(std::shared_ptr<UdpAssociation> a) {
  if (a->ended) return;
  a->ended = true;
  table_.Del(a->client);
  if (a->request) {
    const auto it = tied_.find(a->request);
    it->second.unlink(*a);
    if (!it->second.oldest()) tied_.erase(it);
  }
  std::error_code ignored;
  a->sock.close(ignored);
}

void UdpRelay::armSweep() {
  // The first association to reach a limit, if nothing moves meanwhile.
  auto at = Clock::time_point::max();
  if (const UdpAssociation* a = table_.oldest()) at = a->last + limits_.timeout;
  const UdpAssociation* q = table_.quietest();
  if (q && limits_.quiet > Clock::duration::zero()) at = std::min(at, q->used + limits_.quiet);
  if (at == Clock::time_point::max() || (sweepArmed_ && sweepAt_ <= at)) return;
  sweepArmed_ = true;
  sweepAt_ = at;
  // Setting the time cancels a wait for a later one.
  sweep_.expires_at(at);
  sweep_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    self->sweepArmed_ = false;
    self->expire();
  });
}

void UdpRelay::expire() {
  const auto now = Clock::now();
  while (UdpAssociation* a = table_.oldest()) {
    if (a->last + limits_.timeout > now) break;
    end(table_.Get(a->client));
  }
  if (limits_.quiet > Clock::duration::zero()) {
    while (UdpAssociation* a = table_.quietest()) {
      if (a->used + limits_.quiet > now) break;
      end(table_.Get(a->client));
    }
  }
  armSweep();
}

}  // namespace lp::ss
