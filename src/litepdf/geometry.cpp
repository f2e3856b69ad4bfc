/*
 * Turns unit codes into points and places a signature rectangle on a page. It scales, normalises
 * and bounds-checks the rectangle, maps it from the visible top-left corner into default user
 * space for the page's rotation, and reports the page size as it is seen.
 */
#include "litepdf/geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "litepdf/errors.h"

namespace zuzudid::litepdf {

// Metric codes divide 72 by 25.4 times 1, 10, 100 or 1000, and inch codes divide 72 the same way;
// unit 1 gives about 2.835 and unit 6 gives 7.2.
double pointsPerUnit(unsigned unit) {
  switch (unit) {
    case 1:
      return 72.0 / 25.4;
    case 2:
      return 72.0 / 254.0;
    case 3:
      return 72.0 / 2540.0;
    case 4:
      return 72.0 / 25400.0;
    case 5:
      return 72.0;
    case 6:
      return 7.2;
    case 7:
      return 0.72;
    case 8:
      return 0.072;
    default:
      return 0.0;
  }
}

bool isKnownUnit(unsigned unit) { return unit >= 1 && unit <= 8; }

Box signatureArea(double x, double y, double width, double height, double ppu) {
  Box b{x * ppu, y * ppu, (x + width) * ppu, (y + height) * ppu};
  // Example with ppu 1: x 10 and width -4 give llx 10 and urx 6, which are swapped to 6 and 10.
  if (b.urx < b.llx) std::swap(b.llx, b.urx);
  if (b.ury < b.lly) std::swap(b.lly, b.ury);
  for (const double v : {b.llx, b.lly, b.urx, b.ury}) {
    // The limit itself is allowed, also when a unit's factor rounds a hair past it.
    if (!std::isfinite(v) || std::fabs(v) > kMaxCoordinate + 1e-6) {
      char text[256];
      std::snprintf(text, sizeof text,
                    "The signature rectangle (x %g, y %g, width %g, height %g) reaches beyond %g points (5080 mm) "
                    "from the page's corner, the limit of PDF page coordinates",
                    x, y, width, height, kMaxCoordinate);
      throw LibraryError(kErrorInvalidParameter, text);
    }
  }
  return b;
}

Box userRectToDefaultSpace(const Box& c, int rotate, double x, double y, double width, double height) {
  // (u, v): distance right of and below the visible top-left corner.
  auto map = [&](double u, double v, double& px, double& py) {
    // Example with rotate 90 and a crop box at the origin: u 10, v 20 gives px 20, py 10. Any
    // rotate value other than 90, 180 or 270 maps unrotated.
    switch (rotate) {
      case 90:
        px = c.llx + v;
        py = c.lly + u;
        break;
      case 180:
        px = c.urx - u;
        py = c.lly + v;
        break;
      case 270:
        px = c.urx - v;
        py = c.ury - u;
        break;
      default:
        px = c.llx + u;
        py = c.ury - v;
        break;
    }
  };
  double x1, y1, x2, y2;
  map(x, y, x1, y1);
  map(x + width, y + height, x2, y2);
  // Rotation can reverse the order of the corners, so min and max rebuild a normalised box.
  return Box{std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2)};
}

void visibleSize(const PageInfo& page, double& width, double& height) {
  const bool sideways = page.rotate == 90 || page.rotate == 270;
  width = sideways ? page.cropBox.height() : page.cropBox.width();
  height = sideways ? page.cropBox.width() : page.cropBox.height();
}

}  // namespace zuzudid::litepdf
