// tolvex-capture: records a meeting; commands on stdin, events on stdout.
#include "services/events/Output.h"
#include "services/runloop/AsioQueue.h"

int main() {
  tolvex::emit(tolvex::Event("ready"));
  return 0;
}
