// The page layout of a report: paper, orientation and margins in mm, and what follows from
// them (the page size, the rows a page holds, the page count). The rules are those of
// LReport/LReport.h; every setting is checked here before a report takes it.
#pragma once
#include "LShared/Types.h"

namespace lreport {

// Heights of the parts of a page, in mm.
const double kTitleMm = 10;
const double kHeaderMm = 6;
const double kRowMm = 5;
// The least width between the left and right margins, in mm.
const double kMinWidthMm = 20;
// Bounds of the paper's sides, in mm.
const drel::luint32 kMinPaperMm = 50;
const drel::luint32 kMaxPaperMm = 1000;

struct PageSettings {
  drel::luint32 paperWidth = 210;
  drel::luint32 paperHeight = 297;
  bool landscape = false;
  drel::luint32 top = 10, left = 10, right = 10, bottom = 10;

  // The page as printed (landscape swaps the paper's sides).
  double WidthMm() const { return landscape ? paperHeight : paperWidth; }
  double HeightMm() const { return landscape ? paperWidth : paperHeight; }
  double UsableWidthMm() const { return WidthMm() - double(left) - double(right); }
  // Rows one page holds; 0 when the margins leave no room for one.
  drel::luint32 RowsPerPage() const;
  // Whether the paper is within its bounds and the margins leave room for a row and
  // kMinWidthMm across.
  bool IsValid() const;
  // Pages for rows rows (at least 1). Requires IsValid.
  drel::luint32 PageCount(drel::luint32 rows) const;
};

// Millimetres to PostScript points.
inline double Points(double mm) { return mm * 72.0 / 25.4; }

}  // namespace lreport
