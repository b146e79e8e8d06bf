#include <windows.h>

#include <string>

#include "service/logs.h"

bool PlatformAppendToFile(const std::string& path, const std::string& text) {
  // others may read the file meanwhile, but not write to it (the C library's fopen shares both)
  const HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  const bool written = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &done, nullptr) &&
                       done == text.size();
  return CloseHandle(file) && written;
}
