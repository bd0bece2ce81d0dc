#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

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
  quorvel::shell::run();
}
