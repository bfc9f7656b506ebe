// When the bus's I/O thread reads the socket, and the heartbeats it sends itself while
// it does not.
//
// Reading pauses when the holding is full and resumes below half the bound. The library
// sends heartbeats only while it waits for frames, so while reading is paused the I/O
// thread sends them itself, twice per interval from the start of the pause (the library
// may not have sent one for almost an interval).
//
// While the socket is not read, the library's receive-heartbeat deadline (last read + 2
// heartbeats) passes unnoticed. The library's next read then gives up at once with a
// heartbeat time-out if the socket is empty at that moment, although the broker is
// fine. After a pause of a heartbeat interval or more, the first read therefore waits
// until the socket is readable (the broker sends at least a heartbeat every interval);
// only after two more intervals of silence does the library judge the connection.
//
// Times come in from the caller. Not thread-safe: the I/O thread's.
#pragma once

#include <chrono>
#include <cstdint>

namespace commonpkg::bus {

class ReadGate {
 public:
  using Clock = std::chrono::steady_clock;
  enum class State {
    kOn,        // the socket is read
    kPaused,    // the holding is full; the socket is not read
    kResuming,  // the holding has room again; the first read waits for the socket
  };
  enum class Change { kNone, kPaused, kResumed };

  // heartbeat: the negotiated interval, 0 for none. maxHeld: the holding's bound.
  ReadGate(std::chrono::seconds heartbeat, int64_t maxHeld);

  // Follows the holding: pauses at the bound, resumes below half of it.
  Change Update(Clock::time_point now, int64_t held);

  State state() const { return state_; }
  // Whether to wait for the socket to become readable.
  bool listening() const { return state_ != State::kPaused; }

  // The longest the I/O thread may wait before it must call in again: half a
  // heartbeat interval while reading (so the library sends and checks heartbeats),
  // until the next heartbeat of its own while not.
  std::chrono::milliseconds WaitLimit(Clock::time_point now) const;

  // After a wait, whether to read the socket now: always while reading; a broken
  // socket always, so that its failure is reported; while resuming once the socket is
  // readable or two intervals have passed, and reading is then on again.
  bool ShouldRead(Clock::time_point now, bool readable, bool broken);

  // While not reading: a heartbeat is due. The caller sends it and calls
  // HeartbeatSent().
  bool HeartbeatDue(Clock::time_point now) const;
  void HeartbeatSent(Clock::time_point now);

 private:
  const std::chrono::seconds heartbeat_;
  const std::chrono::milliseconds waitWhileReading_;
  const int64_t maxHeld_;
  State state_ = State::kOn;
  Clock::time_point pausedAt_;
  Clock::time_point nextHeartbeat_;  // while not reading
  Clock::time_point resumeGiveUp_;   // kResuming: read anyway from then on
};

}  // namespace commonpkg::bus
