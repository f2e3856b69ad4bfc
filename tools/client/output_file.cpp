// Output files appear whole or not at all: written beside the target, then renamed over it.
#include <sys/stat.h>

#include <cstring>
#include <string_view>
#include <system_error>

#include "client_tool.h"
#include "support/atomic_file.h"

namespace zuzudid::client_tool {

void writeFileReplacing(const std::filesystem::path& target, const std::vector<unsigned char>& bytes) {
  // The result gets the usual mode of a new file. (Reading the mask means setting it: fine in
  // this single-threaded tool.)
  const mode_t mask = ::umask(0);
  ::umask(mask);
  try {
    support::writeFileAtomically(target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                 0666 & ~mask);
  } catch (const std::system_error& e) {
    throw ToolError("Cannot write " + target.string() + ": " + std::strerror(e.code().value()) + ".");
  }
}

}  // namespace zuzudid::client_tool
