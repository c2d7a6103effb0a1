/*
 * Implements Sha256 on OpenSSL's EVP interface. create() sets up a context for SHA-256, update()
 * feeds it and finish() extracts the digest; each failed call becomes an Error through
 * crypto_error. A moved-from object has no state, so update() and finish() must not be called on
 * it.
 */
#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/sha256.h"

namespace pelorun {

struct Sha256::State {
  struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context;
};

namespace {

// Must run right after the failed call, while the library's error queue still describes it.
Error crypto_error(std::string_view what) {
  // The library's queue holds why; its first entry is the root.
  const unsigned long code = ERR_get_error();
  std::string text = "SHA-256: " + std::string(what) + " failed";
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += std::string(" (") + reason + ")";
  }
  // Drops the remaining entries, so that a later failure does not report a reason left over from
  // this one.
  ERR_clear_error();
  return Error(ErrorKind::other, std::move(text));
}

}  // namespace

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::create() {
  auto state = std::make_unique<State>();
  state->context.reset(EVP_MD_CTX_new());
  if (!state->context) {
    return fail(crypto_error("EVP_MD_CTX_new"));
  }
  // On failure `state` goes out of scope and its deleter frees the context.
  if (EVP_DigestInit_ex(state->context.get(), EVP_sha256(), nullptr) != 1) {
    return fail(crypto_error("EVP_DigestInit_ex"));
  }
  return Sha256(std::move(state));
}

Status Sha256::update(std::span<const std::byte> bytes) {
  if (EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size()) != 1) {
    return fail(crypto_error("EVP_DigestUpdate"));
  }
  return {};
}

Result<Sha256Digest> Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  // The length written must also be exactly 32, or the digest would be partly zero bytes.
  if (EVP_DigestFinal_ex(state_->context.get(), reinterpret_cast<unsigned char*>(digest.data()), &length) != 1 ||
      length != digest.size()) {
    return fail(crypto_error("EVP_DigestFinal_ex"));
  }
  return digest;
}

}  // namespace pelorun
