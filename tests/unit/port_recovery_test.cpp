// The serial port brought back after a failure, in simulated time.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "frames/ostrel_obmen.h"
#include "serial/port_recovery.h"
#include "tables/date_time.h"

namespace {

class FlakyPort : public TComPort {
 public:
  void Open() override {
    opens.push_back(now);
    if (refuseOpen) throw std::runtime_error("no such device");
    open = true;
    SetFailed(false);
  }
  std::string Read(int) override { return std::string(); }
  int Write(const std::string& frame) override { return static_cast<int>(frame.size()); }
  void Close() override {
    ++closes;
    open = false;
    if (refuseClose) throw std::runtime_error("device gone");
  }
  bool Connected() const override { return open; }
  // What the platform port does when the device fails under it.
  void Fail() { SetFailed(true); }

  bool open = true;
  bool refuseOpen = false;
  bool refuseClose = false;
  int closes = 0;
  double now = 0;
  std::vector<double> opens;  // times of the open attempts
};

class Recovery : public ::testing::Test {
 protected:
  void TearDown() override { ResetRtuBuffer(); }
  // Runs passes of 20 ms from `from` to `to` seconds of simulated time.
  void Passes(double from, double to) {
    for (double s = from; s < to; s += 0.02) {
      port.now = s;
      recovery.Check(s * kSecond);
    }
  }
  FlakyPort port;
  std::vector<PortRecovery::Event> events;
  PortRecovery recovery{port, [this](PortRecovery::Event e) { events.push_back(e); }};
};

TEST_F(Recovery, HealthyPortIsLeftAlone) {
  Passes(0, 30);
  EXPECT_EQ(port.closes, 0);
  EXPECT_TRUE(port.opens.empty());
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(recovery.Out());
}

TEST_F(Recovery, LostOnceReopenedEveryFiveSecondsRestoredOnce) {
  Passes(0, 1);
  port.Fail();
  port.refuseOpen = true;
  Passes(1, 2);
  EXPECT_EQ(events, std::vector<PortRecovery::Event>{PortRecovery::Event::Lost});
  EXPECT_EQ(port.closes, 1);
  EXPECT_TRUE(recovery.Out());
  EXPECT_TRUE(port.opens.empty());

  Passes(2, 17);  // the device is back at 17 s
  port.refuseOpen = false;
  // bytes a cut-off frame left behind do not survive the reopening
  RtuReceived(std::string("\x01\x03\x00", 3));
  Passes(17, 30);

  ASSERT_EQ(port.opens.size(), 4u);
  for (size_t i = 0; i < port.opens.size(); ++i) EXPECT_NEAR(port.opens[i], 1 + 5.0 * (i + 1), 0.05) << i;
  EXPECT_EQ(events, (std::vector<PortRecovery::Event>{PortRecovery::Event::Lost, PortRecovery::Event::Restored}));
  EXPECT_EQ(port.closes, 1);
  EXPECT_FALSE(recovery.Out());
  EXPECT_TRUE(port.open);
  EXPECT_TRUE(RtuBuffer.empty());
}

TEST_F(Recovery, CloseThatRaisesAndASecondOutage) {
  port.refuseClose = true;
  port.Fail();
  Passes(0, 6);
  EXPECT_EQ(port.opens.size(), 1u);
  EXPECT_EQ(events, (std::vector<PortRecovery::Event>{PortRecovery::Event::Lost, PortRecovery::Event::Restored}));

  port.Fail();
  Passes(6, 12);
  EXPECT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2], PortRecovery::Event::Lost);
  EXPECT_EQ(port.closes, 2);
}

}  // namespace
