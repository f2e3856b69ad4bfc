#pragma once
// The service's regional settings (number, date and time formats). They live in the
// current user's key "Control Panel\International" of our key/value store, under the value
// names Windows uses (sDecimal, sThousand, sShortDate, sShortTime, sTimeFormat, s1159, s2359);
// a value that is not there reads as the system default of the table below.
#include <functional>
#include <string>
#include <string_view>

namespace zuzudid::shared {

struct RegionalSettings {
  std::string decimalSeparator;
  std::string thousandSeparator;
  std::string shortDateFormat;
  std::string shortTimeFormat;
  std::string timeFormat;
  std::string amSymbol;
  std::string pmSymbol;
  bool operator==(const RegionalSettings&) const = default;
};

// What is assumed when nothing is set: ".", ",", "M/d/yyyy", "h:mm tt", "h:mm:ss tt", "AM", "PM".
RegionalSettings defaultRegionalSettings();
// What the family's programs expect: ",", ".", "dd/MM/yyyy", "HH:mm", "HH:mm:ss", "", "".
RegionalSettings expectedRegionalSettings();

// The settings now in force for this process.
RegionalSettings currentRegionalSettings();
// Writes all seven values. Throws registry::RegistryError when the store cannot be written.
void writeRegionalSettings(const RegionalSettings& settings);

// Tells this process's listeners that a settings section ("intl") changed; returns 0 when
// every listener took it, otherwise the first listener's non-zero answer.
using SettingChangeListener = std::function<int(std::string_view section)>;
int addSettingChangeListener(SettingChangeListener listener);  // returns an id
void removeSettingChangeListener(int id);
int broadcastSettingChange(std::string_view section);

} // namespace zuzudid::shared
