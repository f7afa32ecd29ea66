// The stream-cipher method family: AES-CTR, AES-CFB (128-bit feedback), ChaCha20 with a 12-byte
// nonce, and XChaCha20. Nothing is authenticated.
//
// A Cipher holds only key material and is shared read-only by every connection. A Stream (one
// running keystream) belongs to one direction of one connection, or to one packet wrapper.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <system_error>

#include "g/crypt.h"

namespace lp::streamcipher {

enum class Errc {
  short_packet = 1,  // "short packet"
};

const std::error_category& errorCategory() noexcept;
inline std::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), errorCategory()};
}

}  // namespace lp::streamcipher

namespace std {
template <>
struct is_error_code_enum<lp::streamcipher::Errc> : true_type {};
}  // namespace std

namespace lp::streamcipher {

// A datagram shorter than its IV.
inline const std::error_code ErrShortPacket = make_error_code(Errc::short_packet);

// "key size error: need N bytes"; the value is N. Distinct from aead's.
const std::error_category& keySizeCategory() noexcept;
inline std::error_code KeySizeError(std::size_t need) noexcept {
  return {static_cast<int>(need), keySizeCategory()};
}

// One keystream over one OpenSSL context; each call goes on where the previous one stopped.
class Stream {
 public:
  Stream() = default;
  explicit Stream(g::CipherCtx ctx) : ctx_(std::move(ctx)) {}
  explicit operator bool() const noexcept { return ctx_ != nullptr; }

  // Combines src with the next src.size() keystream bytes into dst (dst == src.data() allowed).
  std::error_code XORKeyStream(std::byte* dst, std::span<const std::byte> src);

  EVP_CIPHER_CTX* ctx() const noexcept { return ctx_.get(); }

 private:
  g::CipherCtx ctx_;
};

struct StreamResult {
  Stream stream;
  std::error_code ec;
};

class Cipher {
 public:
  virtual ~Cipher() = default;
  // A new keystream for iv: decrypting, encrypting (the same but for CFB).
  StreamResult Decrypter(std::span<const std::byte> iv) const { return make(iv, false); }
  StreamResult Encrypter(std::span<const std::byte> iv) const { return make(iv, true); }
  virtual std::size_t IVSize() const = 0;
  // Restarts s as Encrypter(iv) (encrypt) or Decrypter(iv), re-using its context when it has one:
  // the datagram path makes one keystream per datagram without allocating.
  virtual std::error_code Rekey(Stream& s, std::span<const std::byte> iv, bool encrypt) const = 0;

 private:
  StreamResult make(std::span<const std::byte> iv, bool encrypt) const;
};

// The longest key of the family, and the key of both ChaCha methods.
inline constexpr std::size_t kMaxKeySize = 32;
inline constexpr std::size_t kChachaKeySize = 32;

// AES in a keystream mode, over a 16-, 24- or 32-byte key with a 16-byte IV (one block).
class AesStream : public Cipher {
 public:
  static constexpr std::size_t kBlockSize = 16;
  std::size_t IVSize() const override { return kBlockSize; }

 protected:
  explicit AesStream(std::span<const std::byte> key);
  // Restarts s in the mode ("CTR", "CFB") of this key's AES.
  std::error_code restart(Stream& s, const char* mode, std::span<const std::byte> iv,
                          bool encrypt) const;

 private:
  std::array<std::byte, kMaxKeySize> key_{};
  std::size_t keyLen_;
};

// AES in CTR mode: the whole 16-byte counter block counts up, most significant byte first.
class ctrStream final : public AesStream {
 public:
  explicit ctrStream(std::span<const std::byte> key) : AesStream(key) {}
  std::error_code Rekey(Stream& s, std::span<const std::byte> iv, bool encrypt) const override;
};

// AES in CFB mode with 128-bit feedback; encrypting and decrypting keystreams differ.
class cfbStream final : public AesStream {
 public:
  explicit cfbStream(std::span<const std::byte> key) : AesStream(key) {}
  std::error_code Rekey(Stream& s, std::span<const std::byte> iv, bool encrypt) const override;
};

// ChaCha20 of RFC 8439: the IV is the 12-byte nonce, the 32-bit block counter starts at 0.
class chacha20ietfkey final : public Cipher {
 public:
  static constexpr std::size_t kNonceSize = 12;
  explicit chacha20ietfkey(std::span<const std::byte, kChachaKeySize> key);
  std::size_t IVSize() const override { return kNonceSize; }
  std::error_code Rekey(Stream& s, std::span<const std::byte> iv, bool encrypt) const override;

 private:
  std::array<std::byte, kChachaKeySize> key_{};
};

// XChaCha20: HChaCha20 over the key and the IV's first 16 bytes gives a subkey; ChaCha20 runs
// over it with the IV's last 8 bytes as nonce and a 64-bit block counter from 0.
class xchacha20key final : public Cipher {
 public:
  static constexpr std::size_t kNonceSize = 24;
  explicit xchacha20key(std::span<const std::byte, kChachaKeySize> key);
  std::size_t IVSize() const override { return kNonceSize; }
  std::error_code Rekey(Stream& s, std::span<const std::byte> iv, bool encrypt) const override;

 private:
  std::array<std::byte, kChachaKeySize> key_{};
};

// The longest IV of the family.
inline constexpr std::size_t kMaxIVSize = xchacha20key::kNonceSize;
static_assert(AesStream::kBlockSize <= kMaxIVSize && chacha20ietfkey::kNonceSize <= kMaxIVSize);

struct CipherResult {
  std::shared_ptr<const Cipher> cipher;
  std::error_code ec;
};

// Family constructors (the registry's New column): AES over a 16-, 24- or 32-byte key (else the
// AES invalid-key-size error); the ChaCha methods over exactly 32 bytes (else KeySizeError 32).
CipherResult AESCTR(std::span<const std::byte> key);
CipherResult AESCFB(std::span<const std::byte> key);
CipherResult Chacha20IETF(std::span<const std::byte> key);
CipherResult Xchacha20(std::span<const std::byte> key);

}  // namespace lp::streamcipher
