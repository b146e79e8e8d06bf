// The frame trace on Windows: "trace.txt" beside the executable, capped at 10 MB,
// with the one before kept as "trace.old.txt".
#include "service/exe_location.h"
#include "watch/trace_file.h"

TraceSink& PlatformTraceSink() {
  static TraceFile file(ExecutableDirectory() + "trace.txt", ExecutableDirectory() + "trace.old.txt");
  return file;
}
