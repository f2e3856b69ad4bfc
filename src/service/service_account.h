#pragma once
// The account the service runs as, and what that account may do with a path — asked of the
// kernel as that account where this process can (same account, or root), judged from the
// permission bits otherwise.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zuzudid::service {

// The dedicated account that /INSTALL and the package create.
inline constexpr const char* kServiceAccountName = "zuzudid";

struct ServiceAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string groupName;  // of gid; the number as text when it has no name
  std::filesystem::path home;
  std::vector<gid_t> groups;  // every group of the account, gid included

  // The named account; nullopt when there is none.
  static std::optional<ServiceAccount> named(const std::string& name);
  // The account of this process (effective user).
  static ServiceAccount current();
  // kServiceAccountName when that account exists, else the current one.
  static ServiceAccount forService();

  bool isCurrentProcess() const;
};

// 0 when account may access path with mode (R_OK, W_OK, X_OK combined), else the errno that
// tells why not (EACCES, ENOENT, EROFS, ...). fromBitsOnly, when given, is set to true when the
// answer comes from the permission bits of path alone (another account, and no root to ask the
// kernel as that account).
int accessError(const ServiceAccount& account, const std::filesystem::path& path, int mode,
                bool* fromBitsOnly = nullptr);

}  // namespace zuzudid::service
