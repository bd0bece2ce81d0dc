#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/opener.hpp"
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
#if defined(__GLIBC__)
  // glibc gives each busy thread an arena of its own (up to eight per core) and raises its
  // trim and mmap thresholds to the largest block freed so far. Under terminal output and
  // transfers the connection, tunnel and worker threads then each kept several megabytes of
  // free memory that never went back to the system (the process grew by ~90 MB in the first
  // minutes of a soak, with ~15 MB in use). A few arenas and fixed thresholds hand it back.
  mallopt(M_ARENA_MAX, 4);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
#endif
  // The script engine of the web process chooses its heap policy by the machine's memory: from
  // 16 GB up it lets up to 256 MiB of new objects pile up between collections and grows the heap
  // by up to four times what survived. A terminal under a flood of output makes short-lived
  // objects at that pace (the emulator's per-line bookkeeping), and the web process grew by
  // hundreds of MB within seconds. The ordinary policy, the one of smaller machines, collects
  // as it goes. Set before any WebKit code runs, so that the web processes started later inherit
  // it; a value already in the environment is left as it is.
  quorvel::platform::set_engine_default("JSC_aggressiveHeapThresholdInMB", "4294967295");
  // Under that policy the next collection comes once the heap has doubled what survived the
  // last one; with a terminal's full scrollback (~140 MB live under a flood) that is ~140 MB of
  // garbage held at the peak. Half again as much keeps the peak ~25 MB lower for a little more
  // collecting (a flood of `yes` parsed ~10 % slower; drawing, echo and Ctrl+C as before).
  quorvel::platform::set_engine_default("JSC_smallHeapGrowthFactor", "1.5");
  quorvel::shell::run();
}
