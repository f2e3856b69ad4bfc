#pragma once
// The small picture of a visible signature field: a framed box with the field's name and the
// signing date, in Helvetica (a standard font, so nothing is embedded).
#include <string>
#include <string_view>

namespace zuzudid::litepdf {

// Width of the Windows-1252 text in Helvetica at size 1, in text space units.
double helveticaWidth(std::string_view ansiText);

// Content stream of a form whose box is width x height points, drawn upright; nameAnsi is
// Windows-1252, dateText ASCII.
std::string signatureAppearanceContent(double width, double height, std::string_view nameAnsi,
                                       std::string_view dateText);

// The form XObject's /Matrix that turns the upright drawing to match a page rotation.
std::string appearanceMatrix(int rotate);

// The resource dictionary the content refers to (font /Helv).
std::string signatureAppearanceResources();

} // namespace zuzudid::litepdf
