/*
 * Keeps window geometry in one JSON object with an entry per window name. Saving reads the whole
 * object again, replaces one entry and writes everything back atomically; loading takes one entry
 * whole or not at all. Both start from read_all, which turns an unreadable or malformed file into
 * an empty object, so loading then finds nothing and saving starts afresh.
 */
#include "src/shell/window_state.h"

#include <limits>

#include "src/base/fsx.h"
#include "src/base/json_reader.h"

namespace pavlet {

std::optional<std::filesystem::path> window_state_path(const UserEnvironment& env) {
  std::filesystem::path config;
  if (auto xdg = env.variable("XDG_CONFIG_HOME");
      xdg && std::filesystem::path(*xdg).is_absolute()) {
    config = *xdg;
  } else if (auto home = home_dir(env)) {
    config = *home / ".config";
  } else {
    return std::nullopt;
  }
  return config / std::string(kAppIdentifier) / std::string(kWindowStateFileName);
}

namespace {

std::optional<int> int_of(const json::Value& v, std::string_view key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_integer()) return std::nullopt;
  const auto n = it->get<std::int64_t>();
  // Tested before the cast, which would otherwise change the value: 3000000000 fits 64 bits but
  // not int, so it counts as missing.
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(n);
}

json::Value read_all(const std::filesystem::path& file) {
  auto text = Env::real().read_file(file);
  if (!text.ok()) return json::Value::object();
  auto parsed = json::parse_strict(*text);
  if (!parsed.ok() || !parsed->is_object()) return json::Value::object();
  return std::move(parsed).value();
}

}  // namespace

std::optional<WindowState> load_window_state(const std::filesystem::path& file,
                                             std::string_view window) {
  const json::Value all = read_all(file);
  auto it = all.find(window);
  if (it == all.end() || !it->is_object()) return std::nullopt;
  auto w = int_of(*it, "width");
  auto h = int_of(*it, "height");
  auto x = int_of(*it, "x");
  auto y = int_of(*it, "y");
  auto m = it->find("maximized");
  // One bad field rejects the entry, so stored and default values never mix. Negative x and y
  // pass, since a window may lie left of or above the origin.
  if (!w || !h || !x || !y || *w <= 0 || *h <= 0 || m == it->end() || !m->is_boolean()) {
    return std::nullopt;
  }
  return WindowState{*w, *h, *x, *y, m->get<bool>()};
}

Status<std::string> save_window_state(const std::filesystem::path& file, std::string_view window,
                                      const WindowState& state) {
  json::Value all = read_all(file);
  json::Value entry = json::Value::object();
  entry["width"] = state.width;
  entry["height"] = state.height;
  entry["x"] = state.x;
  entry["y"] = state.y;
  entry["maximized"] = state.maximized;
  all[std::string(window)] = std::move(entry);
  // The configuration directory may not exist yet, and the file cannot be written without it.
  if (auto made = Env::real().create_directories(file.parent_path()); !made.ok()) {
    return Err{made.error().message};
  }
  if (auto written = write_file_atomic(file, json::pretty(all)); !written.ok()) {
    return Err{written.error().message};
  }
  return Unit{};
}

}  // namespace pavlet
