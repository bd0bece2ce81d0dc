#include "shell/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include "app/app.hpp"
#include "error/app_error.hpp"
#include "shell/context.hpp"
#include "shell/shell.hpp"
#include "util/runtime.hpp"

namespace quorvel::shell {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<AppContext> context;
};

void* build_on_thread(void* arg) {
  pthread_setname_np(pthread_self(), "quorvel-context");
  auto* job = static_cast<ContextJob*>(arg);
  // A failure leaves no context behind; run() reports it.
  try {
    job->context = build_context();
  } catch (...) {
  }
  return nullptr;
}

[[noreturn]] void fatal(const char* what, const char* why) {
  std::fprintf(stderr, "%s: %s\n", what, why);
  std::fflush(stderr);
  _exit(101);
}

}  // namespace

void run() {
  // The builder with its services: the URL opener, the dialogs and the keychain (shell.cpp).
  Shell shell;

  // The one shared state. The runtime and the state live until the process ends.
  auto* runtime = new Runtime();
  auto* app = new App(*runtime);
  shell.manage(*app);

  // The application context, built on a thread of its own with a large stack.
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_on_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack", os_error_text(rc).c_str());
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the generated application context failed during creation\n");
    std::fflush(stderr);
    _exit(101);
  }

  // The window and the main loop, on this thread.
  std::string failure = shell.run(*job.context);
  if (!failure.empty()) fatal("error while running Quorvel", failure.c_str());

  // The window closed. Connections, terminals and transfers end with the process: no
  // destructor runs, so nothing waits on them.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

}  // namespace quorvel::shell
