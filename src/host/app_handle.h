// What the host runtime asks of the desktop application: its state, the title of its window,
// events to its web views, and the end of the process. The desktop shell implements it with its
// window toolkit; tests implement it with fakes that record the calls.
#pragma once

#include <string>
#include <string_view>

#include "src/base/result.h"

namespace pavlet {

class ServerState;

inline constexpr std::string_view kMainWindow = "main";

// Shared by reference count: every task the application starts (start-up, exit) holds a copy.
// Every member may be called from any thread; an implementation hands what must run on its
// window thread over to that thread.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The state registered with the application; it lives as long as the process.
  virtual ServerState& state() = 0;

  // Sets the title of the web-view window `window`. Does nothing when there is no such window;
  // a failure of the window is only returned.
  virtual Status<std::string> set_window_title(std::string_view window, std::string_view title) = 0;

  // Sends the event `name` with the JSON text `payload` to every web view of the application and
  // to its own listeners of that event. Fails only for an invalid event name or payload.
  virtual Status<std::string> emit(std::string_view name, std::string_view payload) = 0;

  // Releases the application's windows and web views before the process ends.
  virtual void cleanup_before_exit() = 0;

  // Ends the process with `status`; the real one does not return.
  virtual void exit(int status) = 0;
};

}  // namespace pavlet
