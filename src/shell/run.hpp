#pragma once

namespace quorvel::shell {

// Builds and runs the desktop application; ends the process when the window closes.
[[noreturn]] void run();

}  // namespace quorvel::shell
