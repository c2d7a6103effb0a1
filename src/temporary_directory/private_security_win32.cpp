/*
 * Reads from the process token who the process runs as, builds from that identity the security
 * descriptor for new objects, and checks an opened object's owner and DACL against it. The
 * identity is read once and kept, so that building and checking can work from the same SIDs. SIDs
 * are copied out of the token buffers, because those are freed when the reading function returns.
 * The check accepts the entries that the builder writes, and LocalSystem's besides.
 */
#include "temporary_directory/private_security.h"

#include <aclapi.h>

#include <cstring>
#include <memory>

#include "base/file.h"
#include "base/local_memory.h"
#include "base/os_error.h"

namespace pelorun {

namespace {

// The SID passed in must be valid, since GetLengthSid does not report a bad one.
SidBytes copy_sid(PSID sid) {
  const DWORD length = GetLengthSid(sid);
  SidBytes bytes(length);
  std::memcpy(bytes.data(), sid, length);
  return bytes;
}

PSID as_sid(const SidBytes& bytes) { return const_cast<std::byte*>(bytes.data()); }

// An empty SidBytes matches no SID, so an absent AppContainer never reaches EqualSid.
bool same_sid(PSID sid, const SidBytes& bytes) { return !bytes.empty() && EqualSid(sid, as_sid(bytes)) != FALSE; }

// One block of token information, sized by asking first.
Result<std::vector<std::byte>> token_information(HANDLE token, TOKEN_INFORMATION_CLASS which) {
  DWORD size = 0;
  // Without a buffer this call is expected to fail and only report the needed size; a size still
  // zero means the question itself failed.
  GetTokenInformation(token, which, nullptr, 0, &size);
  if (size == 0) {
    return fail(last_os_error());
  }
  std::vector<std::byte> buffer(size);
  if (!GetTokenInformation(token, which, buffer.data(), size, &size)) {
    return fail(last_os_error());
  }
  return buffer;
}

Result<ProcessIdentity> read_process_identity() {
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
    return fail(last_os_error());
  }
  const KernelHandle token(raw_token);
  PELORUN_TRY_ASSIGN(const std::vector<std::byte> user, token_information(token.get(), TokenUser));
  ProcessIdentity identity;
  // The Sid pointer leads into the `user` buffer, which dies with this function, so the SID is
  // copied.
  identity.user = copy_sid(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);

  // Systems before Windows 8 (and Wine) do not know the question: no container.
  DWORD in_container = 0;
  DWORD size = 0;
  if (GetTokenInformation(token.get(), TokenIsAppContainer, &in_container, sizeof in_container, &size) &&
      in_container != 0) {
    PELORUN_TRY_ASSIGN(const std::vector<std::byte> container,
                       token_information(token.get(), TokenAppContainerSid));
    const PSID sid = reinterpret_cast<const TOKEN_APPCONTAINER_INFORMATION*>(container.data())->TokenAppContainer;
    if (sid != nullptr) {
      identity.app_container = copy_sid(sid);
    }
  }
  return identity;
}

}  // namespace

const Result<ProcessIdentity>& current_process_identity() {
  // Initialised once even when threads race here. A failure is kept too, so the read is never
  // retried.
  static const Result<ProcessIdentity> identity = read_process_identity();
  return identity;
}

Result<PrivateSecurity> PrivateSecurity::build(const ProcessIdentity& identity) {
  if (identity.user.empty()) {
    return fail(ErrorKind::other, "the process has no user to give the directory to");
  }
  std::vector<const SidBytes*> grantees{&identity.user};
  if (!identity.app_container.empty()) {
    grantees.push_back(&identity.app_container);
  }
  DWORD acl_size = sizeof(ACL);
  for (const SidBytes* sid : grantees) {
    // SidStart, a DWORD inside ACCESS_ALLOWED_ACE, already stands for the SID's first four bytes,
    // so it is taken off to avoid counting them twice. One 28-byte SID adds 12 - 4 + 28 = 36 to
    // the ACL header's 8, giving 44.
    acl_size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + static_cast<DWORD>(sid->size());
  }
  std::vector<std::byte> acl_buffer(acl_size);
  const auto acl = reinterpret_cast<PACL>(acl_buffer.data());
  if (!InitializeAcl(acl, acl_size, ACL_REVISION)) {
    return fail(last_os_error());
  }
  for (const SidBytes* sid : grantees) {
    // Inherited by files (OI) and folders (CI) below, which so get no other entry.
    if (!AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS,
                               as_sid(*sid))) {
      return fail(last_os_error());
    }
  }

  SECURITY_DESCRIPTOR absolute{};
  if (!InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorOwner(&absolute, as_sid(identity.user), FALSE) ||
      !SetSecurityDescriptorDacl(&absolute, TRUE, acl, FALSE) ||
      // Protected: the parent's inheritable entries (Everyone, Users ...) stay out.
      !SetSecurityDescriptorControl(&absolute, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return fail(last_os_error());
  }
  DWORD size = 0;
  // The absolute descriptor only points at the identity's SID and at acl_buffer, which is freed on
  // return; the self-relative form packs everything into one block. This first call just asks for
  // its size.
  MakeSelfRelativeSD(&absolute, nullptr, &size);
  std::vector<std::byte> self_relative(size);
  if (size == 0 || !MakeSelfRelativeSD(&absolute, self_relative.data(), &size)) {
    return fail(last_os_error());
  }
  return PrivateSecurity(std::move(self_relative));
}

Result<bool> is_private_to(HANDLE handle, const ProcessIdentity& identity) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw_descriptor = nullptr;
  const DWORD code = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     &owner, nullptr, &dacl, nullptr, &raw_descriptor);
  if (code != ERROR_SUCCESS) {
    return fail(os_error(code));
  }
  // `owner` and `dacl` point into this block, so it has to live until the last comparison.
  const std::unique_ptr<void, LocalFreeDeleter> descriptor(raw_descriptor);
  // A NULL DACL lets everyone in.
  if (owner == nullptr || !same_sid(owner, identity.user) || dacl == nullptr) {
    return false;
  }
  SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
  PSID raw_system = nullptr;
  if (!AllocateAndInitializeSid(&nt_authority, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &raw_system)) {
    return fail(last_os_error());
  }
  const std::unique_ptr<void, decltype(&FreeSid)> system(raw_system, &FreeSid);
  // A DACL with no entries passes, as it grants nobody access.
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    void* ace = nullptr;
    if (!GetAce(dacl, index, &ace)) {
      return fail(last_os_error());
    }
    // An inherited entry means the parent's DACL flows in: not protected.
    // (The protected flag itself is not asked for: Wine does not keep it.)
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERITED_ACE)) {
      return false;
    }
    // The type check above makes this cast valid; deny entries, for example, have already returned
    // false.
    const PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (!same_sid(sid, identity.user) && !same_sid(sid, identity.app_container) && !EqualSid(sid, system.get())) {
      return false;
    }
  }
  return true;
}

}  // namespace pelorun
