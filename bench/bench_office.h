// Offices for the room benchmarks: a temporary office directory, and boards whose databases
// already hold a stored state.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "crdt/apply_update.h"
#include "crdt/state_update.h"
#include "crdt/transaction.h"
#include "crdt/update.h"
#include "src/board/room_db.h"
#include "src/board/room_key.h"
#include "tests/support/text_update.h"

namespace pavlet::bench {

class TempOffice {
 public:
  TempOffice() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pavlet-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempOffice() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A board whose database holds a snapshot of 1000 characters and `updates` update keys of one
// character each, as a room that was typed in since its last compaction.
inline void fill_board(const std::filesystem::path& office, const RoomKey& key, int updates) {
  auto db = open_room_db(room_db_dir(office, key));
  if (!db.ok()) std::abort();
  crdt::Doc doc = crdt::new_doc();
  {
    crdt::Transaction txn = crdt::begin_transaction(doc);
    if (!crdt::apply_update(txn, *crdt::decode_update_v1(text_update(7, 0, std::string(1000, 's'))))
             .ok()) {
      std::abort();
    }
  }
  auto txn = (*db)->begin();
  {
    crdt::ReadTransaction read = crdt::begin_read(doc);
    (void)txn->put(snapshot_key(key),
                   crdt::encode_update_since(read.store(), crdt::StateVector{}).value());
  }
  for (int i = 0; i < updates; ++i) {
    if (!txn->put(update_key(key, 1'700'000'000'000 + i, 42), text_update(7, 1000 + i, "u")).ok()) {
      std::abort();
    }
    if (i % 1000 == 999) {
      if (!txn->commit().ok()) std::abort();
      txn = (*db)->begin();
    }
  }
  if (!txn->commit().ok()) std::abort();
}

}  // namespace pavlet::bench
