#include "shared/regional_settings.h"

#include <map>
#include <mutex>

#include "shared/registry_store.h"

namespace zuzudid::shared {

namespace {

constexpr const char* kKey = "Control Panel\\International";

std::mutex gListenersMutex;
std::map<int, SettingChangeListener> gListeners;
int gNextListener = 1;

struct Field {
  const char* name;
  std::string RegionalSettings::*member;
};
constexpr Field kFields[] = {
    {"sDecimal", &RegionalSettings::decimalSeparator}, {"sThousand", &RegionalSettings::thousandSeparator},
    {"sShortDate", &RegionalSettings::shortDateFormat}, {"sShortTime", &RegionalSettings::shortTimeFormat},
    {"sTimeFormat", &RegionalSettings::timeFormat},     {"s1159", &RegionalSettings::amSymbol},
    {"s2359", &RegionalSettings::pmSymbol}};

} // namespace

RegionalSettings defaultRegionalSettings() {
  return {".", ",", "M/d/yyyy", "h:mm tt", "h:mm:ss tt", "AM", "PM"};
}

RegionalSettings expectedRegionalSettings() {
  return {",", ".", "dd/MM/yyyy", "HH:mm", "HH:mm:ss", "", ""};
}

RegionalSettings currentRegionalSettings() {
  RegionalSettings s = defaultRegionalSettings();
  const auto store = registry::Store::process();
  for (const auto& f : kFields)
    if (auto v = store.readString(registry::Root::CurrentUser, kKey, f.name)) s.*f.member = *v;
  return s;
}

void writeRegionalSettings(const RegionalSettings& settings) {
  const auto store = registry::Store::process();
  for (const auto& f : kFields) store.writeValue(registry::Root::CurrentUser, kKey, f.name, settings.*f.member);
}

int addSettingChangeListener(SettingChangeListener listener) {
  std::lock_guard lock(gListenersMutex);
  const int id = gNextListener++;
  gListeners.emplace(id, std::move(listener));
  return id;
}

void removeSettingChangeListener(int id) {
  std::lock_guard lock(gListenersMutex);
  gListeners.erase(id);
}

int broadcastSettingChange(std::string_view section) {
  std::map<int, SettingChangeListener> listeners;
  {
    std::lock_guard lock(gListenersMutex);
    listeners = gListeners;
  }
  int result = 0;
  for (auto& [id, listener] : listeners) {
    const int answer = listener(section);
    if (answer != 0 && result == 0) result = answer;
  }
  return result;
}

} // namespace zuzudid::shared
