#pragma once
// Units and the mapping of a rectangle as the user sees the page (origin at the top-left of
// the visible area, y downwards, after the page's rotation) onto default user space.
#include "litepdf/document.h"

namespace zuzudid::litepdf {

// The largest distance from a page's corner, in points, that a rectangle may reach: the
// implementation limit of PDF page coordinates (200 inches, 5080 mm).
inline constexpr double kMaxCoordinate = 14400;

// The rectangle x, y, width, height given in a unit (pointsPerUnit points each), in points,
// with a negative width or height turned into a positive one (llx, lly: the corner nearest the
// origin; urx, ury: the opposite one). Throws LibraryError(kErrorInvalidParameter) when a value
// is not finite or a corner lies beyond kMaxCoordinate.
Box signatureArea(double x, double y, double width, double height, double pointsPerUnit);

// Points (1/72 inch) per one of the unit (1 = mm ... 8 = 1/1000 inch); 0 for an unknown unit.
double pointsPerUnit(unsigned unit);
bool isKnownUnit(unsigned unit);

// The rectangle x, y, width, height (in points, from the visible top-left corner) on a page
// with this crop box and rotation, as a normalised box in default user space.
Box userRectToDefaultSpace(const Box& cropBox, int rotate, double x, double y, double width, double height);

// The page's visible width and height in points, as the user sees them.
void visibleSize(const PageInfo& page, double& width, double& height);

}  // namespace zuzudid::litepdf
