#pragma once
// What the running server writes for others to read: audit entries (one JSON object a line)
// and the Prometheus text of its metrics.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zuzudid::e2e {

// Each line of text parsed as JSON; throws on a line that is not.
std::vector<nlohmann::json> jsonLines(const std::string& text);

// The value of the series line "name{labels} value" of a metrics text; nullopt when absent.
std::optional<double> seriesValue(const std::string& metrics, const std::string& series);

}  // namespace zuzudid::e2e
