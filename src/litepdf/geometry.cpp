#include "litepdf/geometry.h"

#include <algorithm>

namespace zuzudid::litepdf {

double pointsPerUnit(unsigned unit) {
  switch (unit) {
    case 1: return 72.0 / 25.4;
    case 2: return 72.0 / 254.0;
    case 3: return 72.0 / 2540.0;
    case 4: return 72.0 / 25400.0;
    case 5: return 72.0;
    case 6: return 7.2;
    case 7: return 0.72;
    case 8: return 0.072;
    default: return 0.0;
  }
}

bool isKnownUnit(unsigned unit) { return unit >= 1 && unit <= 8; }

Box userRectToDefaultSpace(const Box& c, int rotate, double x, double y, double width, double height) {
  // (u, v): distance right of and below the visible top-left corner.
  auto map = [&](double u, double v, double& px, double& py) {
    switch (rotate) {
      case 90:  px = c.llx + v; py = c.lly + u; break;
      case 180: px = c.urx - u; py = c.lly + v; break;
      case 270: px = c.urx - v; py = c.ury - u; break;
      default:  px = c.llx + u; py = c.ury - v; break;
    }
  };
  double x1, y1, x2, y2;
  map(x, y, x1, y1);
  map(x + width, y + height, x2, y2);
  return Box{std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2)};
}

void visibleSize(const PageInfo& page, double& width, double& height) {
  const bool sideways = page.rotate == 90 || page.rotate == 270;
  width = sideways ? page.cropBox.height() : page.cropBox.width();
  height = sideways ? page.cropBox.width() : page.cropBox.height();
}

} // namespace zuzudid::litepdf
