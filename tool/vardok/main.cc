#include "tool/vardok/startup.h"

int main() {
  vardok::BlockServiceSignals();
  vardok::Run();
}
