#include <iconv.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/posix_host.h"

std::string Cp1251ToUtf8(const std::string& text) {
  iconv_t cd = iconv_open("UTF-8", "CP1251");
  if (cd == reinterpret_cast<iconv_t>(-1)) return text;
  std::string out(text.size() * 3 + 4, '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* dst = out.data();
  size_t outLeft = out.size();
  while (inLeft > 0) {
    if (iconv(cd, &in, &inLeft, &dst, &outLeft) != static_cast<size_t>(-1)) break;
    if (errno != EILSEQ && errno != EINVAL) break;
    // the one byte Windows-1251 leaves undefined (0x98) becomes a question mark
    *dst++ = '?';
    --outLeft;
    ++in;
    --inLeft;
  }
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

void StderrEventLog::Write(const std::string& source, EventType type, const std::string& text) {
  std::string line = type == EventType::Error ? "<3>" : "<6>";
  line += source;
  line += ": ";
  for (char c : Cp1251ToUtf8(text)) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  // one write per event, so lines from two threads never interleave
  const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  (void)written;
}
