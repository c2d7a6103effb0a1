/*
 * Implements Sha256 on CNG, with the functions looked up at run time. create() checks that all of
 * them were found before it makes a State, and State then owns the algorithm and hash handles.
 * update() and finish() use the hash handle, so they need an object that has not been moved from.
 * Failures carry the function's name and its status.
 */
#include <cstdio>

#include "base/sha256.h"
#include "base/system_library.h"
#include "base/win32.h"

namespace pelorun {

namespace {

// bcrypt.dll is loaded on first use, from the system directory only.
using BcryptHandle = void*;
using OpenAlgorithmProvider = LONG(WINAPI*)(BcryptHandle*, const wchar_t*, const wchar_t*, ULONG);
using CloseAlgorithmProvider = LONG(WINAPI*)(BcryptHandle, ULONG);
using CreateHash = LONG(WINAPI*)(BcryptHandle, BcryptHandle*, UCHAR*, ULONG, UCHAR*, ULONG, ULONG);
using HashData = LONG(WINAPI*)(BcryptHandle, UCHAR*, ULONG, ULONG);
using FinishHash = LONG(WINAPI*)(BcryptHandle, UCHAR*, ULONG, ULONG);
using DestroyHash = LONG(WINAPI*)(BcryptHandle);

struct Bcrypt {
  OpenAlgorithmProvider open_algorithm_provider = nullptr;
  CloseAlgorithmProvider close_algorithm_provider = nullptr;
  CreateHash create_hash = nullptr;
  HashData hash_data = nullptr;
  FinishHash finish_hash = nullptr;
  DestroyHash destroy_hash = nullptr;

  // Guards every use of the pointers: create() makes no State unless this holds, so the other
  // methods and ~State call them without null checks.
  [[nodiscard]] bool complete() const {
    return open_algorithm_provider && close_algorithm_provider && create_hash && hash_data && finish_hash &&
           destroy_hash;
  }
};

template <class Function>
Function find(const char* name) {
  return as_function<Function>(find_system_function(L"bcrypt.dll", name));
}

// The lookup happens once, on the first call, and the results are kept for the life of the
// process. The initializers follow the order of the fields in Bcrypt.
const Bcrypt& bcrypt() {
  static const Bcrypt functions{
      find<OpenAlgorithmProvider>("BCryptOpenAlgorithmProvider"),
      find<CloseAlgorithmProvider>("BCryptCloseAlgorithmProvider"),
      find<CreateHash>("BCryptCreateHash"),
      find<HashData>("BCryptHashData"),
      find<FinishHash>("BCryptFinishHash"),
      find<DestroyHash>("BCryptDestroyHash"),
  };
  return functions;
}

// The status is printed as unsigned hex, the usual way to write an NTSTATUS: -1073741811 appears
// as 0xC000000D.
Error bcrypt_error(const char* function, LONG status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  return Error(ErrorKind::other, std::string("SHA-256: ") + function + " failed (status " + code + ")");
}

}  // namespace

struct Sha256::State {
  BcryptHandle algorithm = nullptr;
  BcryptHandle hash = nullptr;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // The hash goes before the provider it was created from. Null handles are skipped, so a State
  // that create() filled only halfway is cleaned up properly.
  ~State() {
    if (hash != nullptr) {
      bcrypt().destroy_hash(hash);
    }
    if (algorithm != nullptr) {
      bcrypt().close_algorithm_provider(algorithm, 0);
    }
  }
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::create() {
  const Bcrypt& functions = bcrypt();
  if (!functions.complete()) {
    return fail(ErrorKind::other, "SHA-256: bcrypt.dll is missing from the system directory");
  }
  auto state = std::make_unique<State>();
  // A negative status is a failure; zero and positive ones count as success.
  if (const LONG status = functions.open_algorithm_provider(&state->algorithm, L"SHA256", nullptr, 0);
      status < 0) {
    // Keeps ~State from closing a handle that was not opened.
    state->algorithm = nullptr;
    return fail(bcrypt_error("BCryptOpenAlgorithmProvider", status));
  }
  // Since Windows 7 CNG allocates the hash object itself when given none.
  if (const LONG status = functions.create_hash(state->algorithm, &state->hash, nullptr, 0, nullptr, 0, 0);
      status < 0) {
    // Only the hash is forgotten here; ~State still closes the algorithm provider that opened
    // successfully.
    state->hash = nullptr;
    return fail(bcrypt_error("BCryptCreateHash", status));
  }
  return Sha256(std::move(state));
}

Status Sha256::update(std::span<const std::byte> bytes) {
  // BCryptHashData takes a 32-bit length.
  constexpr std::size_t max_piece = 1u << 30;
  // 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB; empty input makes no call at all and succeeds.
  while (!bytes.empty()) {
    const std::span<const std::byte> piece = bytes.first(std::min(bytes.size(), max_piece));
    // The parameter type is not const, though BCryptHashData only reads the buffer, so the cast
    // changes nothing for the caller.
    auto* data = reinterpret_cast<UCHAR*>(const_cast<std::byte*>(piece.data()));
    if (const LONG status = bcrypt().hash_data(state_->hash, data, static_cast<ULONG>(piece.size()), 0);
        status < 0) {
      return fail(bcrypt_error("BCryptHashData", status));
    }
    bytes = bytes.subspan(piece.size());
  }
  return {};
}

Result<Sha256Digest> Sha256::finish() {
  Sha256Digest digest{};
  // The size passed must match the algorithm's digest length, which is 32 bytes for SHA-256.
  if (const LONG status = bcrypt().finish_hash(state_->hash, reinterpret_cast<UCHAR*>(digest.data()),
                                               static_cast<ULONG>(digest.size()), 0);
      status < 0) {
    return fail(bcrypt_error("BCryptFinishHash", status));
  }
  return digest;
}

}  // namespace pelorun
