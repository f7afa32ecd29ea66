// One contract, every stream connection: the plain TCP connection over loopback, the in-memory
// pipe, and cipher wrappers over either (DUMMY is the connection itself).
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/cipher.h"
#include "live/counted.h"
#include "net/asio.h"
#include "net/socket_conn.h"
#include "support/memory_conn.h"
#include "support/memory_pipe.h"
#include "support/names.h"
#include "support/streams.h"
#include "support/wine.h"

namespace lp::net {
namespace {

struct Pair {
  std::unique_ptr<StreamConn> a;
  std::unique_ptr<StreamConn> b;
};

Pair tcpPair(asio::io_context& io) {
  using asio::ip::tcp;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return {std::make_unique<TcpConn>(std::move(client)),
          std::make_unique<TcpConn>(std::move(server))};
}

Pair pipePair(asio::io_context& io) {
  auto [a, b] = test::makePipe(io.get_executor(), {.maxRead = 1500});
  return {std::move(a), std::move(b)};
}

// The live view's counting decorator on one end: it must keep every part of the contract.
Pair countedTcpPair(asio::io_context& io) {
  static live::Registry registry;
  static test::ScriptedConn client;
  Pair p = tcpPair(io);
  p.a = std::make_unique<live::CountedStream>(std::move(p.a), registry, 1, client, "a.test:80");
  return p;
}

struct Kind {
  const char* name;
  Pair (*base)(asio::io_context&);
  const char* method;  // wraps both ends with this cipher; null for the bare connection
};
void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class StreamContractTest : public ::testing::TestWithParam<Kind> {
 protected:
  Pair make() {
    Pair p = GetParam().base(io_);
    if (GetParam().method != nullptr) {
      core::PickResult c = core::PickCipher(GetParam().method, {}, "contract");
      EXPECT_FALSE(c.ec);
      p.a = c.cipher->StreamConn(std::move(p.a));
      p.b = c.cipher->StreamConn(std::move(p.b));
    }
    return p;
  }
  void run(std::function<awaitable<void>()> body) {
    bool done = false;
    asio::co_spawn(
        io_,
        [&]() -> awaitable<void> {
          co_await body();
          done = true;
        },
        asio::detached);
    io_.run();
    EXPECT_TRUE(done);
  }

  asio::io_context io_;
};

using test::pattern;

// Written bytes arrive in order; closing the writing end is end of stream after them.
TEST_P(StreamContractTest, BytesArriveInOrderThenEndOfStream) {
  Pair p = make();
  const auto big = pattern(70000);
  run([&]() -> awaitable<void> {
    IoResult w = co_await p.a->writeAll(test::bytes("hello"));
    EXPECT_FALSE(w.ec);
    EXPECT_EQ(w.n, 5u);
    w = co_await p.a->writeAll(big);
    EXPECT_FALSE(w.ec);
    EXPECT_EQ(w.n, big.size());
    p.a->close();

    std::vector<std::byte> got, buf(4096);
    for (;;) {
      IoResult r = co_await p.b->readSome(buf);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
      if (r.ec) {
        EXPECT_EQ(r.ec, Errc::eof);
        break;
      }
      EXPECT_GT(r.n, 0u);
    }
    EXPECT_EQ(test::text(std::span(got).first(5)), "hello");
    EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin() + 5, got.end()));
  });
}

// The scatter and gather forms: the pieces of a write leave in order (empty ones and more than one
// system call's worth of them included), and a read fills its pieces in order.
TEST_P(StreamContractTest, GatheredWritesAndScatteredReadsKeepTheOrder) {
  Pair p = make();
  const auto data = pattern(50000);
  run([&]() -> awaitable<void> {
    const std::span<const std::byte> d(data);
    std::vector<std::span<const std::byte>> pieces;
    for (std::size_t at = 0, k = 0; at < d.size(); ++k) {
      const std::size_t n = k % 3 == 0 ? 0 : std::min(d.size() - at, k * 97);
      pieces.push_back(d.subspan(at, n));
      at += n;
    }
    IoResult w = co_await p.a->writeAllOf(pieces);
    EXPECT_FALSE(w.ec);
    EXPECT_EQ(w.n, data.size());
    p.a->close();

    std::vector<std::byte> got, head(100), tail(7000);
    const std::span<std::byte> into[] = {head, {}, tail};
    for (;;) {
      IoResult r = co_await p.b->readSomeInto(into);
      const std::size_t h = std::min(r.n, head.size());
      got.insert(got.end(), head.begin(), head.begin() + static_cast<std::ptrdiff_t>(h));
      got.insert(got.end(), tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(r.n - h));
      if (r.ec) {
        EXPECT_EQ(r.ec, Errc::eof);
        break;
      }
      EXPECT_GT(r.n, 0u);
    }
    EXPECT_TRUE(got == data);
  });
}

// The bulk operations: readFrom sends a source until it ends, writeTo delivers until the peer's
// stream ends; both count plaintext bytes and end with success.
TEST_P(StreamContractTest, BulkCopiesEndWithSuccess) {
  Pair p = make();
  const auto data = pattern(200000);
  run([&]() -> awaitable<void> {
    test::ScriptedConn src(data, 9000), sink;
    CopyResult up = co_await p.a->readFrom(src);
    EXPECT_FALSE(up.ec);
    EXPECT_EQ(up.n, 200000);
    p.a->close();
    CopyResult down = co_await p.b->writeTo(sink);
    EXPECT_FALSE(down.ec) << down.ec.message();
    EXPECT_EQ(down.n, 200000);
    EXPECT_TRUE(sink.written() == data);
  });
}

// A sink that calls back on every write.
class CallbackSink final : public StreamConn {
 public:
  explicit CallbackSink(std::function<void()> onWrite) : onWrite_(std::move(onWrite)) {}
  awaitable<IoResult> readSome(std::span<std::byte>) override { co_return IoResult{Errc::eof, 0}; }
  awaitable<IoResult> writeAll(std::span<const std::byte> in) override {
    n_ += in.size();
    onWrite_();
    co_return IoResult{{}, in.size()};
  }
  void cut() noexcept override {}
  void close() noexcept override {}
  std::string localAddr() const override { return {}; }
  std::string remoteAddr() const override { return {}; }

 private:
  std::function<void()> onWrite_;
  std::size_t n_ = 0;
};

// A cut ends a pending read and a pending bulk copy at once with the timeout, and every later
// operation too.
TEST_P(StreamContractTest, CutEndsPendingAndLaterOperations) {
  Pair p = make();  // nothing is ever written to p.a, so a read of p.b can only wait
  Pair q = make();
  IoResult read;
  CopyResult copy;
  bool readDone = false;
  asio::co_spawn(
      io_,
      [&]() -> awaitable<void> {
        std::byte buf[64];
        read = co_await p.b->readSome(buf);
        readDone = true;
      },
      asio::detached);
  // Once the copy has delivered the first bytes, both waiting operations are cut.
  CallbackSink sink([&] {
    EXPECT_FALSE(readDone);
    p.b->cut();
    q.b->cut();
  });
  asio::co_spawn(
      io_, [&]() -> awaitable<void> { copy = co_await q.b->writeTo(sink); }, asio::detached);
  asio::co_spawn(
      io_, [&]() -> awaitable<void> { co_await q.a->writeAll(test::bytes("some bytes first")); },
      asio::detached);
  io_.run();
  EXPECT_EQ(read.ec, Errc::timeout);
  EXPECT_EQ(copy.ec, Errc::timeout);
  EXPECT_EQ(copy.n, 16);

  io_.restart();
  run([&]() -> awaitable<void> {
    std::byte buf[8];
    EXPECT_EQ((co_await p.b->readSome(buf)).ec, Errc::timeout);
    EXPECT_EQ((co_await p.b->writeAll(test::bytes("x"))).ec, Errc::timeout);
  });
}

// shutdownSend ends one direction only: the peer reads what was written, then the end of the
// stream, and can still answer in full; later writes of the side that ended fail. A side that
// never wrote ends with a clean, empty stream, not a broken one (a wrapper sends its salt or IV).
TEST_P(StreamContractTest, ShutdownSendEndsOneDirectionOnly) {
  Pair p = make();
  Pair q = make();
  const auto answer = pattern(70000);
  run([&]() -> awaitable<void> {
    const IoResult w = co_await p.a->writeAll(test::bytes("request"));
    EXPECT_FALSE(w.ec);
    const std::error_code ended = co_await p.a->shutdownSend();
    EXPECT_FALSE(ended) << ended.message();
    const IoResult late = co_await p.a->writeAll(test::bytes("late"));
    EXPECT_TRUE(late.ec) << "a write after the end of the sending side";

    test::ScriptedConn request;
    const CopyResult got = co_await p.b->writeTo(request);
    EXPECT_FALSE(got.ec) << got.ec.message();
    EXPECT_EQ(test::text(request.written()), "request");

    const IoResult a = co_await p.b->writeAll(answer);
    EXPECT_FALSE(a.ec);
    p.b->close();
    test::ScriptedConn back;
    const CopyResult down = co_await p.a->writeTo(back);
    EXPECT_FALSE(down.ec) << down.ec.message();
    EXPECT_TRUE(back.written() == answer);

    const std::error_code emptyEnd = co_await q.a->shutdownSend();
    EXPECT_FALSE(emptyEnd) << emptyEnd.message();
    test::ScriptedConn nothing;
    const CopyResult empty = co_await q.b->writeTo(nothing);
    EXPECT_FALSE(empty.ec) << "an empty stream must end cleanly: " << empty.ec.message();
    EXPECT_EQ(empty.n, 0);
  });
}

// abort() ends the connection so that the peer sees an error, never the clean end of stream
// that a complete answer would end with.
TEST_P(StreamContractTest, AbortIsAnErrorForThePeerNotAnEnd) {
  // Windows reports the reset (WSAECONNRESET); Wine 8 reads it as the end of the stream.
  if (test::underWine() && (GetParam().base == &tcpPair || GetParam().base == &countedTcpPair))
    GTEST_SKIP() << "Wine loses a reset";
  Pair p = make();
  run([&]() -> awaitable<void> {
    const IoResult w = co_await p.a->writeAll(test::bytes("partial"));
    EXPECT_FALSE(w.ec);
    std::vector<std::byte> buf(64);
    const IoResult first = co_await p.b->readSome(buf);
    EXPECT_FALSE(first.ec);
    p.a->abort();
    IoResult r;
    do {
      r = co_await p.b->readSome(buf);
    } while (!r.ec);
    EXPECT_NE(r.ec, Errc::eof) << "a reset read as the end of the stream";
  });
}

INSTANTIATE_TEST_SUITE_P(
    Conns, StreamContractTest,
    ::testing::Values(Kind{"tcp", &tcpPair, nullptr}, Kind{"pipe", &pipePair, nullptr},
                      Kind{"dummy_over_pipe", &pipePair, "dummy"},
                      Kind{"aes_256_gcm_over_tcp", &tcpPair, "aes-256-gcm"},
                      Kind{"chacha20_poly1305_over_pipe", &pipePair, "chacha20-ietf-poly1305"},
                      Kind{"aes_128_ctr_over_pipe", &pipePair, "aes-128-ctr"},
                      Kind{"xchacha20_over_tcp", &tcpPair, "xchacha20"},
                      Kind{"counted_tcp", &countedTcpPair, nullptr},
                      Kind{"aes_128_gcm_over_counted_tcp", &countedTcpPair, "aes-128-gcm"}),
    test::ByName());

// TCP writes go out at once as far as the socket takes them, and only the rest waits: across a
// split inside a piece of a gathered write the bytes still arrive whole and in order, and the
// first wait is announced once (a small write before it announces nothing).
TEST(TcpConnWrites, TheRestOfAWriteWaitsAndKeepsItsPlace) {
  asio::io_context io;
  Pair p = tcpPair(io);
  int waits = 0;
  static_cast<TcpConn&>(*p.a).onFirstWriteWait([&] { ++waits; });
  // More than the kernel buffers both ends hold, in pieces of odd sizes.
  const auto data = pattern(std::size_t{40} << 20);
  std::vector<std::span<const std::byte>> pieces;
  for (std::size_t at = 0, k = 1; at < data.size(); ++k) {
    const std::size_t n = std::min(data.size() - at, k * 104729 % 2000003 + 1);
    pieces.emplace_back(data.data() + at, n);
    at += n;
  }
  bool wrote = false, read = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        IoResult w = co_await p.a->writeAll(std::span(data).first(100));
        EXPECT_FALSE(w.ec);
        EXPECT_EQ(waits, 0);
        w = co_await p.a->writeAllOf(std::span(pieces).subspan(1));
        EXPECT_FALSE(w.ec);
        EXPECT_EQ(w.n, data.size() - pieces.front().size());
        EXPECT_EQ(waits, 1);
        p.a->close();
        wrote = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        std::vector<std::byte> got, buf(65536);
        for (;;) {
          IoResult r = co_await p.b->readSome(buf);
          got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
          if (r.ec) break;
        }
        EXPECT_EQ(got.size(), 100 + data.size() - pieces.front().size());
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + 100, got.begin()));
        EXPECT_TRUE(std::equal(data.begin() + static_cast<std::ptrdiff_t>(pieces.front().size()),
                               data.end(), got.begin() + 100));
        read = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(read);
}

// The client-reset watch reports the peer's reset once. Urgent data on the way is no error and
// the watch goes on; a watch that has ended reports nothing, though the connection lives on.
TEST(SocketErrorWatch, ReportsTheResetOnlyWhileArmed) {
#ifdef _WIN32
  GTEST_SKIP() << "the reactor cannot wait for a socket's error alone";
#else
  struct Case {
    const char* name;
    bool urgentFirst;
    bool endFirst;
    std::size_t reports;
  };
  for (const Case& k : {Case{"reset", false, false, 1}, Case{"urgent, then reset", true, false, 1},
                        Case{"ended, then reset", false, true, 0}}) {
    asio::io_context io;
    Pair p = tcpPair(io);
    std::vector<std::error_code> seen;
    auto watch = std::make_shared<ErrorWatch>([&](std::error_code ec) { seen.push_back(ec); });
    watchForSocketError(static_cast<TcpConn&>(*p.a), watch);
    if (k.urgentFirst) {
      ASSERT_EQ(::send(static_cast<TcpConn&>(*p.b).socket().native_handle(), "!", 1, MSG_OOB), 1);
      // The watch sees the urgent byte on its own, and then waits again rather than spin.
      for (int i = 0; i < 1000 && io.poll_one() != 0; ++i) {
      }
      EXPECT_EQ(io.poll_one(), 0u) << "the watch spins on the urgent byte";
      EXPECT_TRUE(seen.empty()) << k.name;
    }
    if (k.endFirst) watch->end();
    p.b->abort();
    io.run_for(std::chrono::seconds(10));
    ASSERT_EQ(seen.size(), k.reports) << k.name;
    for (const std::error_code& ec : seen) EXPECT_EQ(ec, asio::error::connection_reset) << k.name;
  }
#endif
}

}  // namespace
}  // namespace lp::net
