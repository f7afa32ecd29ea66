// AEAD stream framing: the chunk codec alone, the wire format, chunk sizes, the end-of-stream rules
// at every boundary, authentication failures, the leftover, and round trips through in-memory
// connections.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <numeric>
#include <string>
#include <vector>

#include "aead/stream.h"
#include "alloc_count.h"
#include "net/asio.h"
#include "support/memory_conn.h"
#include "support/memory_pipe.h"
#include "support/names.h"
#include "support/streams.h"

namespace lp::aead {
namespace {

using net::Errc;
using test::pattern;
using test::ReadAll;
using test::readAll;
using test::ScriptedConn;

struct Method {
  const char* name;
  CipherResult (*make)(std::span<const std::byte>);
  std::size_t keySize;
  const char* authText;
};
void PrintTo(const Method& m, std::ostream* os) { *os << m.name; }

const Method kMethods[] = {
    {"AES_128_GCM", &AESGCM, 16, "cipher: message authentication failed"},
    {"AES_192_GCM", &AESGCM, 24, "cipher: message authentication failed"},
    {"AES_256_GCM", &AESGCM, 32, "cipher: message authentication failed"},
    {"CHACHA20_POLY1305", &Chacha20Poly1305, 32, "chacha20poly1305: message authentication failed"},
};

std::shared_ptr<const Cipher> cipherOf(const Method& m) {
  std::vector<std::byte> psk(m.keySize);
  for (std::size_t i = 0; i < psk.size(); ++i) psk[i] = std::byte(0x30 + i);
  return m.make(psk).cipher;
}

// Builds one direction's wire bytes chunk by chunk with the primitive and explicit nonces,
// independently of the framing code under test.
struct WireBuilder {
  WireBuilder(const Cipher& c, std::vector<std::byte> salt)
      : wire(salt), aead(std::move(c.Encrypter(salt).aead)) {}

  // lengthField is what the sealed length says (its top bits need not be clear).
  WireBuilder& chunk(std::span<const std::byte> payload, std::uint16_t lengthField) {
    const std::byte len[2] = {std::byte(lengthField >> 8), std::byte(lengthField & 0xFF)};
    seal(len);
    seal(payload);
    return *this;
  }
  WireBuilder& chunk(std::span<const std::byte> payload) {
    return chunk(payload, static_cast<std::uint16_t>(payload.size()));
  }
  void seal(std::span<const std::byte> plain) {
    std::vector<std::byte> out(plain.size() + 16);
    EXPECT_FALSE(aead.Seal(out.data(), plain, nonce));
    increment(nonce);
    wire.insert(wire.end(), out.begin(), out.end());
  }

  std::vector<std::byte> wire;
  AEAD aead;
  AEAD::Nonce nonce{};
};

// The salt at the front of a direction's first write.
std::vector<std::byte> saltOf(const std::vector<std::byte>& firstWrite, std::size_t size) {
  return {firstWrite.begin(), firstWrite.begin() + static_cast<long>(size)};
}

class AeadMethodTest : public ::testing::TestWithParam<Method> {};

// The codec alone: chunks sealed from the caller's bytes and chunks sealed where a read put the
// payloads are the builder's, bit for bit; an empty payload makes nothing and takes no nonce.
TEST_P(AeadMethodTest, SealerMakesTheBuildersChunksFromCopiesAndInPlace) {
  auto cipher = cipherOf(GetParam());
  const auto salt = pattern(cipher->SaltSize(), 4);
  const auto data = pattern(4 * 16383, 5);
  ChunkSealer copying(std::move(cipher->Encrypter(salt).aead));
  ChunkSealer inPlace(std::move(cipher->Encrypter(salt).aead));
  WireBuilder expect(*cipher, salt);
  std::vector<std::byte> wire = salt;
  std::vector<std::byte> out(4 * kMaxChunkSize), places(4 * kMaxChunkSize);
  for (const std::size_t n : {0u, 1u, 16383u, 16384u, 2u, 4u * 16383u}) {
    const std::span<const std::byte> payload = std::span(data).first(n);
    for (std::size_t at = 0, k = 0; at < n; at += 16383, ++k) {
      const auto piece = payload.subspan(at, std::min<std::size_t>(16383, n - at));
      expect.chunk(piece);
      std::copy(piece.begin(), piece.end(), places.data() + ChunkSealer::payloadPlace(k));
    }
    const ChunkSealer::Sealed a = copying.seal(payload, out.data());
    const ChunkSealer::Sealed b = inPlace.sealInPlace(places.data(), n);
    ASSERT_FALSE(a.ec);
    ASSERT_FALSE(b.ec);
    ASSERT_EQ(a.size, b.size) << n;
    EXPECT_TRUE(std::equal(out.data(), out.data() + a.size, places.data())) << n;
    wire.insert(wire.end(), out.data(), out.data() + a.size);
  }
  EXPECT_TRUE(wire == expect.wire);
}

// The codec alone: one message at a time, in place, only once all of it is there; a length's top
// bits masked off, an empty chunk's payload empty; a failed message fails the opener for good.
TEST_P(AeadMethodTest, OpenerTakesOneWholeMessageAtATime) {
  auto cipher = cipherOf(GetParam());
  const auto salt = pattern(cipher->SaltSize(), 6);
  WireBuilder w(*cipher, salt);
  w.chunk(test::bytes("hello")).chunk({}).chunk(test::bytes("world"), 0xC005);
  const std::size_t goodEnd = w.wire.size();
  w.chunk(test::bytes("lost"));
  w.wire[goodEnd + 2] ^= std::byte{0x01};  // inside the last sealed length
  std::vector<std::byte> raw(w.wire.begin() + static_cast<std::ptrdiff_t>(salt.size()),
                             w.wire.end());

  ChunkOpener opener(std::move(cipher->Decrypter(salt).aead));
  std::span<std::byte> rest(raw);
  struct Want {
    std::size_t need;
    bool payload;
    const char* text;
  } steps[] = {{18, false, ""}, {21, true, "hello"}, {18, false, ""},
               {16, true, ""},  {18, false, ""},     {21, true, "world"}};
  for (const Want& want : steps) {
    ASSERT_EQ(opener.need(), want.need);
    const ChunkOpener::Step early = opener.next(rest.first(want.need - 1));
    EXPECT_FALSE(early.ec);
    EXPECT_EQ(early.used, 0u) << "nothing is taken before the whole message is there";
    const ChunkOpener::Step s = opener.next(rest);
    ASSERT_FALSE(s.ec);
    EXPECT_EQ(s.used, want.need);
    EXPECT_EQ(s.payload, want.payload);
    EXPECT_EQ(test::text(s.bytes), want.text);
    if (s.payload) {
      EXPECT_EQ(s.bytes.data(), rest.data()) << "opened in place";
    }
    rest = rest.subspan(s.used);
  }
  for (int i = 0; i < 2; ++i) {
    const ChunkOpener::Step s = opener.next(rest);
    EXPECT_EQ(s.ec.message(), GetParam().authText);
    EXPECT_EQ(s.used, 0u);
  }
  EXPECT_EQ(opener.failed().message(), GetParam().authText);
}

// The writer's bytes equal, bit for bit, what the builder makes with the same salt: the salt in a
// write of its own, then chunks of at most 16383 bytes, up to four per write.
TEST_P(AeadMethodTest, WriterPutsSaltThenUpToFourChunksPerWrite) {
  auto cipher = cipherOf(GetParam());
  auto* raw = new ScriptedConn();
  streamConn c(std::unique_ptr<net::StreamConn>(raw), cipher);
  const auto data = pattern(70000);

  net::IoResult first = test::run(c.writeAll({}));
  EXPECT_FALSE(first.ec);
  ASSERT_EQ(raw->writes().size(), 1u) << "the first write sends the salt even when empty";
  ASSERT_EQ(raw->writes()[0].size(), cipher->SaltSize());

  net::IoResult w = test::run(c.writeAll(data));
  EXPECT_FALSE(w.ec);
  EXPECT_EQ(w.n, data.size());
  ASSERT_EQ(raw->writes().size(), 3u);
  EXPECT_EQ(raw->writes()[1].size(), 4 * (34u + 16383));
  EXPECT_EQ(raw->writes()[2].size(), 34u + 70000 - 4 * 16383);

  WireBuilder expect(*cipher, raw->writes()[0]);
  const std::span<const std::byte> d(data);
  for (std::size_t at = 0; at < d.size(); at += 16383)
    expect.chunk(d.subspan(at, std::min<std::size_t>(16383, d.size() - at)));
  EXPECT_TRUE(raw->written() == expect.wire);
}

// Bulk write side: every read of the source becomes the chunks of its bytes (at most 16383 each),
// sealed into one write; a read takes at most four chunks' worth, or the small buffer's one chunk
// until a read has filled that.
TEST_P(AeadMethodTest, ReadFromSealsEachSourceReadIntoOneWrite) {
  auto cipher = cipherOf(GetParam());
  const auto data = pattern(150000, 3);
  for (std::size_t maxRead : {std::size_t{10000}, std::size_t{40000}, SIZE_MAX}) {
    auto* raw = new ScriptedConn();
    streamConn c(std::unique_ptr<net::StreamConn>(raw), cipher);
    ScriptedConn src(data, maxRead);

    net::CopyResult r = test::run(c.readFrom(src));
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.n, 150000);
    WireBuilder expect(*cipher, saltOf(raw->writes()[0], cipher->SaltSize()));
    std::size_t writes = 0;
    std::size_t room = kSmallPayload;
    const std::span<const std::byte> d(data);
    for (std::size_t at = 0; at < d.size(); ++writes) {
      const std::size_t read = std::min({maxRead, room, d.size() - at});
      if (read == kSmallPayload) room = 4 * 16383;
      for (std::size_t end = at + read; at < end; at += std::min<std::size_t>(16383, end - at))
        expect.chunk(d.subspan(at, std::min<std::size_t>(16383, end - at)));
    }
    EXPECT_EQ(raw->writes().size(), writes) << "reads of " << maxRead;
    EXPECT_TRUE(raw->written() == expect.wire) << "reads of " << maxRead;
  }
}

// Bulk read side: the chunks that one read of the connection brought leave in one write, at most
// four chunks' worth.
TEST_P(AeadMethodTest, WriteToWritesTheChunksThatCameTogetherAtOnce) {
  auto cipher = cipherOf(GetParam());
  const auto data = pattern(5 * 16383 + 7000, 8);
  const std::span<const std::byte> d(data);
  WireBuilder w(*cipher, pattern(cipher->SaltSize()));
  // Three small chunks that fit the small buffer together, then full ones.
  std::vector<std::size_t> sizes = {500, 1000, 1500};
  for (std::size_t at = 3000; at < d.size(); at += 16383)
    sizes.push_back(std::min<std::size_t>(16383, d.size() - at));
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    w.chunk(d.subspan(at, n));
    at += n;
  }
  const std::size_t firstThree = cipher->SaltSize() + 3 * 2 * 16 + 2 * 3 + 3000;
  ASSERT_LT(firstThree, kSmallBufSize);

  // Reads that bring the salt and the three small chunks, then as much again each.
  ScriptedConn sink;
  streamConn c(std::make_unique<ScriptedConn>(w.wire, firstThree), cipher);
  net::CopyResult r = test::run(c.writeTo(sink));
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(r.n, static_cast<std::int64_t>(data.size()));
  EXPECT_TRUE(sink.written() == data);
  ASSERT_FALSE(sink.writes().empty());
  EXPECT_EQ(sink.writes()[0].size(), 3000u);  // the three small chunks, together

  // Reads as large as the read-ahead buffer: eight chunks in at most three writes.
  ScriptedConn sink2;
  streamConn c2(std::make_unique<ScriptedConn>(w.wire), cipher);
  EXPECT_FALSE(test::run(c2.writeTo(sink2)).ec);
  EXPECT_TRUE(sink2.written() == data);
  for (const auto& write : sink2.writes()) EXPECT_LE(write.size(), 4u * 16383);
  EXPECT_LE(sink2.writes().size(), 3u);
}

// Both directions through an in-memory pipe, a wrapper at each end.
TEST_P(AeadMethodTest, RoundTripsThroughAPipe) {
  auto cipher = cipherOf(GetParam());
  asio::io_context io;
  auto [a, b] = test::makePipe(io.get_executor(), {.maxRead = 5000});
  streamConn client(std::move(a), cipher);
  streamConn server(std::move(b), cipher);
  const auto up = pattern(100000, 5);
  const auto down = pattern(33333, 6);
  const auto first = test::bytes("first write");
  const test::RoundTrip t = test::roundTrip(io, client, server, first, up, 7000, down);
  ASSERT_TRUE(t.finished) << "the round trip did not finish";

  std::vector<std::byte> expectUp = first;
  expectUp.insert(expectUp.end(), up.begin(), up.end());
  EXPECT_FALSE(t.firstWrite);
  EXPECT_FALSE(t.upCopy);
  EXPECT_FALSE(t.downRead);
  EXPECT_FALSE(t.upArrived.ec) << t.upArrived.ec.message();
  EXPECT_EQ(t.upArrived.n, static_cast<std::int64_t>(expectUp.size()));
  EXPECT_TRUE(t.upGot == expectUp);
  EXPECT_TRUE(t.downGot == down);
}

// A flipped bit anywhere in a chunk fails it with the method's authentication error; the chunk
// before it is delivered whole and nothing of the bad one is.
TEST_P(AeadMethodTest, FlippedBitFailsTheChunkAndDeliversNothingOfIt) {
  auto cipher = cipherOf(GetParam());
  const auto salt = pattern(cipher->SaltSize(), 9);
  WireBuilder good(*cipher, salt);
  good.chunk(test::bytes("hello"));
  const std::size_t secondAt = good.wire.size();
  good.chunk(pattern(100, 4));

  for (std::size_t at = secondAt; at < good.wire.size(); ++at) {
    auto wire = good.wire;
    wire[at] ^= std::byte{0x10};
    for (bool bulk : {false, true}) {
      streamConn c(std::make_unique<ScriptedConn>(wire), cipher);
      ScriptedConn sink;
      std::error_code ec;
      std::vector<std::byte> got;
      if (bulk) {
        net::CopyResult r = test::run(c.writeTo(sink));
        ec = r.ec;
        got = sink.written();
      } else {
        ReadAll r = test::run(readAll(c, 4096));
        ec = r.ec;
        got = r.data;
      }
      EXPECT_EQ(ec.message(), GetParam().authText) << "byte " << at;
      EXPECT_EQ(test::text(got), "hello") << "byte " << at;
      // The direction stays failed.
      std::byte one[1];
      EXPECT_EQ(test::run(c.readSome(one)).ec.message(), GetParam().authText);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, AeadMethodTest, ::testing::ValuesIn(kMethods), test::ByName());

// The peer's stream cut at every offset: at a chunk boundary or between a sealed length and its
// payload it ends cleanly, inside a salt, a sealed length or a sealed payload it is unexpected.
// Read and WriteTo agree, and everything before the cut that was whole is delivered.
TEST(StreamEndTest, TruncationAtEveryOffset) {
  auto cipher = cipherOf(kMethods[0]);
  const std::size_t salt = cipher->SaltSize();
  WireBuilder w(*cipher, pattern(salt, 2));
  w.chunk(test::bytes("0123456789"));
  w.chunk(test::bytes("abcdefghijklmnopqrst"));
  const std::size_t chunk1 = salt + 34 + 10;
  const std::size_t total = w.wire.size();

  for (std::size_t cut = 0; cut <= total; ++cut) {
    std::error_code want;
    std::string delivered;
    if (cut == 0) {
      want = Errc::eof;
    } else if (cut < salt) {
      want = Errc::unexpected_eof;
    } else {
      const bool clean =
          cut == salt || cut == salt + 18 || cut == chunk1 || cut == chunk1 + 18 || cut == total;
      want = clean ? std::error_code(Errc::eof) : std::error_code(Errc::unexpected_eof);
      if (cut >= chunk1) delivered = "0123456789";
      if (cut == total) delivered += "abcdefghijklmnopqrst";
    }
    const std::vector<std::byte> wire(w.wire.begin(), w.wire.begin() + static_cast<long>(cut));
    for (std::size_t maxRead : {std::size_t{1}, std::size_t{7}, SIZE_MAX}) {
      streamConn c(std::make_unique<ScriptedConn>(wire, maxRead), cipher);
      ReadAll r = test::run(readAll(c, 3));
      EXPECT_EQ(r.ec, want) << "cut at " << cut << ", reads of " << maxRead;
      EXPECT_EQ(test::text(r.data), delivered) << "cut at " << cut;

      streamConn bulk(std::make_unique<ScriptedConn>(wire, maxRead), cipher);
      ScriptedConn sink;
      net::CopyResult copy = test::run(bulk.writeTo(sink));
      // WriteTo ends with success at a clean end, except before a whole salt has come.
      const std::error_code bulkWant = want == Errc::eof && cut >= salt ? std::error_code{} : want;
      EXPECT_EQ(copy.ec, bulkWant) << "cut at " << cut;
      EXPECT_EQ(test::text(sink.written()), delivered) << "cut at " << cut;
      EXPECT_EQ(copy.n, static_cast<std::int64_t>(delivered.size()));
    }
  }
}

// Lengths from the wire: the two top bits are masked off, a zero length carries nothing.
TEST(StreamReadTest, LengthFieldIsMaskedAndZeroLengthSkipped) {
  auto cipher = cipherOf(kMethods[3]);
  struct Case {
    std::uint16_t field;
    std::size_t payload;
  } cases[] = {{0xC005, 5}, {0x4005, 5}, {0x8005, 5}, {0xFFFF, 16383}, {0x0000, 0}};
  for (const Case& k : cases) {
    WireBuilder w(*cipher, pattern(cipher->SaltSize()));
    const auto payload = pattern(k.payload, 8);
    w.chunk(payload, k.field).chunk(test::bytes("next"));
    streamConn c(std::make_unique<ScriptedConn>(w.wire), cipher);
    ReadAll r = test::run(readAll(c, 20000));
    EXPECT_EQ(r.ec, Errc::eof) << std::hex << k.field;
    auto want = payload;
    for (char ch : std::string("next")) want.push_back(std::byte(ch));
    EXPECT_TRUE(r.data == want) << std::hex << k.field;
  }
}

// A chunk larger than the caller's buffer is handed out from the leftover, without touching the
// connection; bulk reads deliver the leftover first.
TEST(StreamReadTest, LeftoverServesSmallReadsWithoutTouchingTheConnection) {
  auto cipher = cipherOf(kMethods[0]);
  WireBuilder w(*cipher, pattern(16));
  const auto chunk = pattern(1000, 3);
  w.chunk(chunk).chunk(test::bytes("tail"));

  for (bool bulkAfter : {false, true}) {
    auto* raw = new ScriptedConn(w.wire, 16 + 18);  // the salt and the first length only
    streamConn c(std::unique_ptr<net::StreamConn>(raw), cipher);
    std::byte buf[100];
    net::IoResult first = test::run(c.readSome(buf));
    ASSERT_FALSE(first.ec);
    ASSERT_EQ(first.n, 100u);
    const std::size_t calls = raw->readCalls();
    std::vector<std::byte> got(buf, buf + 100);
    for (int i = 0; i < (bulkAfter ? 4 : 9); ++i) {
      net::IoResult r = test::run(c.readSome(buf));
      ASSERT_EQ(r.n, 100u);
      got.insert(got.end(), buf, buf + 100);
    }
    EXPECT_EQ(raw->readCalls(), calls) << "the leftover is served from memory";
    if (bulkAfter) {
      ScriptedConn sink;
      net::CopyResult r = test::run(c.writeTo(sink));
      EXPECT_FALSE(r.ec);
      EXPECT_EQ(r.n, 500 + 4);
      auto s = sink.written();
      got.insert(got.end(), s.begin(), s.end());
      EXPECT_EQ(test::text(std::span(got).subspan(1000)), "tail");
      got.resize(1000);
    }
    EXPECT_TRUE(got == chunk);
  }
}

// Several chunks that arrive in one read of the connection are opened without reading again: all
// that came after the read that filled the small buffer comes in one more read.
TEST(StreamReadTest, ChunksThatCameTogetherNeedNoFurtherRead) {
  auto cipher = cipherOf(kMethods[2]);
  WireBuilder w(*cipher, pattern(32));
  for (int i = 0; i < 5; ++i) w.chunk(pattern(3000, static_cast<unsigned>(i)));
  auto* raw = new ScriptedConn(w.wire);
  streamConn c(std::unique_ptr<net::StreamConn>(raw), cipher);
  std::vector<std::byte> buf(3000);
  for (int i = 0; i < 5; ++i) {
    net::IoResult r = test::run(c.readSome(buf));
    ASSERT_EQ(r.n, 3000u);
    EXPECT_TRUE(buf == pattern(3000, static_cast<unsigned>(i)));
  }
  EXPECT_EQ(raw->readCalls(), 2u);
}

// Chunks of every size class at every alignment in the read-ahead buffer: whatever the sizes of
// the connection's reads, Read and WriteTo deliver every byte in order and end cleanly.
TEST(StreamReadTest, AnyReadSizesDeliverEveryByte) {
  auto cipher = cipherOf(kMethods[0]);
  WireBuilder w(*cipher, pattern(cipher->SaltSize()));
  std::vector<std::byte> data;
  const std::size_t sizes[] = {16383, 1, 16383, 9000, 0, 16382, 16383, 17, 12345, 16383, 16383};
  for (unsigned round = 0; round < 6; ++round)
    for (const std::size_t n : sizes) {
      const auto piece = pattern((n + round * 997) % 16384, round);
      w.chunk(piece);
      data.insert(data.end(), piece.begin(), piece.end());
    }
  for (const std::size_t maxRead : {std::size_t{1}, std::size_t{17}, std::size_t{4000},
                                    std::size_t{16417}, std::size_t{50001}, SIZE_MAX}) {
    if (maxRead < 17 && data.size() > 100000) {
      // A byte at a time through WriteTo only: Read would take as many calls again.
      ScriptedConn sink;
      streamConn c(std::make_unique<ScriptedConn>(w.wire, maxRead), cipher);
      EXPECT_FALSE(test::run(c.writeTo(sink)).ec);
      EXPECT_TRUE(sink.written() == data) << "reads of " << maxRead;
      continue;
    }
    streamConn byRead(std::make_unique<ScriptedConn>(w.wire, maxRead), cipher);
    const ReadAll got = test::run(readAll(byRead, 5000));
    EXPECT_EQ(got.ec, net::Errc::eof) << "reads of " << maxRead;
    EXPECT_TRUE(got.data == data) << "reads of " << maxRead;

    ScriptedConn sink;
    streamConn byWriteTo(std::make_unique<ScriptedConn>(w.wire, maxRead), cipher);
    const net::CopyResult r = test::run(byWriteTo.writeTo(sink));
    EXPECT_FALSE(r.ec) << "reads of " << maxRead;
    EXPECT_TRUE(sink.written() == data) << "reads of " << maxRead;
  }
}

// Hundreds of small chunks in one read: WriteTo writes them in batches, every byte in order, and
// an empty chunk among them is skipped.
TEST(StreamReadTest, ManySmallChunksThatCameTogetherAllArrive) {
  auto cipher = cipherOf(kMethods[0]);
  WireBuilder w(*cipher, pattern(cipher->SaltSize()));
  std::vector<std::byte> data;
  for (unsigned i = 0; i < 300; ++i) {
    const auto piece = pattern(i % 50 == 7 ? 0 : 1 + i % 13, i);
    w.chunk(piece);
    data.insert(data.end(), piece.begin(), piece.end());
  }
  ScriptedConn sink;
  streamConn c(std::make_unique<ScriptedConn>(w.wire), cipher);
  net::CopyResult r = test::run(c.writeTo(sink));
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(r.n, static_cast<std::int64_t>(data.size()));
  EXPECT_TRUE(sink.written() == data);
}

// The small buffer and the switch to the full one: a chunk whose length or payload straddles
// the small buffer's end, sized to fit it exactly, by one byte less, or not at all; the first read
// ending at every offset near the switch, the next one short or long. Read (with a leftover
// between its calls) and WriteTo deliver every byte in order.
TEST(StreamReadTest, ChunksAcrossTheSwitchToTheFullBufferAllArrive) {
  auto cipher = cipherOf(kMethods[0]);
  const std::size_t salt = cipher->SaltSize();
  const std::size_t fillsSmall = kSmallBufSize - salt - kSealedLengthSize - AEAD::kOverhead;
  struct Case {
    std::size_t first;   // the chunk before, after the salt
    std::size_t second;  // the chunk that straddles the small buffer's end
  } cases[] = {
      {3000, 2000},
      {3000, kSmallBufSize - AEAD::kOverhead},      // its payload fills the small buffer whole
      {3000, kSmallBufSize - AEAD::kOverhead + 1},  // one byte too many for it
      {3000, 16383},
      {fillsSmall, 100},      // the first chunk ends where the small buffer does
      {fillsSmall - 1, 100},  // one byte before
      {fillsSmall + 1, 100},  // one byte after: it does not fit
  };
  for (const Case& k : cases) {
    WireBuilder w(*cipher, pattern(salt, 3));
    std::vector<std::byte> data;
    for (const std::size_t n : {k.first, k.second, std::size_t{16383}, std::size_t{7}}) {
      const auto piece = pattern(n, static_cast<unsigned>(n));
      w.chunk(piece);
      data.insert(data.end(), piece.begin(), piece.end());
    }
    const std::size_t secondAt = salt + kSealedLengthSize + k.first + AEAD::kOverhead;
    std::vector<std::size_t> splits;
    for (std::size_t at = secondAt - 20; at <= secondAt + 40; ++at) splits.push_back(at);
    for (std::size_t at = kSmallBufSize - 60; at <= kSmallBufSize + 20; ++at) splits.push_back(at);
    for (const std::size_t split : splits) {
      for (const std::size_t next : {std::size_t{20}, std::size_t{5000}}) {
        const std::vector<std::size_t> reads = {split, next};
        const std::string where = "chunks of " + std::to_string(k.first) + " and " +
                                  std::to_string(k.second) + ", reads of " + std::to_string(split) +
                                  " then " + std::to_string(next);
        auto* raw = new ScriptedConn(w.wire, 3000);
        raw->readSizes = reads;
        streamConn byRead(std::unique_ptr<net::StreamConn>(raw), cipher);
        const ReadAll got = test::run(readAll(byRead, 777));
        ASSERT_EQ(got.ec, Errc::eof) << where;
        ASSERT_TRUE(got.data == data) << where;

        auto* raw2 = new ScriptedConn(w.wire, 3000);
        raw2->readSizes = reads;
        streamConn byWriteTo(std::unique_ptr<net::StreamConn>(raw2), cipher);
        ScriptedConn sink;
        const net::CopyResult r = test::run(byWriteTo.writeTo(sink));
        ASSERT_FALSE(r.ec) << where;
        ASSERT_TRUE(sink.written() == data) << where;
      }
    }
  }
}

// The stream cut inside the bytes carried over to the full buffer, and right after them: what was
// whole is delivered, the rest is an unexpected end.
TEST(StreamReadTest, EndOfStreamAcrossTheSwitch) {
  auto cipher = cipherOf(kMethods[0]);
  const std::size_t salt = cipher->SaltSize();
  WireBuilder w(*cipher, pattern(salt, 5));
  const auto first = pattern(3000, 1), second = pattern(9000, 2);
  w.chunk(first).chunk(second);
  const std::size_t secondEnd = w.wire.size();
  for (const std::size_t cut :
       {kSmallBufSize - 1, kSmallBufSize, kSmallBufSize + 1, secondEnd - 1}) {
    const std::vector<std::byte> wire(w.wire.begin(), w.wire.begin() + static_cast<long>(cut));
    streamConn c(std::make_unique<ScriptedConn>(wire), cipher);
    ScriptedConn sink;
    const net::CopyResult r = test::run(c.writeTo(sink));
    EXPECT_EQ(r.ec, Errc::unexpected_eof) << "cut at " << cut;
    EXPECT_TRUE(sink.written() == first) << "cut at " << cut;
  }
}

// The sealing side's small buffer and the switch to the full one: writes of the small buffer's
// payload, one byte more, and larger; source reads that do not fill it, fill it, or would take
// more. Every write or source read leaves as one write of its chunks (a write of more than four
// chunks' worth as several), the first with the salt in front, bit for bit the builder's, before,
// across and after the switch.
TEST(StreamWriteTest, WritesAndSourceReadsAcrossTheSwitchToTheFullBuffer) {
  auto cipher = cipherOf(kMethods[3]);
  constexpr std::size_t kFull = 4 * 16383;
  struct Case {
    std::vector<std::size_t> before;  // writeAll calls
    std::vector<std::size_t> reads;   // what each source read may take, then readFrom ends
    std::vector<std::size_t> after;   // writeAll calls
  } cases[] = {
      {{1, kSmallPayload, kSmallPayload + 1, 3, kSmallPayload}, {}, {}},
      {{10}, {100, kSmallPayload - 1, kSmallPayload, 20000, 70000, 5}, {7, kSmallPayload + 1}},
      {{}, {kSmallPayload + 1, 30000}, {}},
      {{}, {1, 1, 4000}, {kSmallPayload}},
      {{kSmallPayload + 1}, {5000, 70000}, {2}},
  };
  for (const Case& k : cases) {
    const auto data = pattern(400000, 9);
    std::size_t at = 0;
    std::vector<std::vector<std::byte>> pieces;  // what each write of the connection carries
    std::vector<std::byte> source;
    bool full = false;
    auto writeAll = [&](std::size_t n) {
      pieces.emplace_back(data.begin() + static_cast<long>(at),
                          data.begin() + static_cast<long>(at + n));
      at += n;
      if (n > kSmallPayload) full = true;
    };

    auto* raw = new ScriptedConn();
    streamConn c(std::unique_ptr<net::StreamConn>(raw), cipher);
    for (const std::size_t n : k.before) {
      const std::span<const std::byte> b = std::span(data).subspan(at, n);
      ASSERT_EQ(test::run(c.writeAll(b)).n, n);
      for (std::size_t done = 0; done < n; done += kFull) writeAll(std::min(kFull, n - done));
    }
    for (const std::size_t want : k.reads) {
      const std::size_t n = std::min(want, full ? kFull : kSmallPayload);
      source.insert(source.end(), data.begin() + static_cast<long>(at),
                    data.begin() + static_cast<long>(at + n));
      if (n == kSmallPayload) full = true;
      writeAll(n);
    }
    if (!k.reads.empty()) {
      ScriptedConn src(source);
      src.readSizes = k.reads;
      const net::CopyResult r = test::run(c.readFrom(src));
      ASSERT_FALSE(r.ec);
      ASSERT_EQ(r.n, static_cast<std::int64_t>(source.size()));
    }
    for (const std::size_t n : k.after) {
      const std::span<const std::byte> b = std::span(data).subspan(at, n);
      ASSERT_EQ(test::run(c.writeAll(b)).n, n);
      writeAll(n);
    }

    ASSERT_EQ(raw->writes().size(), pieces.size());
    const std::size_t salt = cipher->SaltSize();  // in front of the first write's chunks
    WireBuilder expect(*cipher, saltOf(raw->writes()[0], salt));
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const std::span<const std::byte> p(pieces[i]);
      const std::size_t chunks = (p.size() + 16382) / 16383;
      EXPECT_EQ(raw->writes()[i].size(),
                (i == 0 ? salt : 0) + p.size() + chunks * (kSealedLengthSize + 16))
          << i;
      for (std::size_t from = 0; from < p.size(); from += 16383)
        expect.chunk(p.subspan(from, std::min<std::size_t>(16383, p.size() - from)));
    }
    EXPECT_TRUE(raw->written() == expect.wire);
  }
}

// A connection that moves a few KB never takes a full buffer: a target address and a request
// written, more read from a source in reads that do not fill the small buffer, an answer of small
// chunks read back, one of them split where it has to move to the buffer's front. The smallest
// full buffer is more than all of that allocates; one byte more than the small buffer holds, and
// a full buffer is taken.
TEST(StreamMemoryTest, ShortExchangeStaysInTheSmallBuffers) {
  auto cipher = cipherOf(kMethods[0]);
  const std::size_t fullBuffer = 4 * kMaxChunkSize;
  WireBuilder answer(*cipher, pattern(16));
  answer.chunk(pattern(2500, 1)).chunk(pattern(2000, 2)).chunk(pattern(3000, 3));
  const std::size_t secondPayloadAt = 16 + (18 + 2500 + 16) + 18;
  const auto target = pattern(300, 4), request = pattern(kSmallPayload + 1, 5);
  const auto more = pattern(3000, 6);
  std::vector<std::byte> got(8000);
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    auto* in = new ScriptedConn(answer.wire, 1500);  // the answer comes in pieces
    in->readSizes = {secondPayloadAt + 500};         // the second chunk's payload ends past 4096
    streamConn c(std::unique_ptr<net::StreamConn>(in), cipher);
    ScriptedConn src(more, 1000);
    const bench::Snapshot before;
    ASSERT_FALSE(test::run(c.writeAll(target)).ec);
    ASSERT_FALSE(test::run(c.writeAll(std::span(request).first(kSmallPayload + extra))).ec);
    ASSERT_FALSE(test::run(c.readFrom(src)).ec);
    std::size_t n = 0;
    for (net::IoResult r; !r.ec; n += r.n) r = test::run(c.readSome(std::span(got).subspan(n)));
    const bench::Snapshot after;
    EXPECT_EQ(n, 7500u);
    if (extra == 0) {
      EXPECT_LT(after.bytes - before.bytes, fullBuffer);
    } else {
      EXPECT_GE(after.bytes - before.bytes, fullBuffer);
    }
  }
}

// Failed writes: a failed first write (the salt and its chunks) leaves no writer (the next write
// starts over with a new salt); a failed write of chunks reports the bytes taken, those chunks
// included.
TEST(StreamWriteTest, WriteFailures) {
  auto cipher = cipherOf(kMethods[1]);
  {
    auto* raw = new ScriptedConn();
    raw->failWriteAt = 0;
    streamConn c(std::unique_ptr<net::StreamConn>(raw), cipher);
    net::IoResult r = test::run(c.writeAll(test::bytes("x")));
    EXPECT_EQ(r.ec, std::errc::broken_pipe);
    EXPECT_EQ(r.n, 1u) << "the byte of the failed write counts as taken";
    r = test::run(c.writeAll(test::bytes("y")));
    EXPECT_FALSE(r.ec);
    ASSERT_EQ(raw->writes().size(), 2u);
    EXPECT_EQ(raw->writes()[1].size(), 24u + 34 + 1);
    WireBuilder expect(*cipher, saltOf(raw->writes()[1], 24));
    expect.chunk(test::bytes("y"));
    EXPECT_TRUE(raw->written() == expect.wire);
  }
  {
    auto* raw = new ScriptedConn();
    raw->failWriteAt = 1;
    streamConn c(std::unique_ptr<net::StreamConn>(raw), cipher);
    net::IoResult r = test::run(c.writeAll(pattern(140000)));
    EXPECT_EQ(r.ec, std::errc::broken_pipe);
    EXPECT_EQ(r.n, 2u * 4 * 16383);
    EXPECT_EQ(raw->writes().size(), 2u) << "nothing after the failed write";
  }
}

// The wrapper is a connection like any other: addresses, close and cut reach the wrapped one; a
// cut fails every later operation with the timeout at once.
TEST(StreamConnTest, ForwardsAndCuts) {
  auto cipher = cipherOf(kMethods[0]);
  auto* raw = new ScriptedConn(pattern(100));
  raw->setAddrs("127.0.0.1:5555", "10.0.0.1:8388");
  streamConn c(std::unique_ptr<net::StreamConn>(raw), cipher);
  EXPECT_EQ(c.localAddr(), "127.0.0.1:5555");
  EXPECT_EQ(c.remoteAddr(), "10.0.0.1:8388");
  c.cut();
  std::byte b[10];
  EXPECT_EQ(test::run(c.readSome(b)).ec, Errc::timeout);
  EXPECT_EQ(test::run(c.writeAll(b)).ec, Errc::timeout);
  ScriptedConn other(pattern(10));
  EXPECT_EQ(test::run(c.readFrom(other)).ec, Errc::timeout);
  EXPECT_EQ(test::run(c.writeTo(other)).ec, Errc::timeout);
  EXPECT_EQ(raw->readCalls(), 0u);
  EXPECT_TRUE(raw->writes().empty());
  c.close();
  EXPECT_TRUE(raw->closed());
}

}  // namespace
}  // namespace lp::aead
