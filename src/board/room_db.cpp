#include "src/board/room_db.h"

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/options.h>
#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>

#include "src/base/log.h"
#include "src/board/room_format.h"

namespace pavlet {
namespace {

constexpr std::string_view kClosed = "the room database is closed";

// One open RocksDB database, shared by every handle of this process that opened its directory:
// RocksDB locks its directory, so a second open in the same process would fail while the first
// is still held (by a late job of a room that was released and is being opened again).
struct SharedDb {
  // Where the database stands in the table; guarded by the table's mutex. A read-only look
  // (`open_idle_room_db`) holds its directory's entry as kReading, with no database here.
  enum class Phase { kOpening, kOpen, kClosing, kReading };

  std::string path;
  // Shared by every call in progress, exclusive while the database closes.
  std::shared_mutex mu;
  std::unique_ptr<rocksdb::TransactionDB> db;  // null once closed
  std::size_t users = 0;                       // handles; guarded by the table's mutex
  Phase phase = Phase::kOpening;

  DbStatus close_now() {
    std::unique_lock lock(mu);
    if (!db) return Unit{};
    auto s = db->Close();
    db.reset();
    if (!s.ok()) return Err{s.ToString()};
    return Unit{};
  }
};

// The databases this process holds, by canonical directory, each from the start of its open to
// the end of its close. Opening and closing take seconds for a large database, so they run
// outside the table's mutex and databases of different directories open and close side by
// side; an open of a directory whose database is still opening or closing waits for that to
// end, so one directory is never opened twice at once and a reopen follows the close.
struct OpenTable {
  std::mutex mu;
  std::condition_variable changed;  // an entry left the opening or closing phase
  std::unordered_map<std::string, std::shared_ptr<SharedDb>> open;

  // Takes `shared` out of the table once it is closed, unless a later database replaced it.
  void forget(const std::shared_ptr<SharedDb>& shared) {
    {
      std::lock_guard lock(mu);
      auto it = open.find(shared->path);
      if (it != open.end() && it->second == shared) open.erase(it);
    }
    changed.notify_all();
  }
};

OpenTable& open_table() {
  static OpenTable* table = new OpenTable();  // never destroyed: handles may outlive statics
  return *table;
}

std::mutex& hooks_mutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

std::shared_ptr<const RoomDbHooks>& hooks_slot() {
  static auto* hooks = new std::shared_ptr<const RoomDbHooks>();
  return *hooks;
}

std::shared_ptr<const RoomDbHooks> current_hooks() {
  std::lock_guard lock(hooks_mutex());
  return hooks_slot();
}

void run_hook(const std::function<void(const std::string&)> RoomDbHooks::*which,
              const std::string& path) {
  auto hooks = current_hooks();
  if (hooks && (*hooks).*which) ((*hooks).*which)(path);
}

// The table's key of `dir`: its canonical path, or its absolute one when that cannot be had.
std::string table_path(const std::filesystem::path& dir) {
  std::error_code ec;
  std::string path = std::filesystem::weakly_canonical(dir, ec).string();
  if (ec) path = std::filesystem::absolute(dir).lexically_normal().string();
  return path;
}

// Closes the database outside the table's mutex (the caller marked it closing): its entry stays
// until it is closed, which keeps later opens of its directory waiting.
DbStatus close_and_forget(const std::shared_ptr<SharedDb>& shared) {
  run_hook(&RoomDbHooks::before_close, shared->path);
  auto closed = shared->close_now();
  open_table().forget(shared);
  return closed;
}

std::string_view as_view(const rocksdb::Slice& s) {
  return std::string_view(s.data(), s.size());
}

Result<std::optional<std::string>, std::string> point_read(rocksdb::DB& db, std::string_view key) {
  rocksdb::PinnableSlice value;
  auto s = db.Get(rocksdb::ReadOptions(), db.DefaultColumnFamily(),
                  rocksdb::Slice(key.data(), key.size()), &value);
  if (s.IsNotFound()) return std::optional<std::string>();
  if (!s.ok()) return Err{s.ToString()};
  return std::optional<std::string>(std::string(value.data(), value.size()));
}

DbStatus bounded_scan(rocksdb::DB& db, std::string_view lower,
                      std::optional<std::string_view> upper, const RoomDb::Visitor& visit) {
  rocksdb::Slice lower_slice(lower.data(), lower.size());
  rocksdb::Slice upper_slice;
  rocksdb::ReadOptions options;
  options.iterate_lower_bound = &lower_slice;
  if (upper) {
    upper_slice = rocksdb::Slice(upper->data(), upper->size());
    options.iterate_upper_bound = &upper_slice;
  }
  std::unique_ptr<rocksdb::Iterator> it(db.NewIterator(options));
  for (it->SeekToFirst(); it->Valid(); it->Next())
    visit(as_view(it->key()), as_view(it->value()));
  auto s = it->status();
  if (!s.ok()) return Err{s.ToString()};
  return Unit{};
}

class RocksTransaction final : public RoomDbTransaction {
 public:
  RocksTransaction(std::shared_ptr<SharedDb> shared, std::shared_lock<std::shared_mutex> lock,
                   std::unique_ptr<rocksdb::Transaction> txn)
      : shared_(std::move(shared)), lock_(std::move(lock)), txn_(std::move(txn)) {}
  // The transaction goes before the lock that keeps its database open.
  ~RocksTransaction() override { txn_.reset(); }

  Result<bool, std::string> lock_key(std::string_view key) override {
    if (!txn_) return Err{std::string(kClosed)};
    rocksdb::PinnableSlice value;
    auto s = txn_->GetForUpdate(rocksdb::ReadOptions(), txn_db()->DefaultColumnFamily(),
                                rocksdb::Slice(key.data(), key.size()), &value);
    if (s.ok()) return true;
    if (s.IsNotFound()) return false;
    return Err{s.ToString()};
  }
  DbStatus put(std::string_view key, std::span<const std::uint8_t> value) override {
    if (!txn_) return Err{std::string(kClosed)};
    auto s = txn_->Put(rocksdb::Slice(key.data(), key.size()),
                       rocksdb::Slice(reinterpret_cast<const char*>(value.data()), value.size()));
    if (!s.ok()) return Err{s.ToString()};
    return Unit{};
  }
  DbStatus remove(std::string_view key) override {
    if (!txn_) return Err{std::string(kClosed)};
    auto s = txn_->Delete(rocksdb::Slice(key.data(), key.size()));
    if (!s.ok()) return Err{s.ToString()};
    return Unit{};
  }
  DbStatus commit() override {
    if (!txn_) return Err{std::string(kClosed)};
    auto s = txn_->Commit();
    if (!s.ok()) return Err{s.ToString()};
    return Unit{};
  }

 private:
  rocksdb::TransactionDB* txn_db() { return shared_->db.get(); }

  std::shared_ptr<SharedDb> shared_;
  std::shared_lock<std::shared_mutex> lock_;
  std::unique_ptr<rocksdb::Transaction> txn_;
};

class RocksRoomDb final : public RoomDb {
 public:
  explicit RocksRoomDb(std::shared_ptr<SharedDb> shared) : shared_(std::move(shared)) {}
  ~RocksRoomDb() override {
    auto& table = open_table();
    {
      std::lock_guard lock(table.mu);
      if (--shared_->users > 0) return;
      shared_->phase = SharedDb::Phase::kClosing;
    }
    auto closed = close_and_forget(shared_);
    if (!closed.ok()) {
      log::module("websocket")
          ->error("Cannot close the room database in {}: {}", shared_->path, closed.error());
    }
  }

  Result<std::optional<std::string>, std::string> get(std::string_view key) override {
    std::shared_lock lock(shared_->mu);
    if (!shared_->db) return Err{std::string(kClosed)};
    return point_read(*shared_->db, key);
  }

  DbStatus scan(std::string_view lower, std::optional<std::string_view> upper,
                const Visitor& visit) override {
    std::shared_lock lock(shared_->mu);
    if (!shared_->db) return Err{std::string(kClosed)};
    return bounded_scan(*shared_->db, lower, upper, visit);
  }

  std::unique_ptr<RoomDbTransaction> begin() override {
    std::shared_lock lock(shared_->mu);
    std::unique_ptr<rocksdb::Transaction> txn;
    if (shared_->db) txn.reset(shared_->db->BeginTransaction(rocksdb::WriteOptions()));
    return std::make_unique<RocksTransaction>(shared_, std::move(lock), std::move(txn));
  }

  DbStatus close() override {
    auto& table = open_table();
    {
      std::lock_guard lock(table.mu);
      shared_->phase = SharedDb::Phase::kClosing;
    }
    return close_and_forget(shared_);
  }

 private:
  std::shared_ptr<SharedDb> shared_;
};

constexpr std::string_view kReadOnly = "the room database is open for reading only";

class ReadOnlyTransaction final : public RoomDbTransaction {
 public:
  Result<bool, std::string> lock_key(std::string_view) override {
    return Err{std::string(kReadOnly)};
  }
  DbStatus put(std::string_view, std::span<const std::uint8_t>) override {
    return Err{std::string(kReadOnly)};
  }
  DbStatus remove(std::string_view) override { return Err{std::string(kReadOnly)}; }
  DbStatus commit() override { return Err{std::string(kReadOnly)}; }
};

// Keeps RocksDB's own messages of a read-only open out of the directory: its info log would be
// a file written there (and the previous one renamed). Failures come back as statuses anyway.
class SilentLogger final : public rocksdb::Logger {
 public:
  using rocksdb::Logger::Logv;
  void Logv(const char*, va_list) override {}
};

// A database opened read-only by `open_idle_room_db`; its table entry (kReading) keeps every
// open of the directory waiting until it is closed.
class ReadOnlyRoomDb final : public RoomDb {
 public:
  ReadOnlyRoomDb(std::shared_ptr<SharedDb> entry, std::unique_ptr<rocksdb::DB> db)
      : entry_(std::move(entry)), db_(std::move(db)) {}
  ~ReadOnlyRoomDb() override { (void)close(); }

  Result<std::optional<std::string>, std::string> get(std::string_view key) override {
    std::shared_lock lock(mu_);
    if (!db_) return Err{std::string(kClosed)};
    return point_read(*db_, key);
  }
  DbStatus scan(std::string_view lower, std::optional<std::string_view> upper,
                const Visitor& visit) override {
    std::shared_lock lock(mu_);
    if (!db_) return Err{std::string(kClosed)};
    return bounded_scan(*db_, lower, upper, visit);
  }
  std::unique_ptr<RoomDbTransaction> begin() override {
    return std::make_unique<ReadOnlyTransaction>();
  }
  DbStatus close() override {
    {
      std::unique_lock lock(mu_);
      if (!db_) return Unit{};
      db_.reset();
    }
    open_table().forget(entry_);
    return Unit{};
  }

 private:
  std::shared_ptr<SharedDb> entry_;
  std::shared_mutex mu_;  // shared by reads, exclusive while closing
  std::unique_ptr<rocksdb::DB> db_;
};
}  // namespace

std::string os_error_debug_text(int err) {
  struct Kind {
    int code;
    const char* name;
  };
  static constexpr Kind kKinds[] = {
      {EPERM, "PermissionDenied"},
      {EACCES, "PermissionDenied"},
      {ENOENT, "NotFound"},
      {EEXIST, "AlreadyExists"},
      {ENOTDIR, "NotADirectory"},
      {EISDIR, "IsADirectory"},
      {ENOTEMPTY, "DirectoryNotEmpty"},
      {EROFS, "ReadOnlyFilesystem"},
      {ENOSPC, "StorageFull"},
      {EDQUOT, "FilesystemQuotaExceeded"},
      {ENAMETOOLONG, "InvalidFilename"},
      {ELOOP, "FilesystemLoop"},
      {EINVAL, "InvalidInput"},
      {EINTR, "Interrupted"},
      {ENOMEM, "OutOfMemory"},
      {EBUSY, "ResourceBusy"},
      {EMLINK, "TooManyLinks"},
      {EXDEV, "CrossesDevices"},
      {ESTALE, "StaleNetworkFileHandle"},
      {ETIMEDOUT, "TimedOut"},
      {EAGAIN, "WouldBlock"},
  };
  const char* kind = "Uncategorized";
  for (const auto& k : kKinds) {
    if (k.code == err) {
      kind = k.name;
      break;
    }
  }
  std::string message = std::generic_category().message(err);
  std::string quoted;
  for (char c : message) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", err, kind, quoted);
}

Result<std::shared_ptr<RoomDb>, std::string> open_room_db(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return Err{
        fmt::format("Failed to create RocksDB directory: `{}`.", os_error_debug_text(ec.value()))};
  }
  std::string path = table_path(dir);

  auto& table = open_table();
  std::unique_lock lock(table.mu);
  for (;;) {
    auto it = table.open.find(path);
    if (it == table.open.end()) break;
    if (it->second->phase == SharedDb::Phase::kOpen) {
      ++it->second->users;
      return std::shared_ptr<RoomDb>(std::make_shared<RocksRoomDb>(it->second));
    }
    // Opening or closing: what it ends in decides (shared, or opened afresh after the close).
    lock.unlock();
    run_hook(&RoomDbHooks::on_wait, path);
    lock.lock();
    table.changed.wait(lock, [&] {
      auto now = table.open.find(path);
      return now == table.open.end() || now->second->phase == SharedDb::Phase::kOpen;
    });
  }
  auto shared = std::make_shared<SharedDb>();
  shared->path = path;
  table.open.emplace(path, shared);
  lock.unlock();

  rocksdb::Options options;
  options.create_if_missing = true;
  options.keep_log_file_num = kRoomDbKeepLogFiles;
  options.max_log_file_size = kRoomDbMaxLogFileSize;
  options.max_open_files = kRoomDbMaxOpenFiles;
  options.max_file_opening_threads = kRoomDbFileOpeningThreads;
  options.write_buffer_size = kRoomDbWriteBufferSize;
  run_hook(&RoomDbHooks::before_open, path);
  rocksdb::TransactionDB* raw = nullptr;
  auto s = rocksdb::TransactionDB::Open(options, rocksdb::TransactionDBOptions(), path, &raw);
  if (!s.ok()) {
    table.forget(shared);
    return Err{s.ToString()};
  }
  shared->db.reset(raw);
  lock.lock();
  shared->users = 1;
  shared->phase = SharedDb::Phase::kOpen;
  lock.unlock();
  table.changed.notify_all();
  return std::shared_ptr<RoomDb>(std::make_shared<RocksRoomDb>(std::move(shared)));
}

bool room_db_held(const std::filesystem::path& dir) {
  const std::string path = table_path(dir);
  auto& table = open_table();
  std::lock_guard lock(table.mu);
  return table.open.count(path) != 0;
}

Result<IdleRoomDb, std::string> open_idle_room_db(const std::filesystem::path& dir) {
  std::error_code ec;
  std::string path = table_path(dir);

  auto& table = open_table();
  auto entry = std::make_shared<SharedDb>();
  entry->path = path;
  entry->phase = SharedDb::Phase::kReading;
  {
    std::lock_guard lock(table.mu);
    if (table.open.count(path) != 0) return IdleRoomDb{true, nullptr};
    table.open.emplace(path, entry);
  }
  // From here on no open of the directory starts until the entry goes, so what is read below
  // is what the last writer left.
  const auto current = std::filesystem::status(std::filesystem::path(path) / "CURRENT", ec);
  if (current.type() == std::filesystem::file_type::not_found) {
    table.forget(entry);
    return IdleRoomDb{};
  }

  rocksdb::Options options;
  options.max_open_files = kRoomDbMaxOpenFiles;
  options.max_file_opening_threads = kRoomDbFileOpeningThreads;
  options.info_log = std::make_shared<SilentLogger>();
  run_hook(&RoomDbHooks::before_read, path);
  rocksdb::DB* raw = nullptr;
  auto s = rocksdb::DB::OpenForReadOnly(options, path, &raw);
  if (!s.ok()) {
    table.forget(entry);
    return Err{s.ToString()};
  }
  return IdleRoomDb{
      false, std::make_shared<ReadOnlyRoomDb>(std::move(entry), std::unique_ptr<rocksdb::DB>(raw))};
}

void set_room_db_hooks(std::shared_ptr<const RoomDbHooks> hooks) {
  std::lock_guard lock(hooks_mutex());
  hooks_slot() = std::move(hooks);
}

}  // namespace pavlet
