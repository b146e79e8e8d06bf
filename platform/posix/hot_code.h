#pragma once
// The code every transaction runs: the functions marked HOT_PATH, which the linker keeps
// together in one section. After an idle spell that code has left the processor's caches,
// and a request would meet its cache misses one after another as it reaches each part;
// asked for all at once when a wait ends, the lines come in parallel, while the system
// call that reads the request is still running.

struct CodeRange {
  const char* begin = nullptr;
  const char* end = nullptr;
};

// Empty when the program holds no such section.
CodeRange HotCode() noexcept;

// Asks for every cache line of the range; changes nothing that the program can see.
void WarmHotCode() noexcept;
