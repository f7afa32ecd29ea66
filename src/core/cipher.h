// The cipher registry: method names to tunnel ciphers, the password-to-key derivation, and the
// sealing of short texts (the partner token).
//
// A Cipher is picked once per proxy run and shared, read-only, by every connection of the run: it
// holds only key material. Each StreamConn/PacketConn call makes a new wrapper with its own state.
// Any thread may use a Cipher at once.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "g/crypt.h"

// The connection interfaces are net/stream_conn.h and net/packet_conn.h; a file that wraps
// connections includes them, one that only picks a method need not read Asio.
namespace lp::net {
class PacketCodec;
class PacketConn;
class StreamConn;
}  // namespace lp::net

namespace lp::core {

enum class Errc {
  cipher_not_supported = 1,  // "cipher not supported"
};

const std::error_category& errorCategory() noexcept;
inline std::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), errorCategory()};
}

}  // namespace lp::core

namespace std {
template <>
struct is_error_code_enum<lp::core::Errc> : true_type {};
}  // namespace std

namespace lp::core {

// A method name that is neither an alias nor in either method table.
inline const std::error_code ErrCipherNotSupported = make_error_code(Errc::cipher_not_supported);

class Cipher {
 public:
  virtual ~Cipher() = default;
  // Wraps a connection; the wrapper owns it. Never fails (errors surface on first I/O).
  virtual std::unique_ptr<net::PacketConn> PacketConn(std::unique_ptr<net::PacketConn> c) const = 0;
  virtual std::unique_ptr<net::StreamConn> StreamConn(std::unique_ptr<net::StreamConn> c) const = 0;
  // The datagram form of PacketConn, for relays that seal and open in buffers of their own: one
  // codec per thread serves every socket of that thread.
  virtual std::unique_ptr<net::PacketCodec> NewPacketCodec() const = 0;
};

struct PickResult {
  std::shared_ptr<const Cipher> cipher;
  std::error_code ec;
};

// Picks the method by name (Unicode upper-casing, then the aliases). A non-empty key is used as
// the key itself; an empty one is derived from the password with kdf. Errors:
// ErrCipherNotSupported for an unknown name, the family's KeySizeError for a key of the wrong
// length (aead::KeySizeError and streamcipher::KeySizeError are distinct categories).
// "DUMMY" picks the pass-through cipher and never fails.
PickResult PickCipher(std::string_view name, std::span<const std::byte> key,
                      std::string_view password);

// EVP_BytesToKey with MD5, one round, no salt: MD5 blocks D1 = MD5(password),
// Di = MD5(Di-1 || password), concatenated and cut to keyLen bytes.
std::vector<std::byte> kdf(std::string_view password, std::size_t keyLen);

// Seals text under key (16, 24 or 32 bytes) with a fresh random IV; see g/crypt.h for the form.
// Errors: the AES invalid-key-size error, or the random source's failure.
g::CryptResult ExEncrypt(std::span<const std::byte> key, std::string_view text);

// The sealing key made from a key text: the first 16 bytes of SHA-1 of its bytes.
std::array<std::byte, 16> GetCryptKey(std::string_view s);

}  // namespace lp::core
