/*
 * Reads what the running server writes, line by line: every line of an audit text parsed as one
 * JSON value, or one series value picked out of a metrics text.
 */
#include "e2e/server_records.h"

#include <sstream>

namespace zuzudid::e2e {

std::vector<nlohmann::json> jsonLines(const std::string& text) {
  std::vector<nlohmann::json> entries;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) entries.push_back(nlohmann::json::parse(line));
  return entries;
}

std::optional<double> seriesValue(const std::string& metrics, const std::string& series) {
  std::istringstream in(metrics);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  return std::nullopt;
}

}  // namespace zuzudid::e2e
