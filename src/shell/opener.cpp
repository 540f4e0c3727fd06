/*
 * Decides by prefix which addresses may leave the window and passes one to xdg-open.
 * open_with_system does not test the address itself, so that check belongs before the call.
 */
#include "src/shell/opener.h"

#include <fmt/format.h>

#include "src/base/process.h"

namespace pavlet {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool opener_allows(std::string_view url) {
  return starts_with(url, "http://") || starts_with(url, "https://");
}

bool opens_outside(const LinkClick& click) {
  if (click.button != 1 || click.meta || click.alt) return false;
  if (!click.target_blank && !click.ctrl && !click.shift) return false;
  for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
    if (starts_with(click.url, scheme)) return true;
  }
  return false;
}

Status<std::string> open_with_system(std::string_view url) {
  ProcessOptions options;
  options.timeout = std::chrono::seconds(30);
  auto ran = run_process("xdg-open", {std::string(url)}, options);
  if (!ran.ok()) return Err{fmt::format("Cannot open {}: {}", url, ran.error().message)};
  if (ran->exit_code != 0) {
    return Err{fmt::format("Cannot open {}: the system's opener failed", url)};
  }
  return Unit{};
}

}  // namespace pavlet
