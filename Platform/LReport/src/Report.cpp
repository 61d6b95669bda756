/*
 * Keeps one report's content and renders page ranges of it to PDF or PNG bytes on request. Setters
 * check a new layout or preview value before storing it, and counting and rendering read the
 * stored values at call time, so a change affects the next print but not buffers already handed
 * out. Finished prints, and requests that select no page, leave a line in a bounded log.
 */
#include "Report.h"

#include <cstdlib>

#include "LShared/Exceptions.h"

using drel::luint32;
using drel::String;

namespace lreport {

namespace {

// Limit per side. The image surface takes 4 bytes a pixel, so 4096 x 4096 needs 64 MiB.
const luint32 kMaxPreviewPixels = 4096;
const luint32 kMinZoom = 10;
const luint32 kMaxZoom = 1000;
const size_t kLogLines = 100;

[[noreturn]] void OutOfRange(const char* what) { throw drel::xFeatureError(drel::kErrReportSetting, String(what)); }

std::string Pages(luint32 first, luint32 last) {
  // Equal ends give the singular: (3, 3) is "page 3", (2, 5) is "pages 2-5".
  return first == last ? "page " + std::to_string(first) : "pages " + std::to_string(first) + "-" + std::to_string(last);
}

}  // namespace

// mLock is declared first, so the document is locked before the content is stored, and the lock is
// destroyed last.
Report::Report(const String& projectPath, const String& document, ReportContent content, const std::string& logLine)
    : mLock(projectPath, document), mContent(std::move(content)) {
  Log(logLine);
}

void* Report::QueryInterface(luint32 iid) {
  static const drel::InterfaceEntry kTable[] = {
      INTERFACE_ITEM(Report, drel::lsql::I_LReport, 1),
      INTERFACE_ITEM(Report, drel::lsql::I_LReport, drel::lsql::I_LReport::kIID),
      INTERFACE_END};
  return drel::InterfaceTableQueryInterface(this, kTable, iid);
}

void Report::Log(const std::string& line) {
  // The oldest lines go first: the 101st line pushes out the 1st.
  mLog.push_back(line);
  while (mLog.size() > kLogLines) mLog.pop_front();
}

String Report::get_Logs() {
  std::string text;
  for (const std::string& line : mLog) text += line + "\n";
  return String::FromUTF8(text);
}

drel::lint32 Report::get_PageCount() { return drel::lint32(mPage.PageCount(luint32(mContent.rows.size()))); }

// Both outputs are cleared first and set only after a successful render, so an exception or an
// empty range leaves null and 0.
void Report::PrintToBuffer(drel::lint32 format, luint32 first, luint32 second, drel::luint8** buffer,
                           drel::luint64* size) {
  *buffer = nullptr;
  *size = 0;
  const luint32 pages = mPage.PageCount(luint32(mContent.rows.size()));
  RenderedBuffer out;
  if (format == drel::lsql::kFormatPdf) {
    // Zero means an open end, and the end is cut to the last page. With 5 pages, (0, 0) prints 1-5
    // and (3, 9) prints 3-5, while (4, 2) and (6, 0) print nothing.
    const luint32 from = first == 0 ? 1 : first;
    const luint32 to = second == 0 || second > pages ? pages : second;
    if (from > pages || from > to) {
      Log("Nothing to print: " + Pages(first, second) + " of " + std::to_string(pages) + ".");
      return;
    }
    out = RenderPdf(mContent, mPage, from, to);
    Log("Printed " + Pages(from, to) + " as PDF, " + std::to_string(out.size) + " bytes.");
  } else if (format == drel::lsql::kFormatPngPreview) {
    // A preview shows the single page first and ignores second; here 0 selects nothing instead of
    // page 1.
    if (first == 0 || first > pages) {
      Log("Nothing to preview: page " + std::to_string(first) + " of " + std::to_string(pages) + ".");
      return;
    }
    out = RenderPng(mContent, mPage, first, mPreviewWidth, mPreviewHeight, mPreviewZoom);
    Log("Previewed page " + std::to_string(first) + " as PNG, " + std::to_string(out.size) + " bytes.");
  } else {
    throw drel::xFeatureError(drel::kErrFeature, String("report format ") + drel::toString(format));
  }
  *buffer = out.data;
  *size = out.size;
}

// Must stay std::free, since the renderer grows its buffer with std::realloc; null is accepted.
void Report::FreeBuffer(drel::luint8* buffer) { std::free(buffer); }

// Setters pass a changed copy, so a refused value leaves mPage as it was.
void Report::Apply(const PageSettings& settings, const char* what) {
  if (!settings.IsValid()) OutOfRange(what);
  mPage = settings;
}

void Report::get_PaperSize(luint32& width, luint32& height) {
  width = mPage.paperWidth;
  height = mPage.paperHeight;
}

void Report::set_PaperSize(luint32 width, luint32 height) {
  PageSettings s = mPage;
  s.paperWidth = width;
  s.paperHeight = height;
  Apply(s, "paper size");
}

void Report::set_PaperOrientationLandscape(bool landscape) {
  PageSettings s = mPage;
  s.landscape = landscape;
  Apply(s, "orientation");
}

// The member pointer lets the four margins share one checked path.
void Report::SetMargin(luint32 PageSettings::*margin, luint32 value, const char* what) {
  PageSettings s = mPage;
  s.*margin = value;
  Apply(s, what);
}

void Report::set_TopMargin(luint32 margin) { SetMargin(&PageSettings::top, margin, "top margin"); }
void Report::set_LeftMargin(luint32 margin) { SetMargin(&PageSettings::left, margin, "left margin"); }
void Report::set_RightMargin(luint32 margin) { SetMargin(&PageSettings::right, margin, "right margin"); }
void Report::set_BottomMargin(luint32 margin) { SetMargin(&PageSettings::bottom, margin, "bottom margin"); }

// Both bounds are inclusive: zoom 10 and 1000 pass, 9 raises and keeps the old zoom.
void Report::SetBounded(luint32& setting, luint32 value, luint32 least, luint32 most, const char* what) {
  if (value < least || value > most) OutOfRange(what);
  setting = value;
}

void Report::set_PreviewWidth(luint32 width) { SetBounded(mPreviewWidth, width, 1, kMaxPreviewPixels, "preview width"); }
void Report::set_PreviewHeight(luint32 height) {
  SetBounded(mPreviewHeight, height, 1, kMaxPreviewPixels, "preview height");
}
void Report::set_PreviewZoom(luint32 zoom) { SetBounded(mPreviewZoom, zoom, kMinZoom, kMaxZoom, "preview zoom"); }

}  // namespace lreport
