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
  quorvel::shell::run();
}
