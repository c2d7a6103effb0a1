#pragma once

// Windows only: the security of the extraction directory and its marker.
// Created with it, they belong to the launcher's user alone from their first
// instant, whatever the permissions of the temporary path around them (a
// shared C:\Windows\Temp, say, where every user may create entries).

#include <cstddef>
#include <vector>

#include "base/error.h"
#include "base/win32.h"

namespace pelorun {

// A SID copied into memory of its own; empty stands for none.
using SidBytes = std::vector<std::byte>;

// Who the process runs as.
struct ProcessIdentity {
  SidBytes user;           // the token's user
  SidBytes app_container;  // the AppContainer's SID when the process runs in one, else empty
};

// Read from the process token once; later calls return the same value.
[[nodiscard]] const Result<ProcessIdentity>& current_process_identity();

// A self-relative security descriptor: the identity's user as owner and a
// protected DACL (nothing inherited from the parent) that grants full control
// to that user, and to the AppContainer if there is one, on the object and on
// everything created below it.
class PrivateSecurity {
 public:
  [[nodiscard]] static Result<PrivateSecurity> build(const ProcessIdentity& identity);

  [[nodiscard]] PSECURITY_DESCRIPTOR descriptor() const {
    return const_cast<std::byte*>(descriptor_.data());
  }
  // For the creating call, so the object never exists without this security.
  [[nodiscard]] SECURITY_ATTRIBUTES attributes() const {
    return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor(), FALSE};
  }

 private:
  explicit PrivateSecurity(std::vector<std::byte> descriptor) : descriptor_(std::move(descriptor)) {}
  std::vector<std::byte> descriptor_;
};

// Whether the object behind `handle` (opened with READ_CONTROL) is owned by
// the identity's user and has a DACL of its own (no entry inherited from the
// parent) that allows nobody else anything. The LocalSystem account may hold
// an entry too: Wine adds one of its own, and that account can do anything
// anyway.
[[nodiscard]] Result<bool> is_private_to(HANDLE handle, const ProcessIdentity& identity);

}  // namespace pelorun
