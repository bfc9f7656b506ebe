/*
 * Decides from the held bytes and the caller's clock when to read, how long to wait and when a
 * heartbeat is due. Update starts and ends a pause. From kResuming, ShouldRead leads back to kOn,
 * or Update to kPaused if the holding fills again.
 */
#include "common/bus_reading.h"

#include <algorithm>

namespace commonpkg::bus {

using std::chrono::milliseconds;

ReadGate::ReadGate(std::chrono::seconds heartbeat, int64_t maxHeld)
    : heartbeat_(heartbeat),
      waitWhileReading_(heartbeat.count() > 0 ? milliseconds(heartbeat) / 2 : milliseconds(5000)),
      maxHeld_(maxHeld) {}

ReadGate::Change ReadGate::Update(Clock::time_point now, int64_t held) {
  if (state_ != State::kPaused) {
    if (held < maxHeld_) return Change::kNone;
    state_ = State::kPaused;
    pausedAt_ = now;
    nextHeartbeat_ = now;
    return Change::kPaused;
  }
  if (held >= maxHeld_ / 2) return Change::kNone;
  // With a 2 s heartbeat, a pause of 1999 ms ends in kOn, one of 2000 ms in kResuming.
  const bool stale = heartbeat_.count() > 0 && now - pausedAt_ >= heartbeat_;
  state_ = stale ? State::kResuming : State::kOn;
  resumeGiveUp_ = now + 2 * heartbeat_;
  return Change::kResumed;
}

milliseconds ReadGate::WaitLimit(Clock::time_point now) const {
  if (state_ == State::kOn) return waitWhileReading_;
  // Without heartbeats nextHeartbeat_ stays at the pause's start, so the clamp below would give 0
  // and the caller would spin.
  if (heartbeat_.count() == 0) return waitWhileReading_;
  return std::clamp(std::chrono::duration_cast<milliseconds>(nextHeartbeat_ - now), milliseconds(0),
                    waitWhileReading_);
}

bool ReadGate::ShouldRead(Clock::time_point now, bool readable, bool broken) {
  if (state_ == State::kOn || broken) return true;
  if (state_ == State::kResuming && (readable || now >= resumeGiveUp_)) {
    state_ = State::kOn;
    return true;
  }
  return false;
}

bool ReadGate::HeartbeatDue(Clock::time_point now) const {
  return state_ != State::kOn && heartbeat_.count() > 0 && now >= nextHeartbeat_;
}

void ReadGate::HeartbeatSent(Clock::time_point now) {
  nextHeartbeat_ = now + std::chrono::duration_cast<milliseconds>(heartbeat_) / 2;
}

}  // namespace commonpkg::bus
