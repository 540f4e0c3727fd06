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

}  // namespace

std::shared_ptr<spdlog::logger> module(std::string_view name) {
  std::string full = "app_lib::" + std::string(name);
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (auto existing = spdlog::get(full)) return existing;
  auto logger = std::make_shared<spdlog::logger>(full, r.sinks.begin(), r.sinks.end());
  logger->set_level(spdlog::level::info);
  spdlog::register_logger(logger);
  return logger;
}

void add_sink(spdlog::sink_ptr sink) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.sinks.push_back(sink);
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
    if (l->name().rfind("app_lib::", 0) == 0) l->sinks().push_back(sink);
  });
}

void set_formatter(const spdlog::formatter& formatter) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (auto& sink : r.sinks)
    sink->set_formatter(formatter.clone());
}

}  // namespace pavlet::log
