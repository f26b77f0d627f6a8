/*
 * Implements Sha256 over an OpenSSL EVP digest context, held through the private Context so its
 * deleter stays out of the header. The constructor builds and initialises a context and stores it
 * only when both steps worked, so context_ is either ready for bytes or null. update feeds the
 * context and drops it on failure, and finish moves it out, so every later call sees null.
 * sha256Of chains the three calls.
 */
#include "platform/sha256.h"

#include <openssl/evp.h>

#include <utility>

namespace lirabel::platform {

// The one owner of the library's digest context.
struct Sha256::Context {
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> handle;
};

Sha256::Sha256() {
  auto context = std::make_unique<Context>();
  context->handle.reset(EVP_MD_CTX_new());
  // On either failure context_ stays null and the local pointer frees what was made.
  if (context->handle == nullptr) return;
  if (EVP_DigestInit_ex(context->handle.get(), EVP_sha256(), nullptr) != 1) {
    return;
  }
  context_ = std::move(context);
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&& other) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept = default;

bool Sha256::update(const std::uint8_t* data, std::size_t size) {
  if (context_ == nullptr) return false;
  // Returns before the library call, so data may be null here.
  if (size == 0) return true;
  if (EVP_DigestUpdate(context_->handle.get(), data, size) != 1) {
    // The context now holds part of the bytes: no digest may come of it.
    context_.reset();
    return false;
  }
  return true;
}

bool Sha256::update(std::string_view bytes) {
  return update(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                bytes.size());
}

std::optional<Sha256Digest> Sha256::finish() {
  if (context_ == nullptr) return std::nullopt;
  // Moved out first, so the object is spent whether finishing works or not.
  const std::unique_ptr<Context> context = std::move(context_);
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context->handle.get(), digest.data(), &length) != 1 ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

std::optional<Sha256Digest> sha256Of(std::string_view bytes) {
  Sha256 hash;
  if (!hash.update(bytes)) return std::nullopt;
  return hash.finish();
}

std::string hexOf(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (std::uint8_t byte : digest) {
    // High nibble first: byte 0x3a gives '3' then 'a'.
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0f]);
  }
  return hex;
}

}  // namespace lirabel::platform
