/*
 * Turns another launch's arguments and working directory into window calls and, when an office is
 * found among them, one event. Raising comes first, so the window is asked forward even when no
 * office is named.
 */
#include "src/shell/second_instance.h"

#include "src/base/fsx.h"
#include "src/base/json_reader.h"
#include "src/shell/office_arg.h"

namespace pavlet {

std::optional<std::string> office_request_payload(std::span<const std::string> args,
                                                  const std::filesystem::path& cwd) {
  // An empty working directory would leave a relative path to the running instance's.
  const std::filesystem::path base = cwd.empty() ? std::filesystem::path("/") : cwd;
  auto office = scan_office_argument(args, base);
  if (!office) return std::nullopt;
  return json::compact(json::Value(display_path(*office)));
}

void handle_second_instance(AppHandle& app, const WindowRaise& raise,
                            std::span<const std::string> args, const std::filesystem::path& cwd) {
  // Calling an empty std::function throws, so a request that was not filled in is skipped.
  for (const auto* request : {&raise.unminimize, &raise.show, &raise.focus}) {
    if (*request) (*request)();
  }
  if (auto payload = office_request_payload(args, cwd)) {
    (void)app.emit(kOfficeRequestedEvent, *payload);
  }
}

}  // namespace pavlet
