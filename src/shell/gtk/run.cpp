/*
 * Starts the process's long-lived parts in dependency order and then enters the event loop. The
 * server state and the runtime are heap objects that are not freed, so closures may keep plain
 * pointers to them. The context is built first on its own thread, then moved into the shell;
 * on_built runs last before the loop, which receives setup_app as a callback.
 */
#include "src/shell/gtk/run.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "src/async/runtime.h"
#include "src/host/host.h"
#include "src/shell/app_context.h"
#include "src/shell/setup.h"

namespace pavlet {

namespace {

// _exit skips the usual exit handlers and stream flushing, so the message is flushed by hand
// first.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "pavlet: %s\n", message.c_str());
  std::fflush(stderr);
  ::_exit(1);
}

// Builds the context on a thread of its own with a large stack and waits for it.
AppContext build_context_on_own_thread() {
  // The job lives on this stack frame and the thread writes into it, so the join must come before
  // this function returns. An empty `out` means the thread stored no result.
  struct Job {
    std::optional<Result<AppContext, std::string>> out;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  const int made = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        static_cast<Job*>(data)->out = build_app_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // After a failed create the thread handle is unset and must not be joined.
  if (made != 0) fatal("The application context failed to be created: no thread for it.");
  pthread_join(thread, nullptr);
  if (!job.out || !job.out->ok()) {
    fatal("The application context failed to be created: " +
          (job.out ? job.out->error() : std::string("it was not built.")));
  }
  return std::move(**job.out);
}

}  // namespace

void run(int argc, char** argv, RunOptions options) {
  // They live until the process ends (which never runs their destructors).
  auto* state = new ServerState(std::move(options.host));
  auto* runtime = new rt::Runtime();
  // A hook set by the caller wins; this default only spawns the shutdown, with a shared pointer
  // that keeps the shell alive meanwhile.
  if (!options.hooks.on_close_requested) {
    options.hooks.on_close_requested = [runtime](DesktopShell& shell) {
      runtime->spawn_detached([app = std::static_pointer_cast<AppHandle>(
                                   shell.shared_from_this())]() { return shutdown_on_exit(app); });
    };
  }
  AppContext context = build_context_on_own_thread();
  const SetupInputs inputs = SetupInputs::of_process(argc, argv);
  auto shell = std::make_shared<DesktopShell>(*state, std::move(context), user_dirs(inputs.env),
                                              std::move(options.hooks));
  if (options.on_built) options.on_built(shell, *runtime);
  shell->run(argc, argv, [shell, runtime, inputs]() {
    return setup_app(std::static_pointer_cast<AppHandle>(shell), *runtime, inputs);
  });
}

}  // namespace pavlet
