/*
 * Builds spdlog loggers on first request from one shared sink list and registers them by name, so
 * later requests get the same object. One mutex covers both creating a logger and adding a sink,
 * so a logger built around that moment gets the sink exactly once.
 */
#include "src/base/log.h"

#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>

namespace pavlet::log {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stdout_sink_mt>()};
};

Registry& registry() {
  static Registry r;
  return r;
}

constexpr std::string_view kRootName = "app_lib";

// The prefix alone would also match "app_library"; the name must end there or go on with "::".
bool is_ours(const std::string& name) {
  return name.rfind(kRootName, 0) == 0 &&
         (name.size() == kRootName.size() || name.compare(kRootName.size(), 2, "::") == 0);
}

std::shared_ptr<spdlog::logger> named(const std::string& full) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (auto existing = spdlog::get(full)) return existing;
  auto logger = std::make_shared<spdlog::logger>(full, r.sinks.begin(), r.sinks.end());
  logger->set_level(spdlog::level::info);
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace

std::shared_ptr<spdlog::logger> module(std::string_view name) {
  return named(std::string(kRootName) + "::" + std::string(name));
}

std::shared_ptr<spdlog::logger> root() {
  return named(std::string(kRootName));
}

void add_sink(spdlog::sink_ptr sink) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // Later loggers copy this list when built; existing ones hold their own copies and are updated
  // below.
  r.sinks.push_back(sink);
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
    if (is_ours(l->name())) l->sinks().push_back(sink);
  });
}

}  // namespace pavlet::log
