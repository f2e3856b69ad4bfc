/*
 * Runs a test under chosen locale variables. The constructor records LC_ALL, LC_TIME, LC_NUMERIC
 * and LANG, sets the ones given and unsets the rest. The destructor puts each recorded value back,
 * or unsets the variable again. localeInstalled and the macro let a test skip itself when a named
 * locale cannot be loaded.
 */
#pragma once
// The locale variables of the environment, set for one test and put back afterwards.
#include <gtest/gtest.h>
#include <locale.h>

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace zuzudid::testing {

class ScopedLocaleEnvironment {
 public:
  // Every variable not given is unset for the scope.
  explicit ScopedLocaleEnvironment(std::initializer_list<std::pair<std::string, std::string>> list) {
    // A name given twice keeps its first value, because the map's range constructor ignores later
    // duplicates; names other than the four handled below are ignored.
    const std::map<std::string, std::string> values(list.begin(), list.end());
    for (const char* name : {"LC_ALL", "LC_TIME", "LC_NUMERIC", "LANG"}) {
      const char* old = std::getenv(name);
      // nullopt records that the variable was unset, so the destructor unsets it rather than
      // setting it to an empty value.
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
      const auto it = values.find(name);
      if (it != values.end()) {
        ::setenv(name, it->second.c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~ScopedLocaleEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedLocaleEnvironment(const ScopedLocaleEnvironment&) = delete;
  ScopedLocaleEnvironment& operator=(const ScopedLocaleEnvironment&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// newlocale returns null when the locale cannot be loaded; the handle is freed at once, because
// only the check is needed.
inline bool localeInstalled(const std::string& name) {
  const locale_t l = ::newlocale(LC_ALL_MASK, name.c_str(), nullptr);
  if (l == nullptr) return false;
  ::freelocale(l);
  return true;
}

}  // namespace zuzudid::testing

// Skips the test when the locale is not generated on this machine.
#define ZUZUDID_REQUIRE_LOCALE(name)                                                                      \
  do {                                                                                                    \
    if (!::zuzudid::testing::localeInstalled(name))                                                       \
      GTEST_SKIP() << "locale " << (name) << " is not installed (scripts/install-deps.sh test makes it)"; \
  } while (0)
