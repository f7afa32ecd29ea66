// Framed stream throughput per method against the raw primitive over the same bytes, in the same
// run; the cost of a connection's set-up; heap allocations per write (C++ operator new and
// OpenSSL's allocator) in the steady state of a connection and per datagram; the cipher work of
// one relayed datagram round trip (the UDP ceiling of bench/road/run.sh).
//
// Run: cipher_bench [--benchmark_filter=...]. Bytes/s is of plaintext, over CPU time. Throughput
// is the steady state of one long connection, 1 MiB per iteration; set-up is measured apart. The
// AEAD methods run on their best path (the label says which); framed_*_evp run them on the EVP
// path, and seal_bytes/<method>/<path>/<n> seals single messages on each path.
// framed_* of the AEAD methods leave the source's reads out (they stand for a socket's kernel
// copy); framed_*_with_source, and framed_* of the stream-cipher methods, count them. The
// counters new/write and ossl/write count allocations between the second and the last write to
// the sink in each iteration (a write carries one chunk, or up to four from the writer).
#include <benchmark/benchmark.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "aead/cipher.h"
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

constexpr std::size_t kReadSize = 16 * 1024;  // each call of a raw keystream
// The most one read of a source returns. A socket with a stream waiting returns what is asked, up
// to what its receive buffer holds; this is well below a loopback socket's.
constexpr std::size_t kSourceReadMax = 64 * 1024;
constexpr std::size_t kStreamBytes = 1 << 20;  // plaintext per connection (fits in L2)
constexpr std::size_t kChunk = aead::payloadSizeMask;

// A sink that takes every write without copying, as a socket's kernel copy is not the framing's
// work, and keeps the allocation counters at the second and the last write since mark().
class NullSink final : public net::StreamConn {
 public:
  net::awaitable<net::IoResult> readSome(std::span<std::byte>) override {
    co_return net::IoResult{net::Errc::eof, 0};
  }
  net::awaitable<net::IoResult> writeAll(std::span<const std::byte> in) override {
    co_return net::IoResult{{}, count(in.size())};
  }
  net::awaitable<net::IoResult> writeAllOf(
      std::span<const std::span<const std::byte>> pieces) override {
    std::size_t n = 0;
    for (const auto& p : pieces) n += p.size();
    co_return net::IoResult{{}, count(n)};
  }
  void cut() noexcept override {}
  void close() noexcept override {}
  std::string localAddr() const override { return {}; }
  std::string remoteAddr() const override { return {}; }

  // Starts a new counting window (one iteration).
  void mark() { writes_ = 0; }

  std::size_t count(std::size_t n) {
    bytes_ += n;
    if (++writes_ == 2) second_ = Snapshot{};
    last_ = Snapshot{};
    return n;
  }

  std::uint64_t bytes_ = 0, writes_ = 0;
  Snapshot second_, last_;
};

// A source that serves a byte string in reads of at most kSourceReadMax, copying as a socket read
// does, then ends. load() hands it the next byte string of the same stream: a bulk copy that saw
// the end of one carries on with the next when called again. It keeps the time its reads took
// (the steady clock, cheap enough to read around every read): that copy stands for the kernel's
// copy of a socket read, which the framing does not do.
class MemorySource final : public net::StreamConn {
 public:
  explicit MemorySource(std::span<const std::byte> data = {}) : data_(data) {}
  void load(std::span<const std::byte> data) {
    data_ = data;
    pos_ = 0;
  }
  net::awaitable<net::IoResult> readSome(std::span<std::byte> out) override {
    const std::span<std::byte> one[1] = {out};
    co_return serve(one);
  }
  net::awaitable<net::IoResult> readSomeInto(
      std::span<const std::span<std::byte>> pieces) override {
    co_return serve(pieces);
  }
  net::awaitable<net::IoResult> writeAll(std::span<const std::byte> in) override {
    co_return net::IoResult{{}, in.size()};
  }
  void cut() noexcept override {}
  void close() noexcept override {}
  std::string localAddr() const override { return {}; }
  std::string remoteAddr() const override { return {}; }

  double spent = 0;  // seconds in reads

 private:
  net::IoResult serve(std::span<const std::span<std::byte>> pieces) {
    if (pos_ == data_.size()) return {net::Errc::eof, 0};
    const auto start = std::chrono::steady_clock::now();
    const std::size_t n = net::scatterCopy(
        pieces, data_.subspan(pos_, std::min(kSourceReadMax, data_.size() - pos_)));
    spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    pos_ += n;
    return {{}, n};
  }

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

using aead::AEAD;

std::shared_ptr<const aead::Cipher> aeadCipher(const char* method, AEAD::Path path) {
  const bool chacha = std::strstr(method, "CHACHA") != nullptr;
  const std::size_t keySize = chacha || std::strstr(method, "256") ? 32
                              : std::strstr(method, "192")         ? 24
                                                                   : 16;
  const auto psk = core::kdf("benchmark password", keySize);
  return (chacha ? aead::Chacha20Poly1305(psk, path) : aead::AESGCM(psk, path)).cipher;
}

// A connection of the method over c: through the registry, or an AEAD method's on the path asked
// for by name.
std::unique_ptr<net::StreamConn> framed(const char* method, AEAD::Path path,
                                        std::unique_ptr<net::StreamConn> c) {
  if (path == AEAD::Path::best) return pick(method)->StreamConn(std::move(c));
  return aead::NewConn(std::move(c), aeadCipher(method, path));
}

// The path an AEAD method's connections take, as a label.
void labelPath(benchmark::State& state, const char* method, AEAD::Path path) {
  if (std::strncmp(method, "AEAD_", 5) != 0) return;
  if (path == AEAD::Path::best) path = aeadCipher(method, path)->Encrypter({}).aead.path();
  state.SetLabel(path == AEAD::Path::direct ? "direct" : "evp");
}

// Allocations per write to the sink over the iterations so far: the window of each iteration runs
// from its second to its last write.
struct AllocCount {
  std::uint64_t news = 0, ossl = 0, writes = 0;
  void add(const NullSink& sink) {
    if (sink.writes_ < 3) return;
    news += sink.last_.news - sink.second_.news;
    ossl += sink.last_.ossl - sink.second_.ossl;
    writes += sink.writes_ - 2;
  }
  void report(benchmark::State& state) const {
    const double n = writes > 0 ? static_cast<double>(writes) : 1;
    state.counters["new/write"] = static_cast<double>(news) / n;
    state.counters["ossl/write"] = static_cast<double>(ossl) / n;
  }
};

// The thread's CPU time, for benchmarks that time only part of each iteration.
double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// What counts of a bulk copy's time: all of its CPU time, or (framingOnly) all but the source's
// reads, as the sink's writes cost nothing either.
double copyTime(double cpuStart, double sourceBefore, const MemorySource& src, bool framingOnly) {
  const double t = threadCpuSeconds() - cpuStart;
  return framingOnly ? t - (src.spent - sourceBefore) : t;
}

// The stream writer: readFrom a source into a sink, one connection for all iterations (its salt
// is sent before the timing starts).
void BM_FramedWrite(benchmark::State& state, const char* method, bool framingOnly,
                    AEAD::Path path) {
  asio::io_context io;
  auto* sink = new NullSink();
  auto conn = framed(method, path, std::unique_ptr<net::StreamConn>(sink));
  runOn(io, conn->writeAll({}));
  MemorySource src;
  AllocCount allocs;
  for (auto _ : state) {
    src.load(plaintext());
    sink->mark();
    const double start = threadCpuSeconds(), before = src.spent;
    net::CopyResult r = runOn(io, conn->readFrom(src));
    state.SetIterationTime(copyTime(start, before, src, framingOnly));
    if (r.ec || r.n != static_cast<std::int64_t>(kStreamBytes)) state.SkipWithError("copy failed");
    allocs.add(*sink);
  }
  allocs.report(state);
  labelPath(state, method, path);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kStreamBytes));
}

// The stream reader: writeTo a sink from a source serving a sealed stream, one connection for all
// iterations. Before each, the peer seals the next 1 MiB of the stream the way it would send it;
// only the reader's CPU time counts.
void BM_FramedRead(benchmark::State& state, const char* method, bool framingOnly, AEAD::Path path) {
  asio::io_context io;
  auto* sealed = new CollectSink();
  auto peer = framed(method, path, std::unique_ptr<net::StreamConn>(sealed));
  auto* src = new MemorySource();
  auto conn = framed(method, path, std::unique_ptr<net::StreamConn>(src));
  NullSink sink;
  AllocCount allocs;
  for (auto _ : state) {
    sealed->data.clear();
    MemorySource plain(plaintext());
    runOn(io, peer->readFrom(plain));
    src->load(sealed->data);
    sink.mark();
    const double start = threadCpuSeconds(), before = src->spent;
    net::CopyResult r = runOn(io, conn->writeTo(sink));
    state.SetIterationTime(copyTime(start, before, *src, framingOnly));
    if (r.ec || r.n != static_cast<std::int64_t>(kStreamBytes)) state.SkipWithError("copy failed");
    allocs.add(sink);
  }
  allocs.report(state);
  labelPath(state, method, path);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kStreamBytes));
}

// What the throughput figures leave out: a new connection that sends one byte (salt, subkey,
// context, buffer), or receives one (the same on the opening side).
void BM_FramedSetup(benchmark::State& state, const char* method, bool read) {
  auto cipher = pick(method);
  asio::io_context io;
  const std::byte one[1] = {std::byte{1}};
  auto* sealed = new CollectSink();
  auto peer = cipher->StreamConn(std::unique_ptr<net::StreamConn>(sealed));
  runOn(io, peer->writeAll(one));
  for (auto _ : state) {
    if (read) {
      auto conn = cipher->StreamConn(std::make_unique<MemorySource>(sealed->data));
      std::byte got[1];
      net::IoResult r = runOn(io, conn->readSome(got));
      if (r.ec || r.n != 1) state.SkipWithError("read failed");
    } else {
      auto conn = cipher->StreamConn(std::make_unique<NullSink>());
      net::IoResult r = runOn(io, conn->writeAll(one));
      if (r.ec || r.n != 1) state.SkipWithError("write failed");
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// ---- raw primitives over the same bytes ----

// The payload work of the framing without its lengths, I/O and set-up: the AEAD object the
// framing uses, keyed once, seals (or opens) the plaintext in 16383-byte chunks, one nonce each.
// With copy, each chunk is first copied into the work buffer and processed there in place, as
// the framing must after a read from its source; without, it goes from the input straight into
// the work buffer.
void BM_RawAead(benchmark::State& state, const char* method, bool open, bool copy) {
  auto cipher = aeadCipher(method, AEAD::Path::best);
  aead::AEAD a = std::move(cipher->Encrypter(std::vector<std::byte>(cipher->SaltSize())).aead);
  const std::span<const std::byte> p = plaintext();
  std::vector<std::byte> work(kChunk + aead::AEAD::kOverhead);
  aead::AEAD::Nonce nonce{};
  // For opening: the sealed chunks, made once.
  std::vector<std::vector<std::byte>> sealed;
  if (open) {
    for (std::size_t at = 0; at < p.size(); at += kChunk) {
      const auto in = p.subspan(at, std::min(kChunk, p.size() - at));
      std::vector<std::byte> s(in.size() + aead::AEAD::kOverhead);
      if (a.Seal(s.data(), in, nonce)) state.SkipWithError("primitive failed");
      aead::increment(nonce);
      sealed.push_back(std::move(s));
    }
  }
  for (auto _ : state) {
    nonce = {};
    std::size_t i = 0;
    for (std::size_t at = 0; at < p.size(); at += kChunk, ++i) {
      std::span<const std::byte> in = open ? std::span<const std::byte>(sealed[i])
                                           : p.subspan(at, std::min(kChunk, p.size() - at));
      if (copy) {
        std::memcpy(work.data(), in.data(), in.size());
        in = {work.data(), in.size()};
      }
      std::error_code ec = open ? a.Open(work.data(), in, nonce) : a.Seal(work.data(), in, nonce);
      aead::increment(nonce);
      if (ec) state.SkipWithError("primitive failed");
    }
    benchmark::DoNotOptimize(work.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kStreamBytes));
}

// One message of n bytes sealed in place, again and again with the next nonce, on one path: the
// cost of the short messages (every sealed length is 2 bytes) that the direct path is for.
void BM_SealBytes(benchmark::State& state, const char* method, AEAD::Path path, std::size_t n) {
  auto cipher = aeadCipher(method, path);
  AEAD a = std::move(cipher->Encrypter(std::vector<std::byte>(cipher->SaltSize())).aead);
  if (!a) {
    state.SkipWithError("no such path here");
    return;
  }
  std::vector<std::byte> buf(n + AEAD::kOverhead, std::byte{7});
  AEAD::Nonce nonce{};
  for (auto _ : state) {
    if (a.Seal(buf.data(), {buf.data(), n}, nonce)) state.SkipWithError("primitive failed");
    aead::increment(nonce);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

const EVP_CIPHER* evpAead(const char* method) {
  if (std::strstr(method, "CHACHA")) return EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (std::strstr(method, "128")) return EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  if (std::strstr(method, "192")) return EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr);
  return EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
}

// For reference, the same chunks through the textbook EVP sequence (init with the nonce, update,
// final, the tag by ctrl), which the AEAD object bypasses.
void BM_EvpAead(benchmark::State& state, const char* method, bool open) {
  const EVP_CIPHER* c = evpAead(method);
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
      if (!open) {
        ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 1) == 1 &&
             EVP_CipherUpdate(ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(&p[at]),
                              n) == 1 &&
             EVP_CipherFinal_ex(ctx, out.data() + len, &len) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + n) == 1;
      } else {
        ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 0) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, sealed[i].data() + n) == 1 &&
             EVP_CipherUpdate(ctx, out.data(), &len, sealed[i].data(), n) == 1 &&
             EVP_CipherFinal_ex(ctx, out.data() + len, &len) == 1;
      }
      if (!ok) state.SkipWithError("primitive failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kStreamBytes));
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
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kStreamBytes));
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

// One round trip's cipher work on the relay's datagram path, as localproxy does it: seal one
// datagram (fresh random salt, HKDF-SHA1 subkey, seal: aead::Pack) and open one (subkey from its
// salt, open: aead::Unpack), each direction on its own re-keyed AEAD. CPU time per iteration is
// the single-core ceiling of round trips per second; items/s reads as that ceiling.
void BM_DatagramRoundTrip(benchmark::State& state, std::size_t keySize, bool chacha,
                          std::size_t payload) {
  std::vector<std::byte> psk(keySize, std::byte{0x5a});
  auto made = chacha ? aead::Chacha20Poly1305(psk) : aead::AESGCM(psk);
  const aead::Cipher& cipher = *made.cipher;
  const std::vector<std::byte> plain(payload, std::byte{7});
  std::vector<std::byte> sealed(payload + 64), opened(payload + 64);
  // The datagram that comes back was sealed by the far end: a different salt from ours.
  const auto back = aead::Pack(std::span(opened), plain, cipher);
  const std::vector<std::byte> reply(back.out.begin(), back.out.end());
  aead::AEAD sealer, opener;
  for (auto _ : state) {
    const auto p = aead::Pack(sealed, plain, cipher, sealer);
    const auto u = aead::Unpack(opened, reply, cipher, opener);
    if (p.ec || u.ec) state.SkipWithError("datagram failed");
    benchmark::DoNotOptimize(sealed.data());
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload * 2));
}

void registerAll() {
  constexpr AEAD::Path best = AEAD::Path::best;
  for (const Method& m : kMethods) {
    const std::string n = m.name;
    if (m.aead) {
      benchmark::RegisterBenchmark(("raw_seal/" + n).c_str(), BM_RawAead, m.name, false, false);
      benchmark::RegisterBenchmark(("raw_seal_copy/" + n).c_str(), BM_RawAead, m.name, false, true);
      benchmark::RegisterBenchmark(("framed_write/" + n).c_str(), BM_FramedWrite, m.name, true,
                                   best)
          ->UseManualTime();
      benchmark::RegisterBenchmark(("framed_write_evp/" + n).c_str(), BM_FramedWrite, m.name, true,
                                   AEAD::Path::evp)
          ->UseManualTime();
      benchmark::RegisterBenchmark(("framed_write_with_source/" + n).c_str(), BM_FramedWrite,
                                   m.name, false, best)
          ->UseManualTime();
      benchmark::RegisterBenchmark(("raw_open/" + n).c_str(), BM_RawAead, m.name, true, false);
      benchmark::RegisterBenchmark(("raw_open_copy/" + n).c_str(), BM_RawAead, m.name, true, true);
      benchmark::RegisterBenchmark(("framed_read/" + n).c_str(), BM_FramedRead, m.name, true, best)
          ->UseManualTime();
      benchmark::RegisterBenchmark(("framed_read_evp/" + n).c_str(), BM_FramedRead, m.name, true,
                                   AEAD::Path::evp)
          ->UseManualTime();
      benchmark::RegisterBenchmark(("framed_read_with_source/" + n).c_str(), BM_FramedRead, m.name,
                                   false, best)
          ->UseManualTime();
      benchmark::RegisterBenchmark(("evp_seal/" + n).c_str(), BM_EvpAead, m.name, false);
      benchmark::RegisterBenchmark(("evp_open/" + n).c_str(), BM_EvpAead, m.name, true);
      benchmark::RegisterBenchmark(("setup_write/" + n).c_str(), BM_FramedSetup, m.name, false);
      benchmark::RegisterBenchmark(("setup_read/" + n).c_str(), BM_FramedSetup, m.name, true);
    } else {
      benchmark::RegisterBenchmark(("raw_keystream/" + n).c_str(), BM_RawKeystream, m.name, false);
      benchmark::RegisterBenchmark(("raw_keystream_copy/" + n).c_str(), BM_RawKeystream, m.name,
                                   true);
      benchmark::RegisterBenchmark(("framed_write/" + n).c_str(), BM_FramedWrite, m.name, false,
                                   best)
          ->UseManualTime();
      benchmark::RegisterBenchmark(("framed_read/" + n).c_str(), BM_FramedRead, m.name, false, best)
          ->UseManualTime();
    }
  }
  for (const char* m : {"AEAD_AES_128_GCM", "AEAD_CHACHA20_POLY1305"})
    for (const AEAD::Path path : {AEAD::Path::direct, AEAD::Path::evp})
      for (const std::size_t bytes : {2u, 1023u, 1024u, 16383u})
        benchmark::RegisterBenchmark(
            (std::string("seal_bytes/") + m + (path == AEAD::Path::direct ? "/direct/" : "/evp/") +
             std::to_string(bytes))
                .c_str(),
            BM_SealBytes, m, path, bytes);
  for (const char* m : {"AEAD_AES_128_GCM", "AEAD_CHACHA20_POLY1305", "AES-128-CFB", "XCHACHA20"})
    benchmark::RegisterBenchmark((std::string("datagram_write/") + m).c_str(), BM_DatagramWrite, m);
  const struct {
    const char* name;
    std::size_t key;
    bool chacha;
  } kDatagramMethods[] = {
      {"AES_128_GCM", 16, false}, {"AES_256_GCM", 32, false}, {"CHACHA20_POLY1305", 32, true}};
  for (const auto& m : kDatagramMethods)
    for (const std::size_t n : {std::size_t{100}, std::size_t{1400}})
      benchmark::RegisterBenchmark(
          (std::string("udp_roundtrip/") + m.name + "/" + std::to_string(n)).c_str(),
          BM_DatagramRoundTrip, m.key, m.chacha, n);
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
