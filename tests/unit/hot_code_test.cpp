// The code every transaction runs lies in the one range that the wait warms.
#include <gtest/gtest.h>

#include "frames/ostrel_obmen.h"
#include "links/link_service.h"
#include "platform/posix/hot_code.h"
#include "serial/serial_line.h"

namespace {

template <typename Function>
const char* Address(Function* function) {
  return reinterpret_cast<const char*>(function);
}

TEST(HotCode, HoldsTheTransactionPathAndStaysSmallEnoughToWarmAtEveryWake) {
  const CodeRange hot = HotCode();
  ASSERT_NE(hot.begin, nullptr);
  ASSERT_LT(hot.begin, hot.end);
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // warmed after every wait that found something: a few hundred lines, not the whole program
  // (as built for use; unoptimized or instrumented code is several times larger)
  EXPECT_LE(hot.end - hot.begin, 64 * 1024);
#endif
  void (*serveLink)(int, double) = &ServeLink;
  for (const char* function :
       {Address(&ComPort1RxChar), Address(&RtuReceived), Address(&MakeTcpFrame), Address(serveLink),
        Address(&MakeRtuFrame)}) {
    EXPECT_GE(function, hot.begin);
    EXPECT_LT(function, hot.end);
  }
  // only asks the caches: the range is read, never written or run
  WarmHotCode();
}

}  // namespace
