// One logging facility for the host: a named logger per module, written "app_lib::<module>", and
// the application's own logger "app_lib", all sharing the same sinks. Levels used: error, warn,
// info.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace pavlet::log {

// The logger of one module; created on first use and shared afterwards. Thread-safe.
std::shared_ptr<spdlog::logger> module(std::string_view name);

// The logger of the application itself, target "app_lib" alone: for the few records that belong
// to no module (an office that could not be opened at start-up, a backup's skipped parts).
std::shared_ptr<spdlog::logger> root();

// Sends every module's records (info and above) to a further sink, e.g. the log file the desktop
// shell opens. Loggers created before and after the call both get it.
void add_sink(spdlog::sink_ptr sink);

}  // namespace pavlet::log
