#pragma once
// What this build is: the project's version and the git commit it was configured from.
#include <string>
#include <string_view>

namespace zuzudid::support {

// "0.1.0"
std::string_view buildVersion();
// The abbreviated commit hash, or "unknown" when the sources were not a git checkout.
std::string_view buildCommit();
// "<program> <version> (commit <commit>)", the line --version prints.
std::string versionLine(std::string_view program);

}  // namespace zuzudid::support
