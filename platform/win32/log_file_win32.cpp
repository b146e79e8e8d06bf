#include <windows.h>

#include <string>

#include "service/logs.h"

namespace {
// Keeps the newest lines of the file at `path` of `size` bytes, up to half the cap.
void KeepNewestLines(const std::string& path, LONGLONG size) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const DWORD half = static_cast<DWORD>(kLogFileCap / 2);
  std::string tail(half, '\0');
  LARGE_INTEGER from;
  from.QuadPart = size - half;
  DWORD done = 0;
  if (SetFilePointerEx(file, from, nullptr, FILE_BEGIN) && ReadFile(file, tail.data(), half, &done, nullptr)) {
    tail.resize(done);
    const std::string kept = LogTailKept(tail);
    LARGE_INTEGER start{};
    if (SetFilePointerEx(file, start, nullptr, FILE_BEGIN) &&
        WriteFile(file, kept.data(), static_cast<DWORD>(kept.size()), &done, nullptr))
      SetEndOfFile(file);
  }
  CloseHandle(file);
}
}  // namespace

bool PlatformAppendToFile(const std::string& path, const std::string& text) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
    const LONGLONG size = (static_cast<LONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (static_cast<unsigned long long>(size) + text.size() > kLogFileCap) KeepNewestLines(path, size);
  }
  // others may read the file meanwhile, but not write to it (the C library's fopen shares both)
  const HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  const bool written = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &done, nullptr) &&
                       done == text.size();
  return CloseHandle(file) && written;
}
