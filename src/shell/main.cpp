#include <cstdlib>

#include "shell/run.hpp"

int main() {
  // WebKit opens an unauthenticated remote-inspector port when either of these is set; whoever
  // reaches it can run script in the page and so call every command. Gone before any WebKit
  // code runs, and so also from the web processes started later. Only a build made for
  // automated tests keeps them (the WebDriver session comes in through the first).
#if !defined(QUORVEL_AUTOMATION) || !QUORVEL_AUTOMATION
  unsetenv("WEBKIT_INSPECTOR_SERVER");
  unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
#endif
  // The script engine of the web process chooses its heap policy by the machine's memory: from
  // 16 GB up it lets up to 256 MiB of new objects pile up between collections and grows the heap
  // by up to four times what survived. A terminal under a flood of output makes short-lived
  // objects at that pace (the emulator's per-line bookkeeping), and the web process grew by
  // hundreds of MB within seconds. The ordinary policy, the one of smaller machines, collects
  // as it goes. Set before any WebKit code runs, so that the web processes started later inherit
  // it; a value already in the environment is left as it is.
  setenv("JSC_aggressiveHeapThresholdInMB", "4294967295", 0);
  quorvel::shell::run();
}
