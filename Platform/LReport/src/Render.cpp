#include "Render.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "LReport/LReport.h"
#include "LShared/Exceptions.h"

namespace lreport {

namespace {

const char kFont[] = "DejaVu Sans";
const double kTitlePoints = 14;
const double kTextPoints = 9;
const double kPaddingMm = 0.8;

[[noreturn]] void Fail(const char* what) { throw drel::xFeatureError(drel::kErrReportSetting, drel::String(what)); }

// One rendering at a time in the process. Renders run without the kernel lock; each has a
// cairo surface and context of its own, but the text they draw reaches cairo's font caches
// and fontconfig's process-wide configuration, set up on the first use, which this keeps
// from being raced. A leaf lock: held only while cairo draws into memory, no other lock is
// taken under it.
std::mutex& RenderMutex() {
  static std::mutex mutex;
  return mutex;
}

// Collects cairo's output in a growing malloc buffer, refusing more than kMaxRenderedBytes.
struct Sink {
  RenderedBuffer buffer;
  drel::luint64 capacity = 0;
  bool tooLarge = false;

  ~Sink() { std::free(buffer.data); }
  RenderedBuffer Take() {
    RenderedBuffer out = buffer;
    buffer = RenderedBuffer();
    return out;
  }
  static cairo_status_t Write(void* closure, const unsigned char* data, unsigned int length) {
    Sink* sink = static_cast<Sink*>(closure);
    const drel::luint64 needed = sink->buffer.size + length;
    if (needed > kMaxRenderedBytes) {
      sink->tooLarge = true;
      return CAIRO_STATUS_WRITE_ERROR;
    }
    if (needed > sink->capacity) {
      const drel::luint64 grown = std::min<drel::luint64>(std::max<drel::luint64>(needed, sink->capacity * 2 + 4096),
                                                          kMaxRenderedBytes);
      void* more = std::realloc(sink->buffer.data, grown);
      if (!more) return CAIRO_STATUS_NO_MEMORY;
      sink->buffer.data = static_cast<drel::luint8*>(more);
      sink->capacity = grown;
    }
    std::memcpy(sink->buffer.data + sink->buffer.size, data, length);
    sink->buffer.size = needed;
    return CAIRO_STATUS_SUCCESS;
  }
};

// Owns one cairo surface and its context.
class Canvas {
 public:
  explicit Canvas(cairo_surface_t* surface) : mSurface(surface), mCr(cairo_create(surface)) {}
  ~Canvas() {
    cairo_destroy(mCr);
    cairo_surface_destroy(mSurface);
  }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;
  cairo_t* cr() const { return mCr; }
  cairo_surface_t* surface() const { return mSurface; }
  // Raises when cairo recorded a failure on the surface or the context.
  void Check(const Sink& sink) const {
    if (sink.tooLarge) Fail("rendered output larger than 256 MiB");
    if (cairo_status(mCr) != CAIRO_STATUS_SUCCESS || cairo_surface_status(mSurface) != CAIRO_STATUS_SUCCESS)
      Fail("rendering failed");
  }

 private:
  cairo_surface_t* mSurface;
  cairo_t* mCr;
};

// One line of text at (x, baseline), clipped to the box [x, x + width) of the given height
// above and below the baseline.
void Text(cairo_t* cr, const std::string& utf8, double x, double top, double width, double height, double baseline) {
  if (utf8.empty() || width <= 0) return;
  cairo_save(cr);
  cairo_rectangle(cr, x, top, width, height);
  cairo_clip(cr);
  cairo_move_to(cr, x + Points(kPaddingMm), baseline);
  cairo_show_text(cr, utf8.c_str());
  cairo_restore(cr);
}

// Draws page pageNumber (1-based) in points, the page's top left corner at the origin.
void DrawPage(cairo_t* cr, const ReportContent& content, const PageSettings& page, drel::luint32 pageNumber) {
  const double x0 = Points(page.left);
  const double width = Points(page.UsableWidthMm());
  double y = Points(page.top);

  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, kTitlePoints);
  Text(cr, content.title, x0, y, width, Points(kTitleMm), y + Points(kTitleMm * 0.7));
  y += Points(kTitleMm);

  const size_t columns = content.columns.size();
  if (columns == 0) return;
  const double columnWidth = width / double(columns);
  cairo_set_font_size(cr, kTextPoints);
  for (size_t c = 0; c < columns; ++c)
    Text(cr, content.columns[c], x0 + columnWidth * double(c), y, columnWidth, Points(kHeaderMm),
         y + Points(kHeaderMm * 0.65));
  y += Points(kHeaderMm);
  cairo_set_line_width(cr, 0.5);
  cairo_move_to(cr, x0, y - Points(0.8));
  cairo_line_to(cr, x0 + width, y - Points(0.8));
  cairo_stroke(cr);

  cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, kTextPoints);
  const size_t perPage = page.RowsPerPage();
  const size_t firstRow = size_t(pageNumber - 1) * perPage;
  const size_t endRow = std::min(content.rows.size(), firstRow + perPage);
  for (size_t r = firstRow; r < endRow; ++r) {
    const std::vector<std::string>& row = content.rows[r];
    for (size_t c = 0; c < columns && c < row.size(); ++c)
      Text(cr, row[c], x0 + columnWidth * double(c), y, columnWidth, Points(kRowMm), y + Points(kRowMm * 0.72));
    y += Points(kRowMm);
  }
}

}  // namespace

RenderedBuffer RenderPdf(const ReportContent& content, const PageSettings& page, drel::luint32 first,
                         drel::luint32 last) {
  std::lock_guard<std::mutex> serialised(RenderMutex());
  Sink sink;
  {
    Canvas canvas(cairo_pdf_surface_create_for_stream(&Sink::Write, &sink, Points(page.WidthMm()),
                                                      Points(page.HeightMm())));
    cairo_pdf_surface_set_metadata(canvas.surface(), CAIRO_PDF_METADATA_CREATE_DATE, drel::lsql::kPdfCreationDate);
    if (!content.title.empty())
      cairo_pdf_surface_set_metadata(canvas.surface(), CAIRO_PDF_METADATA_TITLE, content.title.c_str());
    for (drel::luint32 p = first; p <= last; ++p) {
      DrawPage(canvas.cr(), content, page, p);
      cairo_show_page(canvas.cr());
    }
    cairo_surface_finish(canvas.surface());
    canvas.Check(sink);
  }
  return sink.Take();
}

RenderedBuffer RenderPng(const ReportContent& content, const PageSettings& page, drel::luint32 pageNumber,
                         drel::luint32 width, drel::luint32 height, drel::luint32 zoom) {
  std::lock_guard<std::mutex> serialised(RenderMutex());
  Sink sink;
  Canvas canvas(cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(width), int(height)));
  cairo_t* cr = canvas.cr();
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  const double fit = std::min(double(width) / Points(page.WidthMm()), double(height) / Points(page.HeightMm()));
  const double scale = fit * double(zoom) / 100.0;
  cairo_scale(cr, scale, scale);
  DrawPage(cr, content, page, pageNumber);
  cairo_surface_flush(canvas.surface());
  canvas.Check(sink);
  if (cairo_surface_write_to_png_stream(canvas.surface(), &Sink::Write, &sink) != CAIRO_STATUS_SUCCESS) {
    canvas.Check(sink);
    Fail("the preview could not be written");
  }
  return sink.Take();
}

}  // namespace lreport
