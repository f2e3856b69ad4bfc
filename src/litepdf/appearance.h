#pragma once
// The small picture of a visible signature field: a framed box with the field's name and the
// signing date, in the built-in typeface (embedded as a subset, see appearance_font.h).
#include <string>
#include <string_view>

namespace zuzudid::litepdf {

// The resource name of the typeface in the form's resources.
inline constexpr const char* kAppearanceFontResource = "F1";

struct SignatureAppearance {
  std::string content;  // the form's content stream
  std::string drawn;    // every character drawn (Windows-1252), for the font subset
};

// The drawing of a form whose box is width x height points, upright; nameAnsi is
// Windows-1252, dateText ASCII.
SignatureAppearance signatureAppearance(double width, double height, std::string_view nameAnsi,
                                        std::string_view dateText);

// The form XObject's /Matrix that turns the upright drawing to match a page rotation.
std::string appearanceMatrix(int rotate);

}  // namespace zuzudid::litepdf
