// Handing work to the GTK main thread from any thread: GTK and WebKit may only be touched there.
#pragma once

#include <glib.h>

#include <functional>
#include <utility>

namespace pavlet {

// Runs `fn` on the main thread in a later turn of its loop, never inside the caller, also when
// the caller is the main thread (an answer given inside a page's call is sent after the call's
// handler has returned).
inline void post_to_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// True on the thread that runs the main loop.
inline bool on_main_thread() {
  return g_main_context_is_owner(g_main_context_default());
}

}  // namespace pavlet
