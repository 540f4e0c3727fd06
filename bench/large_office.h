// What the benchmarks over a large office share: boards as client sessions leave them, stored in
// their rooms' databases through a running board server, and the process's peak resident memory
// and open descriptors while one measured step runs.
#pragma once

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>

#include "crdt/apply_update.h"
#include "crdt/array_edit.h"
#include "crdt/map_edit.h"
#include "crdt/state_update.h"
#include "crdt/text_edit.h"
#include "crdt/transaction.h"
#include "crdt/update.h"
#include "crdt/xml_edit.h"
#include "src/api/folder.h"
#include "src/async/runtime.h"
#include "src/board/board_server.h"
#include "src/board/room_registry.h"
#include "src/board/websocket.h"

namespace pavlet::bench {

namespace asio = boost::asio;

inline constexpr const char* kRecordKinds[] = {
    "text", "label",  "image", "video",      "pinMap",      "document", "poll",
    "todo", "signup", "event", "folderLink", "contactCard", "text"};

// One board as a client session would leave it: the card, `records` records in their own
// transactions (text notes with bodies, events, polls, to-do lists, media ...), threads between
// them, then moves that leave overwritten values behind.
inline crdt::Bytes make_board(const std::string& folder_id, int records, std::mt19937& rng) {
  using V = crdt::DocValue;
  crdt::Doc doc = crdt::new_doc();
  const double now = 1.77e12;
  auto record = [&](const std::string& id, const std::string& kind, int i) {
    crdt::Transaction txn = crdt::begin_transaction(doc);
    auto* objects = crdt::root_for_name(txn.store(), "objects", crdt::TypeRef::Map);
    auto* r = crdt::map_set_type(txn, *objects, id, crdt::TypeRef::Map);
    auto set = [&](const std::string& key, V v) { crdt::map_set(txn, *r, key, std::move(v)); };
    set("type", V::string(kind));
    set("x", V::number(rng() % 4000));
    set("y", V::number(rng() % 3000));
    set("width", V::number(240));
    set("height", V::number(180));
    set("content", V::string(kind == "label" ? "Harbour watch, north pier" : ""));
    set("rotation", V::number(0));
    set("scaleX", V::number(1));
    set("scaleY", V::number(1));
    set("zIndex", V::number(i));
    set("createdAt", V::number(now + i));
    set("updatedAt", V::number(now + i));
    if (kind == "event") {
      set("heading", V::string("Night walk"));
      set("eventType", V::string(i % 3 == 0 ? "work" : "meeting"));
      set("date", V::string(fmt::format("2026-{:02}-{:02}", 1 + i % 12, 1 + i % 28)));
      set("time", V::string("19:30"));
      set("repeat", V::string("weekly"));
    } else if (kind == "poll") {
      set("heading", V::string("Which evening?"));
      set("options", V::array({V::string("Monday"), V::string("Tuesday"), V::string("Friday")}));
      set("mode", V::string("single"));
      set("votes", V::map({}));
      for (int v = 0; v < 4; ++v) {
        set(fmt::format("vote:u{}", v),
            V::map({{"clientId", V::string(fmt::format("u{}", v))},
                    {"selectedOptions", V::array({V::number(v % 3)})}}));
      }
    } else if (kind == "todo") {
      set("heading", V::string("To-Do"));
      for (int t = 0; t < 5; ++t) {
        set(fmt::format("item:{}-{}", id, t),
            V::map({{"id", V::string(fmt::format("{}-{}", id, t))},
                    {"text", V::string("Bring the ladder")},
                    {"done", V::boolean(t % 2 == 0)},
                    {"createdAt", V::number(now + t)}}));
      }
    } else if (kind == "image" || kind == "video" || kind == "pinMap" || kind == "document") {
      const std::string url = fmt::format("/media/folders/{}/image/{:032x}", folder_id, rng());
      set("filePath", V::string(url));
      set("content", V::string(url));
    }
    auto* order = crdt::root_for_name(txn.store(), "zOrder", crdt::TypeRef::Array);
    (void)crdt::array_push(txn, *order, {V::string(id)});
    if (kind == "text") {
      auto* note = crdt::root_for_name(txn.store(), "note:" + id, crdt::TypeRef::XmlFragment);
      auto p = crdt::xml_insert_element(txn, *note, 0, "paragraph");
      if (p.ok()) {
        auto run = crdt::xml_insert_text(txn, **p, 0);
        if (run.ok()) {
          (void)crdt::text_insert(txn, **run, 0,
                                  "Seen twice near the boathouse after dark; ask the ferry crew "
                                  "whether the lights were on that night.");
        }
      }
    }
  };
  record("folder-" + folder_id, "folder", 0);
  std::vector<std::string> ids;
  for (int i = 0; i < records; ++i) {
    ids.push_back(fmt::format("{:08x}-4000-8000-0000-{:012x}", rng(), i));
    record(ids.back(), kRecordKinds[i % std::size(kRecordKinds)], i + 1);
  }
  for (int t = 0; t < records / 3; ++t) {
    crdt::Transaction txn = crdt::begin_transaction(doc);
    auto* connections = crdt::root_for_name(txn.store(), "connections", crdt::TypeRef::Map);
    auto* c = crdt::map_set_type(txn, *connections, fmt::format("t{}", t), crdt::TypeRef::Map);
    crdt::map_set(txn, *c, "sourceObjectId", V::string(ids[rng() % ids.size()]));
    crdt::map_set(txn, *c, "targetObjectId", V::string(ids[rng() % ids.size()]));
    crdt::map_set(txn, *c, "style", V::string("red"));
    crdt::map_set(txn, *c, "updatedAt", V::number(now + records + t));
  }
  for (int m = 0; m < records; ++m) {
    crdt::Transaction txn = crdt::begin_transaction(doc);
    auto* objects = crdt::root_for_name(txn.store(), "objects", crdt::TypeRef::Map);
    auto moved = crdt::map_get(txn, *objects, ids[rng() % ids.size()]);
    if (!moved || !moved->is_type()) continue;
    crdt::map_set(txn, *moved->type(), "x", V::number(rng() % 4000));
    crdt::map_set(txn, *moved->type(), "updatedAt", V::number(now + 2 * records + m));
  }
  crdt::ReadTransaction txn = crdt::begin_read(doc);
  return crdt::encode_update_since(txn.store(), crdt::StateVector{}).value();
}

// Writes `state` into the room of `key` of the office `office_id` in `dir` and releases the
// room, which stores it in the room's database. False when a step failed.
inline bool store_room(rt::Runtime& runtime, BoardServer& server, const std::filesystem::path& dir,
                       const std::string& office_id, const RoomKey& key, const crdt::Bytes& state) {
  auto written = runtime.block_on([&]() -> asio::awaitable<bool> {
    auto office = std::shared_ptr<const BoardOffice>(
        std::make_shared<BoardOffice>(BoardOffice{dir, office_id}));
    auto slot =
        co_await open_room(key, server.registry, office, server.persistence_degraded, false);
    if (!slot.ok()) co_return false;
    std::shared_ptr<AwarenessLock> awareness;
    {
      auto fields = co_await (*slot)->lock();
      awareness = fields->awareness;
    }
    {
      auto presence = co_await awareness->write();
      auto update = crdt::decode_update_v1(state);
      if (!update.ok()) co_return false;
      crdt::Transaction txn = crdt::begin_transaction(presence->doc);
      if (!crdt::apply_update(txn, std::move(update).value()).ok()) co_return false;
    }
    co_await release_room(server.registry, *slot);
    co_return true;
  });
  return written.ok() && *written;
}

// Starts the board server for the office `office_id` in `dir` on a loopback port of the system's
// choice; false when it did not start.
inline bool start_on_loopback(rt::Runtime& runtime, BoardServer& server,
                              const std::filesystem::path& dir, const std::string& office_id) {
  asio::ip::tcp::acceptor ws(runtime.context(),
                             asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ws.listen();
  // Only the host's own readers open boards here: no peer needs a case-file list.
  auto started = runtime.block_on(
      [&]() { return start_board_server(server, std::move(ws), dir, office_id, nullptr); });
  return started.ok() && started->ok();
}

// Case files "case0000", "case0001" ... of the office `office_id` in `dir`, each with a board of
// `records` records stored in its room, and their "folders.json"; prints the set-up line. The
// case files in creation order, or none (with a message) when a board could not be stored.
inline std::optional<std::vector<Folder>> store_case_files(
    rt::Runtime& runtime, BoardServer& server, const std::filesystem::path& dir,
    const std::string& office_id, int case_files, int records, std::mt19937& rng) {
  std::vector<Folder> folders;
  std::size_t stored_bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int f = 0; f < case_files; ++f) {
    const std::string id = fmt::format("case{:04}", f);
    const crdt::Bytes state = make_board(id, records, rng);
    stored_bytes += state.size();
    if (!store_room(runtime, server, dir, office_id, *RoomKey::board(id), state)) {
      std::fprintf(stderr, "board %s could not be stored\n", id.c_str());
      return std::nullopt;
    }
    folders.push_back(Folder{id, fmt::format("Case {}", f), "#c8d4c0",
                             static_cast<std::uint64_t>(1000 + f), false, false});
  }
  { std::ofstream(dir / "folders.json") << serialize_folders(folders, FolderForm::kFile); }
  std::fprintf(stderr, "set-up: %d boards of %d records, %.1f MiB of snapshots, %.1f s\n",
               case_files, records, stored_bytes / 1048576.0,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return folders;
}

// The board server started on loopback for the office `office_id` in `dir`, and its case files
// stored (store_case_files). The case files, or none (with a message) when a step failed.
inline std::optional<std::vector<Folder>> start_large_office(
    rt::Runtime& runtime, BoardServer& server, const std::filesystem::path& dir,
    const std::string& office_id, int case_files, int records, std::mt19937& rng) {
  if (!start_on_loopback(runtime, server, dir, office_id)) {
    std::fprintf(stderr, "the board server did not start\n");
    return std::nullopt;
  }
  return store_case_files(runtime, server, dir, office_id, case_files, records, rng);
}

inline std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr)
      ++n;
    ::closedir(d);
    n -= 3;  // ".", ".." and the directory itself
  }
  return n;
}

// Resets the peak resident set (Linux: "5" to clear_refs) and reads it (VmHWM, KiB).
inline void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
inline long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The most descriptors open at once while it lives, sampled every `interval`. Each sample lists
// /proc/self/fd, which costs the kernel time in proportion to the descriptors open: with hundreds
// open, a sample every millisecond takes a good part of a core from the step measured.
class DescriptorPeak {
 public:
  explicit DescriptorPeak(std::chrono::milliseconds interval = std::chrono::milliseconds(1))
      : before_(open_descriptors()), peak_(before_) {
    sampler_ = std::thread([this, interval] {
      while (!done_.load()) {
        const std::size_t n = open_descriptors();
        if (n > peak_.load()) peak_.store(n);
        std::this_thread::sleep_for(interval);
      }
    });
  }
  DescriptorPeak(const DescriptorPeak&) = delete;
  DescriptorPeak& operator=(const DescriptorPeak&) = delete;
  ~DescriptorPeak() { stop(); }

  std::size_t before() const { return before_; }
  // Ends the sampling; the peak seen.
  std::size_t stop() {
    done_.store(true);
    if (sampler_.joinable()) sampler_.join();
    return peak_.load();
  }

 private:
  std::size_t before_;
  std::atomic<std::size_t> peak_;
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

}  // namespace pavlet::bench
