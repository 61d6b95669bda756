// Rendering of a report's pages with cairo, into memory. Needs no kernel lock: it reads
// only the content and settings given; renders are serialised by a lock of their own.
#pragma once
#include <string>
#include <vector>

#include "Layout.h"
#include "LShared/Types.h"

namespace lreport {

// What a report shows: its title, the names of its columns and its rows, as UTF-8 text
// without control characters (every row has one cell per column).
struct ReportContent {
  std::string title;
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
};

// A buffer from malloc that the caller frees with std::free (the library's FreeBuffer).
struct RenderedBuffer {
  drel::luint8* data = nullptr;
  drel::luint64 size = 0;
};

// The most bytes one rendering may produce; more raises xFeatureError 0x91501.
const drel::luint64 kMaxRenderedBytes = 256ull * 1024 * 1024;

// A PDF of pages first..last (1-based, within the page count), with the fixed creation
// date. Raises xFeatureError 0x91501 when cairo fails or the output grows too large.
RenderedBuffer RenderPdf(const ReportContent& content, const PageSettings& page, drel::luint32 first,
                         drel::luint32 last);
// A PNG of width x height pixels showing page (1-based, within the page count) scaled to
// fit at zoom 100 (percent). Same errors.
RenderedBuffer RenderPng(const ReportContent& content, const PageSettings& page, drel::luint32 pageNumber,
                         drel::luint32 width, drel::luint32 height, drel::luint32 zoom);

}  // namespace lreport
