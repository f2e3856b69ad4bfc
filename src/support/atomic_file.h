#pragma once
// Crash-safe replacement of a whole file.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace zuzudid::support {

// Writes bytes to a new file beside path, flushes it to disk and renames it over path, so that a
// reader (or a crash) sees the old contents or the new ones, never a part. mode gives the
// permission bits; without it the file keeps those of the file it replaces (0644 for a new
// one). On failure the new file is removed, path is left as it was, and std::system_error is
// thrown with the errno of the failed step (its text names path).
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         std::optional<mode_t> mode = std::nullopt);

}  // namespace zuzudid::support
