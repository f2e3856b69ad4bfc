/*
 * Builds ServiceAccount values from the password and group databases and answers whether such an
 * account may reach a path. named and current read a password entry through fromPasswd, then
 * fillGroups adds the primary group's name and the full group list; current falls back to the bare
 * effective ids when there is no entry. accessError chooses one of three ways: the kernel's own
 * check when the account is this process's, a forked child that takes on the account's ids when
 * running as root, and otherwise the file's permission bits.
 */
#include "service/service_account.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zuzudid::service {
namespace {

std::optional<ServiceAccount> fromPasswd(const passwd* pw) {
  if (pw == nullptr) return std::nullopt;
  ServiceAccount a;
  a.name = pw->pw_name ? pw->pw_name : "";
  a.uid = pw->pw_uid;
  a.gid = pw->pw_gid;
  a.home = pw->pw_dir ? pw->pw_dir : "";
  return a;
}

void fillGroups(ServiceAccount& a) {
  if (const group* gr = ::getgrgid(a.gid); gr != nullptr && gr->gr_name != nullptr)
    a.groupName = gr->gr_name;
  else
    a.groupName = std::to_string(a.gid);
  int count = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // getgrouplist returns -1 when the list does not fit and sets count to the size it needs; the
  // buffer then grows to that size plus 32 and the call is retried. For example, with 40 groups
  // the first call fails, the buffer grows to 72, and the retry succeeds with count 40.
  while (::getgrouplist(a.name.c_str(), a.gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count) + 32);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<std::size_t>(count));
  // Keeps the header's promise that groups always holds gid, whatever getgrouplist returned.
  if (std::find(groups.begin(), groups.end(), a.gid) == groups.end()) groups.push_back(a.gid);
  a.groups = std::move(groups);
}

// The permission bits of path for the account: owner, else group, else others.
int accessFromBits(const ServiceAccount& a, const std::filesystem::path& path, int mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  // Root passes every mode, but only after stat succeeds, so a missing path still yields ENOENT.
  if (a.uid == 0) return 0;
  mode_t bits;
  if (st.st_uid == a.uid)
    bits = (st.st_mode >> 6) & 7;
  else if (std::find(a.groups.begin(), a.groups.end(), st.st_gid) != a.groups.end())
    bits = (st.st_mode >> 3) & 7;
  else
    bits = st.st_mode & 7;
  // Only one class is consulted, as the kernel does. For example, R_OK|X_OK wants 5; owner bits
  // r-- give 4, and 4 & 5 is not 5, so the answer is EACCES.
  const mode_t wanted = ((mode & R_OK) ? 4 : 0) | ((mode & W_OK) ? 2 : 0) | ((mode & X_OK) ? 1 : 0);
  return (bits & wanted) == wanted ? 0 : EACCES;
}

// Root asks the kernel in a child that has become the account.
int accessAsAccount(const ServiceAccount& a, const std::filesystem::path& path, int mode) {
  const std::string p = path.string();
  const pid_t pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    // Groups and gid are changed before uid, because once uid is dropped the child may no longer
    // change them. Any failure exits with 255, which the parent turns into EPERM.
    if (::setgroups(a.groups.size(), a.groups.data()) != 0 || ::setresgid(a.gid, a.gid, a.gid) != 0 ||
        ::setresuid(a.uid, a.uid, a.uid) != 0)
      ::_exit(255);
    // The exit status carries the errno when it fits in 1–254, and EACCES otherwise.
    const int rc = ::faccessat(AT_FDCWD, p.c_str(), mode, AT_EACCESS);
    ::_exit(rc == 0 ? 0 : (errno > 0 && errno < 255 ? errno : EACCES));
  }
  int status = 0;
  // Waits again after EINTR; any other waitpid error is returned as it is.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return EPERM;
  return WEXITSTATUS(status);
}

}  // namespace

std::optional<ServiceAccount> ServiceAccount::named(const std::string& name) {
  auto a = fromPasswd(::getpwnam(name.c_str()));
  if (a) fillGroups(*a);
  return a;
}

ServiceAccount ServiceAccount::current() {
  auto a = fromPasswd(::getpwuid(::geteuid()));
  if (!a) {
    // An account without a password entry (a container's numeric user): what the ids say.
    a = ServiceAccount{};
    a->uid = ::geteuid();
    a->gid = ::getegid();
    a->name = std::to_string(a->uid);
    a->groupName = std::to_string(a->gid);
    a->groups = {a->gid};
    return *a;
  }
  fillGroups(*a);
  return *a;
}

ServiceAccount ServiceAccount::forService() {
  if (auto a = named(kServiceAccountName)) return *a;
  return current();
}

bool ServiceAccount::isCurrentProcess() const { return uid == ::geteuid() && gid == ::getegid(); }

int accessError(const ServiceAccount& account, const std::filesystem::path& path, int mode, bool* fromBitsOnly) {
  if (fromBitsOnly) *fromBitsOnly = false;
  if (account.isCurrentProcess()) return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0 ? 0 : errno;
  if (::geteuid() == 0) return accessAsAccount(account, path, mode);
  if (fromBitsOnly) *fromBitsOnly = true;
  return accessFromBits(account, path, mode);
}

}  // namespace zuzudid::service
