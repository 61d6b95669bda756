#include "Layout.h"

#include <cmath>

namespace lreport {

drel::luint32 PageSettings::RowsPerPage() const {
  const double room = HeightMm() - double(top) - double(bottom) - kTitleMm - kHeaderMm;
  // The small allowance keeps a room of exactly n rows from losing one to rounding.
  return room < kRowMm ? 0 : drel::luint32(std::floor(room / kRowMm + 1e-9));
}

bool PageSettings::IsValid() const {
  if (paperWidth < kMinPaperMm || paperWidth > kMaxPaperMm || paperHeight < kMinPaperMm ||
      paperHeight > kMaxPaperMm)
    return false;
  return UsableWidthMm() >= kMinWidthMm && RowsPerPage() >= 1;
}

drel::luint32 PageSettings::PageCount(drel::luint32 rows) const {
  const drel::luint32 perPage = RowsPerPage();
  if (rows == 0 || perPage == 0) return 1;
  return (rows + perPage - 1) / perPage;
}

}  // namespace lreport
