#include "common/bus_reading.h"

#include <chrono>

#include "gtest/gtest.h"

namespace commonpkg::bus {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = ReadGate::Clock;
using State = ReadGate::State;
using Change = ReadGate::Change;

const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);

TEST(ReadGateTest, PausesAtTheBoundAndResumesBelowHalf) {
  ReadGate gate(seconds(10), 1000);
  const struct {
    int64_t held;
    Change change;
    State state;
  } steps[] = {
      {999, Change::kNone, State::kOn},      {1000, Change::kPaused, State::kPaused},
      {1500, Change::kNone, State::kPaused}, {500, Change::kNone, State::kPaused},
      {499, Change::kResumed, State::kOn},   {999, Change::kNone, State::kOn},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(gate.Update(t0, step.held), step.change) << step.held;
    EXPECT_EQ(gate.state(), step.state) << step.held;
    EXPECT_EQ(gate.listening(), step.state != State::kPaused) << step.held;
  }
}

TEST(ReadGateTest, SendsHeartbeatsTwicePerIntervalWhilePaused) {
  ReadGate gate(seconds(2), 1000);
  EXPECT_FALSE(gate.HeartbeatDue(t0));  // reading: the library's business
  EXPECT_EQ(gate.WaitLimit(t0), milliseconds(1000));
  ASSERT_EQ(gate.Update(t0, 1000), Change::kPaused);
  // Due at once: the library may not have sent one for almost an interval.
  ASSERT_TRUE(gate.HeartbeatDue(t0));
  gate.HeartbeatSent(t0);
  EXPECT_FALSE(gate.ShouldRead(t0, true, false));
  EXPECT_EQ(gate.WaitLimit(t0 + milliseconds(300)), milliseconds(700));
  EXPECT_FALSE(gate.HeartbeatDue(t0 + milliseconds(999)));
  EXPECT_TRUE(gate.HeartbeatDue(t0 + milliseconds(1000)));
  EXPECT_EQ(gate.WaitLimit(t0 + milliseconds(1200)), milliseconds(0));
  gate.HeartbeatSent(t0 + milliseconds(1200));
  EXPECT_FALSE(gate.HeartbeatDue(t0 + milliseconds(2199)));
  EXPECT_TRUE(gate.HeartbeatDue(t0 + milliseconds(2200)));
}

TEST(ReadGateTest, AfterALongPauseTheFirstReadWaitsForTheSocket) {
  const struct {
    milliseconds pause;
    bool readable;
    milliseconds afterResume;
    State stateAfterResume;
    bool reads;
  } cases[] = {
      // A short pause: the library's receive deadline has not passed.
      {milliseconds(1999), false, milliseconds(0), State::kOn, true},
      // A pause of an interval or more: read only once the broker sent something...
      {milliseconds(2000), false, milliseconds(0), State::kResuming, false},
      {milliseconds(2000), true, milliseconds(0), State::kResuming, true},
      // ...or after two more intervals of silence, when the library may judge it.
      {milliseconds(5000), false, milliseconds(3999), State::kResuming, false},
      {milliseconds(5000), false, milliseconds(4000), State::kResuming, true},
  };
  for (const auto& c : cases) {
    ReadGate gate(seconds(2), 1000);
    ASSERT_EQ(gate.Update(t0, 1000), Change::kPaused);
    const Clock::time_point resumed = t0 + c.pause;
    ASSERT_EQ(gate.Update(resumed, 0), Change::kResumed);
    EXPECT_EQ(gate.state(), c.stateAfterResume) << c.pause.count();
    EXPECT_TRUE(gate.listening());
    EXPECT_EQ(gate.ShouldRead(resumed + c.afterResume, c.readable, false), c.reads)
        << c.pause.count() << " " << c.afterResume.count();
    EXPECT_EQ(gate.state(), c.reads ? State::kOn : State::kResuming);
    // A broken socket is read whatever the state, so that its failure is reported.
    EXPECT_TRUE(gate.ShouldRead(resumed, false, true));
  }
}

TEST(ReadGateTest, WithoutHeartbeatsAPauseWaitsForTheReaders) {
  ReadGate gate(seconds(0), 1000);
  ASSERT_EQ(gate.Update(t0, 1000), Change::kPaused);
  EXPECT_FALSE(gate.HeartbeatDue(t0 + seconds(100)));
  // No busy loop: the readers' low-water wake-up ends the wait.
  EXPECT_EQ(gate.WaitLimit(t0), milliseconds(5000));
  ASSERT_EQ(gate.Update(t0 + seconds(100), 0), Change::kResumed);
  EXPECT_EQ(gate.state(), State::kOn);
}

}  // namespace
}  // namespace commonpkg::bus
