#include "tool/vardok/startup.h"

namespace vardok {

int Run() { return 1; }

}  // namespace vardok
