// Stream-cipher stream framing: the IV and the running keystream on a stream, write sizes, the end
// of stream inside the IV, round trips. Datagrams: tests/core/packet_test.cpp, with the AEAD's.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <string>
#include <vector>

#include "net/asio.h"
#include "streamcipher/stream.h"
#include "support/memory_conn.h"
#include "support/memory_pipe.h"
#include "support/names.h"
#include "support/streams.h"

namespace lp::streamcipher {
namespace {

using net::Errc;
using test::pattern;
using test::ScriptedConn;

struct Method {
  const char* name;
  CipherResult (*make)(std::span<const std::byte>);
  std::size_t keySize;
  std::size_t ivSize;
};
void PrintTo(const Method& m, std::ostream* os) { *os << m.name; }

std::shared_ptr<const Cipher> cipherOf(const Method& m, std::byte fill = std::byte{0x61}) {
  return m.make(std::vector<std::byte>(m.keySize, fill)).cipher;
}

// What the peer makes of a direction: the IV, then everything through one Decrypter keystream.
std::vector<std::byte> decryptWire(const Cipher& c, const std::vector<std::byte>& wire) {
  const std::size_t iv = c.IVSize();
  StreamResult d = c.Decrypter(std::span(wire).first(iv));
  std::vector<std::byte> out(wire.size() - iv);
  EXPECT_FALSE(d.stream.XORKeyStream(out.data(), std::span(wire).subspan(iv)));
  return out;
}

class StreamCipherMethodTest : public ::testing::TestWithParam<Method> {};

// The IV goes out first, in front of the first write's bytes and in the same write (one segment);
// then each write adds exactly its own length, and everything runs on one keystream.
TEST_P(StreamCipherMethodTest, IvThenOneKeystreamAcrossWrites) {
  auto cipher = cipherOf(GetParam());
  auto* raw = new ScriptedConn();
  conn c(std::unique_ptr<net::StreamConn>(raw), cipher);
  const auto a = pattern(10), b = pattern(70000, 2), d = pattern(1, 3);
  for (const auto* part : {&a, &b, &d}) {
    net::IoResult w = test::run(c.writeAll(*part));
    EXPECT_FALSE(w.ec);
    EXPECT_EQ(w.n, part->size());
  }
  std::vector<std::size_t> sizes;
  for (const auto& w : raw->writes()) sizes.push_back(w.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{GetParam().ivSize + 10, 32768, 32768, 4464, 1}));

  std::vector<std::byte> all(a);
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), d.begin(), d.end());
  EXPECT_TRUE(decryptWire(*cipher, raw->written()) == all);
}

// Bulk write side: each read of the source leaves as one write, the first with the IV in front.
// The first read fills the small buffer; the later ones go to the full one.
TEST_P(StreamCipherMethodTest, ReadFromWritesEachSourceRead) {
  auto cipher = cipherOf(GetParam());
  auto* raw = new ScriptedConn();
  conn c(std::unique_ptr<net::StreamConn>(raw), cipher);
  const auto data = pattern(50000, 4);
  ScriptedConn src(data, 20000);
  net::CopyResult r = test::run(c.readFrom(src));
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(r.n, 50000);
  std::vector<std::size_t> sizes;
  for (const auto& w : raw->writes()) sizes.push_back(w.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{GetParam().ivSize + kSmallBufSize, 20000, 20000,
                                             50000 - 40000 - kSmallBufSize}));
  EXPECT_TRUE(decryptWire(*cipher, raw->written()) == data);
}

TEST_P(StreamCipherMethodTest, RoundTripsThroughAPipe) {
  auto cipher = cipherOf(GetParam());
  asio::io_context io;
  auto [a, b] = test::makePipe(io.get_executor(), {.maxRead = 3000});
  conn client(std::move(a), cipher);
  conn server(std::move(b), cipher);
  const auto up = pattern(90000, 5), down = pattern(40001, 6);
  const test::RoundTrip t = test::roundTrip(io, client, server, {}, up, 7000, down);
  ASSERT_TRUE(t.finished) << "the round trip did not finish";
  EXPECT_FALSE(t.upCopy);
  EXPECT_FALSE(t.downRead);
  EXPECT_FALSE(t.upArrived.ec) << t.upArrived.ec.message();
  EXPECT_EQ(t.upArrived.n, 90000);
  EXPECT_TRUE(t.upGot == up);
  EXPECT_TRUE(t.downGot == down);
}

// The peer's stream ending inside its IV is an error for both Read and WriteTo (end of stream
// before any IV byte, unexpected after some); after a whole IV it is a clean end.
TEST_P(StreamCipherMethodTest, EndOfStreamAroundTheIv) {
  auto cipher = cipherOf(GetParam());
  const std::size_t iv = GetParam().ivSize;
  struct Case {
    std::size_t bytes;
    std::error_code read;
    std::error_code bulk;
  } cases[] = {{0, Errc::eof, Errc::eof},
               {1, Errc::unexpected_eof, Errc::unexpected_eof},
               {iv - 1, Errc::unexpected_eof, Errc::unexpected_eof},
               {iv, Errc::eof, {}}};
  for (const Case& k : cases) {
    conn c(std::make_unique<ScriptedConn>(pattern(k.bytes), 5), cipher);
    std::byte buf[8];
    EXPECT_EQ(test::run(c.readSome(buf)).ec, k.read) << k.bytes;
    conn bulk(std::make_unique<ScriptedConn>(pattern(k.bytes), 5), cipher);
    ScriptedConn sink;
    net::CopyResult r = test::run(bulk.writeTo(sink));
    EXPECT_EQ(r.ec, k.bulk) << k.bytes;
    EXPECT_EQ(r.n, 0);
  }
}

// Nothing is authenticated: another key gives other bytes of the same length and no error.
TEST_P(StreamCipherMethodTest, WrongKeyGivesOtherBytesSilently) {
  auto* raw = new ScriptedConn();
  conn writerSide(std::unique_ptr<net::StreamConn>(raw), cipherOf(GetParam()));
  const auto data = pattern(500, 7);
  ASSERT_FALSE(test::run(writerSide.writeAll(data)).ec);
  conn readerSide(std::make_unique<ScriptedConn>(raw->written()),
                  cipherOf(GetParam(), std::byte{0x62}));
  ScriptedConn sink;
  net::CopyResult r = test::run(readerSide.writeTo(sink));
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(r.n, 500);
  EXPECT_FALSE(sink.written() == data);
}

// The small buffer and the switch to the full one, writing: writes up to the small buffer's size
// go out whole from it, a larger one takes the full buffer (pieces of at most bufSize); source
// reads take at most the small buffer until one fills it. The peer decrypts every byte in order.
TEST(StreamSwitchTest, WritesAndSourceReadsAcrossTheSwitchToTheFullBuffer) {
  auto cipher = cipherOf({"AES_128_CTR", &AESCTR, 16, 16});
  struct Case {
    std::vector<std::size_t> before;  // writeAll calls
    std::vector<std::size_t> reads;   // what each source read may take, then readFrom ends
    std::vector<std::size_t> after;   // writeAll calls
  } cases[] = {
      {{kSmallBufSize - 1, kSmallBufSize, 3, kSmallBufSize + 1, 10, 40000}, {}, {}},
      {{5}, {100, kSmallBufSize - 1, kSmallBufSize, 20000, 40000, 7}, {kSmallBufSize, 1}},
      {{}, {kSmallBufSize + 1, 5000}, {}},
      {{}, {1, 4000}, {kSmallBufSize}},
      {{kSmallBufSize + 1}, {5000, 40000}, {}},
  };
  for (const Case& k : cases) {
    const auto data = pattern(200000, 3);
    std::size_t at = 0;
    bool full = false;
    std::vector<std::size_t> sizes;  // one write per piece or source read, the IV in the first
    auto sent = [&](std::size_t n) { sizes.push_back(sizes.empty() ? 16 + n : n); };
    auto* raw = new ScriptedConn();
    conn c(std::unique_ptr<net::StreamConn>(raw), cipher);
    auto write = [&](std::size_t n) {
      ASSERT_EQ(test::run(c.writeAll(std::span(data).subspan(at, n))).n, n);
      at += n;
      if (n > kSmallBufSize) full = true;
      for (std::size_t done = 0; done < n; done += bufSize) sent(std::min(bufSize, n - done));
    };
    for (const std::size_t n : k.before) write(n);
    if (!k.reads.empty()) {
      std::vector<std::byte> source;
      for (const std::size_t want : k.reads) {
        const std::size_t n = std::min(want, full ? bufSize : kSmallBufSize);
        source.insert(source.end(), data.begin() + static_cast<long>(at + source.size()),
                      data.begin() + static_cast<long>(at + source.size() + n));
        if (n == kSmallBufSize) full = true;
        sent(n);
      }
      ScriptedConn src(source);
      src.readSizes = k.reads;
      const net::CopyResult r = test::run(c.readFrom(src));
      ASSERT_FALSE(r.ec);
      ASSERT_EQ(r.n, static_cast<std::int64_t>(source.size()));
      at += source.size();
    }
    for (const std::size_t n : k.after) write(n);

    std::vector<std::size_t> got;
    for (const auto& w : raw->writes()) got.push_back(w.size());
    EXPECT_EQ(got, sizes);
    EXPECT_TRUE(decryptWire(*cipher, raw->written()) ==
                std::vector(data.begin(), data.begin() + static_cast<long>(at)));
  }
}

// The small buffer and the switch to the full one, reading: bulk reads take at most the small
// buffer until one fills it, then the full one; each read leaves as one write, every byte in order.
TEST(StreamSwitchTest, WriteToAcrossTheSwitchToTheFullBuffer) {
  auto cipher = cipherOf({"CHACHA20_IETF", &Chacha20IETF, 32, 12});
  const auto data = pattern(60000, 4);
  auto* wireSide = new ScriptedConn();
  conn writerSide(std::unique_ptr<net::StreamConn>(wireSide), cipher);
  ASSERT_FALSE(test::run(writerSide.writeAll(data)).ec);
  const std::vector<std::byte> wire = wireSide->written();

  for (std::size_t first = kSmallBufSize - 3; first <= kSmallBufSize + 2; ++first) {
    for (const std::size_t next : {std::size_t{100}, std::size_t{50000}}) {
      auto* raw = new ScriptedConn(wire, 9000);
      raw->readSizes = {12, first, next};  // the IV, then the first two bulk reads
      conn c(std::unique_ptr<net::StreamConn>(raw), cipher);
      ScriptedConn sink;
      const net::CopyResult r = test::run(c.writeTo(sink));
      ASSERT_FALSE(r.ec);
      ASSERT_TRUE(sink.written() == data) << first << " then " << next;
      std::vector<std::size_t> sizes;
      std::size_t left = data.size();
      bool full = false;
      for (std::size_t i = 0; left > 0; ++i) {
        const std::size_t want = i == 0 ? first : i == 1 ? next : 9000;
        const std::size_t n = std::min({want, full ? bufSize : kSmallBufSize, left});
        full = full || n == kSmallBufSize;
        sizes.push_back(n);
        left -= n;
      }
      std::vector<std::size_t> got;
      for (const auto& w : sink.writes()) got.push_back(w.size());
      EXPECT_EQ(got, sizes) << first << " then " << next;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, StreamCipherMethodTest,
                         ::testing::Values(Method{"AES_128_CTR", &AESCTR, 16, 16},
                                           Method{"AES_192_CTR", &AESCTR, 24, 16},
                                           Method{"AES_256_CTR", &AESCTR, 32, 16},
                                           Method{"AES_128_CFB", &AESCFB, 16, 16},
                                           Method{"AES_192_CFB", &AESCFB, 24, 16},
                                           Method{"AES_256_CFB", &AESCFB, 32, 16},
                                           Method{"CHACHA20_IETF", &Chacha20IETF, 32, 12},
                                           Method{"XCHACHA20", &Xchacha20, 32, 24}),
                         test::ByName());

}  // namespace
}  // namespace lp::streamcipher
