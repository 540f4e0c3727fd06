// A second launch of the program, handed to the running instance: the window comes to the
// front, and an office the launch named is offered to the pages with "pavlet://office-requested"
// (the page asks the user before anything opens).
//
// A relative office path is taken relative to the second launch's own working directory, for
// the directory test and in the event: the running instance's working directory is another
// place, where the same words may name another directory or none.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/host/app_handle.h"

namespace pavlet {

inline constexpr std::string_view kOfficeRequestedEvent = "pavlet://office-requested";

// The event's payload (the office path as a JSON string) for a launch with `args` (the program
// path first) started in `cwd`; none when it names no office.
std::optional<std::string> office_request_payload(std::span<const std::string> args,
                                                  const std::filesystem::path& cwd);

// The window requests, each sent on its own (a failed one does not stop the next); the shell
// fills them in, none for a window that is gone.
struct WindowRaise {
  std::function<void()> unminimize;
  std::function<void()> show;
  std::function<void()> focus;
};

// Raises the window, then emits the event when the launch names an office; an emit failure is
// ignored.
void handle_second_instance(AppHandle& app, const WindowRaise& raise,
                            std::span<const std::string> args, const std::filesystem::path& cwd);

}  // namespace pavlet
