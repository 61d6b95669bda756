// Looks at rendered reports the way a reader does: the PDF through poppler-utils
// (pdftotext, pdfinfo), the PNG by its header.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace rendered {

using Bytes = std::vector<std::uint8_t>;

// Writes bytes to a new temporary file, runs command, the file's path and after, and answers
// what it printed; the file is removed afterwards.
inline std::string RunOnFile(const std::string& command, const Bytes& bytes, const std::string& after = "") {
  char path[] = "/tmp/rendered_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::string();
  if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    close(fd);
    unlink(path);
    return std::string();
  }
  close(fd);
  std::string output;
  if (FILE* p = popen((command + " '" + path + "' " + after + " 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) output.append(buffer, n);
    pclose(p);
  }
  unlink(path);
  return output;
}

// The text of a PDF in reading order (pdftotext's layout mode keeps a row on one line).
inline std::string PdfText(const Bytes& pdf) { return RunOnFile("pdftotext -layout -enc UTF-8", pdf, "-"); }

// One field of pdfinfo's report ("Pages", "Page size", "CreationDate"), without its label.
inline std::string PdfInfo(const Bytes& pdf, const std::string& field) {
  const std::string all = RunOnFile("pdfinfo", pdf);
  const std::string label = field + ":";
  size_t at = all.find("\n" + label);
  at = all.compare(0, label.size(), label) == 0 ? 0 : (at == std::string::npos ? at : at + 1);
  if (at == std::string::npos) return std::string();
  size_t begin = all.find_first_not_of(' ', at + label.size());
  size_t end = all.find('\n', at);
  return begin == std::string::npos ? std::string() : all.substr(begin, end - begin);
}

inline bool IsPdf(const Bytes& b) { return b.size() > 5 && std::string(b.begin(), b.begin() + 5) == "%PDF-"; }

// Width and height from a PNG's IHDR; false when the bytes are no PNG.
inline bool PngSize(const Bytes& b, std::uint32_t& width, std::uint32_t& height) {
  static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (b.size() < 24 || !std::equal(kSignature, kSignature + 8, b.begin()) ||
      std::string(b.begin() + 12, b.begin() + 16) != "IHDR")
    return false;
  auto be = [&](size_t at) {
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
  };
  width = be(16);
  height = be(20);
  return true;
}

}  // namespace rendered
