#include "tool/vardok/startup.h"

int main() { return vardok::Run(); }
