// Framed stream throughput per method against the raw OpenSSL primitive over the same bytes, in
// the same run; plus heap allocations per chunk (C++ operator new and OpenSSL's allocator) in the
// steady state of a connection and per datagram.
//
// Run: cipher_bench [--benchmark_filter=...]. Bytes/s is of plaintext. The counters new/chunk and
// ossl/chunk count allocations between the second and the last chunk of a connection.
#include <benchmark/benchmark.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "aead/packet.h"
#include "aead/stream.h"
#include "core/cipher.h"
#include "net/stream_conn.h"
#include "streamcipher/packet.h"
#include "streamcipher/stream.h"

#include "alloc_count.h"

namespace {

using namespace lp;
using bench::Snapshot;

constexpr std::size_t kReadSize = 16 * 1024;   // each read of a source
constexpr std::size_t kStreamBytes = 1 << 20;  // plaintext per connection (fits in L2)
constexpr std::size_t kChunk = aead::payloadSizeMask;

// A sink that takes every write without copying, and notes the allocation counters at the second
// and the last write.
class NullSink final : public net::StreamConn {
 public:
  net::awaitable<net::IoResult> readSome(std::span<std::byte>) override {
    co_return net::IoResult{net::Errc::eof, 0};
  }
  net::awaitable<net::IoResult> writeAll(std::span<const std::byte> in) override {
    bytes_ += in.size();
    if (++writes_ == 2) second_ = Snapshot{};
    last_ = Snapshot{};
    co_return net::IoResult{{}, in.size()};
  }
  void cut() noexcept override {}
  void close() noexcept override {}
  std::string localAddr() const override { return {}; }
  std::string remoteAddr() const override { return {}; }

  std::uint64_t bytes_ = 0, writes_ = 0;
  Snapshot second_, last_;
};

// A source that serves a fixed byte string in reads of at most kReadSize, copying as a socket
// read does, then ends.
class MemorySource final : public net::StreamConn {
 public:
  explicit MemorySource(std::span<const std::byte> data) : data_(data) {}
  net::awaitable<net::IoResult> readSome(std::span<std::byte> out) override {
    if (pos_ == data_.size()) co_return net::IoResult{net::Errc::eof, 0};
    const std::size_t n = std::min({out.size(), kReadSize, data_.size() - pos_});
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return net::IoResult{{}, n};
  }
  net::awaitable<net::IoResult> writeAll(std::span<const std::byte> in) override {
    co_return net::IoResult{{}, in.size()};
  }
  void cut() noexcept override {}
  void close() noexcept override {}
  std::string localAddr() const override { return {}; }
  std::string remoteAddr() const override { return {}; }

 private:
  std::span<const std::byte> data_;
  std::size_t pos_ = 0;
};

// Collects everything written (to make a sealed stream for the reader benchmarks).
class CollectSink final : public net::StreamConn {
 public:
  net::awaitable<net::IoResult> readSome(std::span<std::byte>) override {
    co_return net::IoResult{net::Errc::eof, 0};
  }
  net::awaitable<net::IoResult> writeAll(std::span<const std::byte> in) override {
    data.insert(data.end(), in.begin(), in.end());
    co_return net::IoResult{{}, in.size()};
  }
  void cut() noexcept override {}
  void close() noexcept override {}
  std::string localAddr() const override { return {}; }
  std::string remoteAddr() const override { return {}; }
  std::vector<std::byte> data;
};

template <class T>
T runOn(asio::io_context& io, net::awaitable<T> aw) {
  T out{};
  asio::co_spawn(
      io, [&]() -> net::awaitable<void> { out = co_await std::move(aw); }, asio::detached);
  io.run();
  io.restart();
  return out;
}

const std::vector<std::byte>& plaintext() {
  static const std::vector<std::byte> p = [] {
    std::vector<std::byte> v(kStreamBytes);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::byte((i * 131 + (i >> 12)) & 0xFF);
    return v;
  }();
  return p;
}

struct Method {
  const char* name;
  bool aead;
};
const Method kMethods[] = {
    {"AEAD_AES_128_GCM", true}, {"AEAD_AES_192_GCM", true},
    {"AEAD_AES_256_GCM", true}, {"AEAD_CHACHA20_POLY1305", true},
    {"AES-128-CTR", false},     {"AES-256-CTR", false},
    {"AES-128-CFB", false},     {"AES-256-CFB", false},
    {"CHACHA20-IETF", false},   {"XCHACHA20", false},
};

std::shared_ptr<const core::Cipher> pick(const char* name) {
  return core::PickCipher(name, {}, "benchmark password").cipher;
}

void reportSteadyState(benchmark::State& state, const NullSink& sink) {
  const double chunks = static_cast<double>(sink.writes_ - 2);
  state.counters["new/chunk"] =
      chunks > 0 ? static_cast<double>(sink.last_.news - sink.second_.news) / chunks : 0;
  state.counters["ossl/chunk"] =
      chunks > 0 ? static_cast<double>(sink.last_.ossl - sink.second_.ossl) / chunks : 0;
}

// The stream writer: readFrom a source of 16 KiB reads into a sink, one fresh connection per
// iteration (its set-up is part of the cost).
void BM_FramedWrite(benchmark::State& state, const char* method) {
  auto cipher = pick(method);
  asio::io_context io;
  for (auto _ : state) {
    auto* sink = new NullSink();
    auto conn = cipher->StreamConn(std::unique_ptr<net::StreamConn>(sink));
    MemorySource src(plaintext());
    net::CopyResult r = runOn(io, conn->readFrom(src));
    if (r.ec || r.n != static_cast<std::int64_t>(kStreamBytes)) state.SkipWithError("copy failed");
    reportSteadyState(state, *sink);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}

// The stream reader: writeTo a sink from a source serving a sealed stream in 16 KiB reads.
void BM_FramedRead(benchmark::State& state, const char* method) {
  auto cipher = pick(method);
  asio::io_context io;
  // Seal the plaintext once, the way a peer would send it.
  auto* collect = new CollectSink();
  auto writerConn = cipher->StreamConn(std::unique_ptr<net::StreamConn>(collect));
  MemorySource src(plaintext());
  runOn(io, writerConn->readFrom(src));
  const std::vector<std::byte> sealed = collect->data;

  for (auto _ : state) {
    NullSink sink;
    auto conn = cipher->StreamConn(std::make_unique<MemorySource>(sealed));
    net::CopyResult r = runOn(io, conn->writeTo(sink));
    if (r.ec || r.n != static_cast<std::int64_t>(kStreamBytes)) state.SkipWithError("copy failed");
    reportSteadyState(state, sink);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}

// ---- raw primitives over the same bytes ----

const EVP_CIPHER* rawAead(const char* method) {
  if (std::strstr(method, "CHACHA")) return EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (std::strstr(method, "128")) return EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  if (std::strstr(method, "192")) return EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr);
  return EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
}

// Raw seal (or open) of the plaintext in 16383-byte chunks, one nonce each: the payload work of
// the framing without its lengths and I/O. With copy, each chunk is first copied into the work
// buffer and processed there in place, as the framing must after a read from its source.
void BM_RawAead(benchmark::State& state, const char* method, bool open, bool copy) {
  const EVP_CIPHER* c = rawAead(method);
  unsigned char key[32] = {1, 2, 3}, nonce[12] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, c, nullptr, key, nullptr, 1);
  const auto& p = plaintext();
  std::vector<unsigned char> out(kChunk + 16);
  // For opening: the sealed chunks, made once.
  std::vector<std::vector<unsigned char>> sealed;
  if (open) {
    for (std::size_t at = 0; at < p.size(); at += kChunk) {
      const int n = static_cast<int>(std::min(kChunk, p.size() - at));
      std::vector<unsigned char> s(static_cast<std::size_t>(n) + 16);
      int len = 0;
      ++nonce[0];
      EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 1);
      EVP_CipherUpdate(ctx, s.data(), &len, reinterpret_cast<const unsigned char*>(&p[at]), n);
      EVP_CipherFinal_ex(ctx, s.data() + len, &len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, s.data() + n);
      sealed.push_back(std::move(s));
    }
  }
  for (auto _ : state) {
    nonce[0] = 0;
    std::size_t i = 0;
    for (std::size_t at = 0; at < p.size(); at += kChunk, ++i) {
      const int n = static_cast<int>(std::min(kChunk, p.size() - at));
      int len = 0;
      ++nonce[0];
      bool ok;
      const auto* in = reinterpret_cast<const unsigned char*>(&p[at]);
      const unsigned char* sealedIn = open ? sealed[i].data() : nullptr;
      if (copy) {
        std::memcpy(out.data(), open ? sealedIn : in,
                    static_cast<std::size_t>(n) + (open ? 16 : 0));
        in = sealedIn = out.data();
      }
      if (!open) {
        ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 1) == 1 &&
             EVP_CipherUpdate(ctx, out.data(), &len, in, n) == 1 &&
             EVP_CipherFinal_ex(ctx, out.data() + len, &len) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + n) == 1;
      } else {
        ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 0) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16,
                                 const_cast<unsigned char*>(sealedIn) + n) == 1 &&
             EVP_CipherUpdate(ctx, out.data(), &len, sealedIn, n) == 1 &&
             EVP_CipherFinal_ex(ctx, out.data() + len, &len) == 1;
      }
      if (!ok) state.SkipWithError("primitive failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}

const EVP_CIPHER* rawStream(const char* method) {
  const char* name = std::strcmp(method, "AES-128-CTR") == 0   ? "AES-128-CTR"
                     : std::strcmp(method, "AES-256-CTR") == 0 ? "AES-256-CTR"
                     : std::strcmp(method, "AES-128-CFB") == 0 ? "AES-128-CFB"
                     : std::strcmp(method, "AES-256-CFB") == 0 ? "AES-256-CFB"
                                                               : "ChaCha20";
  return EVP_CIPHER_fetch(nullptr, name, nullptr);
}

// Raw keystream over the same bytes, 16 KiB per call (with copy: copied first, then in place).
void BM_RawKeystream(benchmark::State& state, const char* method, bool copy) {
  const EVP_CIPHER* c = rawStream(method);
  unsigned char key[32] = {1, 2, 3}, iv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, c, nullptr, key, iv, 1);
  const auto& p = plaintext();
  std::vector<unsigned char> out(kReadSize);
  for (auto _ : state) {
    for (std::size_t at = 0; at < p.size(); at += kReadSize) {
      int len = 0;
      const auto* in = reinterpret_cast<const unsigned char*>(&p[at]);
      if (copy) {
        std::memcpy(out.data(), in, kReadSize);
        in = out.data();
      }
      if (EVP_CipherUpdate(ctx, out.data(), &len, in, static_cast<int>(kReadSize)) != 1)
        state.SkipWithError("primitive failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}

// ---- datagrams ----

class NullPacketConn final : public net::PacketConn {
 public:
  net::awaitable<net::PacketResult> readFrom(std::span<std::byte>) override {
    co_return net::PacketResult{net::Errc::eof, 0, {}};
  }
  net::awaitable<net::IoResult> writeTo(std::span<const std::byte> b,
                                        const net::UdpEndpoint&) override {
    co_return net::IoResult{{}, b.size()};
  }
  void cut() noexcept override {}
  void close() noexcept override {}
  net::UdpEndpoint localAddr() const override { return {}; }
};

// Seals 1400-byte datagrams through the packet wrapper (a new salt or IV, and so a new subkey
// for the AEAD methods, every time).
void BM_DatagramWrite(benchmark::State& state, const char* method) {
  auto cipher = pick(method);
  asio::io_context io;
  auto conn = cipher->PacketConn(std::make_unique<NullPacketConn>());
  const std::vector<std::byte> payload(1400, std::byte{7});
  const net::UdpEndpoint to;
  constexpr int kBatch = 256;
  Snapshot before, after;
  runOn(io, conn->writeTo(payload, to));  // warm up
  for (auto _ : state) {
    before = Snapshot{};
    asio::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
          for (int i = 0; i < kBatch; ++i) co_await conn->writeTo(payload, to);
        },
        asio::detached);
    io.run();
    io.restart();
    after = Snapshot{};
  }
  state.counters["new/dgram"] = static_cast<double>(after.news - before.news) / kBatch;
  state.counters["ossl/dgram"] = static_cast<double>(after.ossl - before.ossl) / kBatch;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * 1400));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}

void registerAll() {
  for (const Method& m : kMethods) {
    const std::string n = m.name;
    if (m.aead) {
      benchmark::RegisterBenchmark(("raw_seal/" + n).c_str(), BM_RawAead, m.name, false, false);
      benchmark::RegisterBenchmark(("raw_seal_copy/" + n).c_str(), BM_RawAead, m.name, false, true);
      benchmark::RegisterBenchmark(("framed_write/" + n).c_str(), BM_FramedWrite, m.name);
      benchmark::RegisterBenchmark(("raw_open/" + n).c_str(), BM_RawAead, m.name, true, false);
      benchmark::RegisterBenchmark(("raw_open_copy/" + n).c_str(), BM_RawAead, m.name, true, true);
      benchmark::RegisterBenchmark(("framed_read/" + n).c_str(), BM_FramedRead, m.name);
    } else {
      benchmark::RegisterBenchmark(("raw_keystream/" + n).c_str(), BM_RawKeystream, m.name, false);
      benchmark::RegisterBenchmark(("raw_keystream_copy/" + n).c_str(), BM_RawKeystream, m.name,
                                   true);
      benchmark::RegisterBenchmark(("framed_write/" + n).c_str(), BM_FramedWrite, m.name);
      benchmark::RegisterBenchmark(("framed_read/" + n).c_str(), BM_FramedRead, m.name);
    }
  }
  for (const char* m : {"AEAD_AES_128_GCM", "AEAD_CHACHA20_POLY1305", "AES-128-CFB", "XCHACHA20"})
    benchmark::RegisterBenchmark((std::string("datagram_write/") + m).c_str(), BM_DatagramWrite, m);
}

}  // namespace

int main(int argc, char** argv) {
  // Before OpenSSL allocates anything, so that every allocation of it is counted.
  bench::countOpensslAllocations();
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
