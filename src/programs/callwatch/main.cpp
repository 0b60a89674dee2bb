// tolvex-callwatch: reports which apps are capturing the microphone.
#include "services/events/Output.h"

int main() {
  tolvex::setLogTag("callwatch");
  return 0;
}
