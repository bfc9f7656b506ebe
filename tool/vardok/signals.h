// The signal queue: operating-system signals with room for one. Only SIGHUP is ever
// put into it (by the signal thread of start-up, with TryPut, so a SIGHUP that finds
// one waiting is dropped); the SIGHUP handler reads it.
#pragma once

#include "tool/vardok/slot_queue.h"

namespace vardok {

using SignalQueue = SlotQueue<int>;

}  // namespace vardok
