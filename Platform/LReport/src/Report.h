// A report: the content it was made from, its page layout and preview settings, and its
// log. It keeps its document locked while it lives.
#pragma once
#include <deque>
#include <string>

#include "DocumentLock.h"
#include "LReport/LReport.h"
#include "Layout.h"
#include "Render.h"

namespace lreport {

class Report : public drel::Unknown_Imp<drel::lsql::I_LReport> {
 public:
  // Locks document of the project at projectPath until the report ends. logLine: how the
  // report was made.
  Report(const drel::String& projectPath, const drel::String& document, ReportContent content,
         const std::string& logLine);
  ~Report() override = default;

  void* QueryInterface(drel::luint32 iid) override;

  drel::lint32 get_PageCount() override;
  void PrintToBuffer(drel::lint32 format, drel::luint32 first, drel::luint32 second, drel::luint8** buffer,
                     drel::luint64* size) override;
  void FreeBuffer(drel::luint8* buffer) override;

  void get_PaperSize(drel::luint32& width, drel::luint32& height) override;
  void set_PaperSize(drel::luint32 width, drel::luint32 height) override;
  bool get_PaperOrientationLandscape() override { return mPage.landscape; }
  void set_PaperOrientationLandscape(bool landscape) override;
  drel::luint32 get_TopMargin() override { return mPage.top; }
  void set_TopMargin(drel::luint32 margin) override;
  drel::luint32 get_LeftMargin() override { return mPage.left; }
  void set_LeftMargin(drel::luint32 margin) override;
  drel::luint32 get_RightMargin() override { return mPage.right; }
  void set_RightMargin(drel::luint32 margin) override;
  drel::luint32 get_BottomMargin() override { return mPage.bottom; }
  void set_BottomMargin(drel::luint32 margin) override;

  drel::luint32 get_PreviewWidth() override { return mPreviewWidth; }
  void set_PreviewWidth(drel::luint32 width) override;
  drel::luint32 get_PreviewHeight() override { return mPreviewHeight; }
  void set_PreviewHeight(drel::luint32 height) override;
  drel::luint32 get_PreviewZoom() override { return mPreviewZoom; }
  void set_PreviewZoom(drel::luint32 zoom) override;

  drel::String get_Logs() override;

 private:
  // Takes settings when they are valid; raises 0x91501 naming what otherwise.
  void Apply(const PageSettings& settings, const char* what);
  void SetMargin(drel::luint32 PageSettings::*margin, drel::luint32 value, const char* what);
  // Raises 0x91501 naming what unless least <= value <= most.
  void SetBounded(drel::luint32& setting, drel::luint32 value, drel::luint32 least, drel::luint32 most,
                  const char* what);
  void Log(const std::string& line);

  DocumentLock mLock;
  ReportContent mContent;
  PageSettings mPage;
  drel::luint32 mPreviewWidth = 595;
  drel::luint32 mPreviewHeight = 842;
  drel::luint32 mPreviewZoom = 100;
  std::deque<std::string> mLog;
};

}  // namespace lreport
