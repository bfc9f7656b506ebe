#include "common/msgdump_log.h"
#include "tool/vardok/startup.h"

int main() {
  commonpkg::SetMallocForLargeBodies();
  vardok::BlockServiceSignals();
  vardok::Run();
}
