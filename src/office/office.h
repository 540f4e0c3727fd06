// An office directory: its identity "office.json" (`OfficeManifest`), its lock file
// "office.lock" (`LockHolder` under an exclusive advisory lock) and opening it as the host's
// office (`OfficeHandle`). Closing an office is dropping its handle.
//
// All calls block on the files of one directory; the office runtime runs them directly on the
// task that opens, switches or changes an office.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "src/base/fsx.h"
#include "src/base/result.h"

namespace pavlet {

// The contents of "office.json".
struct OfficeManifest {
  std::uint32_t office = 0;  // format version
  std::string id;
  std::string name;
  std::uint64_t created_at = 0;  // "createdAt", ms since the Unix epoch
  std::string created_by;        // "createdBy", the version that made the office
  std::optional<std::string> shade;
  std::optional<std::string> cabinet;

  friend bool operator==(const OfficeManifest&, const OfficeManifest&) = default;
};

// "office.json" as written: two-space indentation, keys "office", "id", "name", "createdAt",
// "createdBy", then "shade" and "cabinet" only when set; no newline at the end.
std::string manifest_json(const OfficeManifest& manifest);

// Reads the text of "office.json": the five first keys required, "shade" and "cabinet" may be
// missing or null, unknown keys ignored, a repeated key refused. The error is the JSON reader's
// message ("missing field `id`", "duplicate field `name`", ...). The id is not checked here.
Result<OfficeManifest, std::string> parse_manifest(std::string_view text);

// The manifest of an open office, shared by its handle and the running host servers. Readers
// copy it under the read lock; the commands that rename the office or change its shade or
// cabinet change it under the write lock.
class SharedManifest {
 public:
  explicit SharedManifest(OfficeManifest manifest) : manifest_(std::move(manifest)) {}

  OfficeManifest snapshot() const {
    std::shared_lock lock(mu_);
    return manifest_;
  }
  void update(const std::function<void(OfficeManifest&)>& change) {
    std::unique_lock lock(mu_);
    change(manifest_);
  }

 private:
  mutable std::shared_mutex mu_;
  OfficeManifest manifest_;
};

// Who holds an office open: the record in "office.lock".
struct LockHolder {
  std::uint32_t pid = 0;
  std::string host;
  std::string version;
  std::uint64_t opened_at = 0;  // "openedAt", ms since the Unix epoch

  friend bool operator==(const LockHolder&, const LockHolder&) = default;
};

// "office.lock" as written: compact JSON, keys "pid", "host", "version", "openedAt".
std::string lock_holder_json(const LockHolder& holder);

// Reads "office.lock" text (white space around it trimmed): all four keys required, unknown keys
// ignored.
Result<LockHolder, std::string> parse_lock_holder(std::string_view text);

// Why the office lock could not be taken.
struct LockError {
  struct HeldBy {  // another open file holds it; its record was read
    LockHolder holder;
  };
  struct HeldUnknown {};  // another open file holds it; its record could not be read
  struct LockFailed {     // the file could not be opened, or flock failed otherwise
    IoError error;
  };
  std::variant<HeldBy, HeldUnknown, LockFailed> kind;

  template <typename T>
  const T* as() const {
    return std::get_if<T>(&kind);
  }
};

// Why an office directory could not be opened. `message()` is the text callers log or show.
struct OfficeError {
  struct NoManifest {
    std::filesystem::path dir;
  };
  struct ManifestUnreadable {
    std::filesystem::path dir;
    std::string reason;
  };
  struct NotInRegister {};
  struct Locked {
    LockError error;
  };
  struct Io {
    IoError error;
  };
  std::variant<NoManifest, ManifestUnreadable, NotInRegister, Locked, Io> kind;

  template <typename T>
  const T* as() const {
    return std::get_if<T>(&kind);
  }
  std::string message() const;
};

// The open descriptor of "office.lock" while it holds the exclusive lock. Destroying it releases
// the lock as `release_office_lock` does.
class OfficeLock {
 public:
  OfficeLock() = default;
  explicit OfficeLock(int fd) : fd_(fd) {}
  ~OfficeLock();
  OfficeLock(OfficeLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OfficeLock& operator=(OfficeLock&& other) noexcept;
  OfficeLock(const OfficeLock&) = delete;
  OfficeLock& operator=(const OfficeLock&) = delete;

  int fd() const { return fd_; }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The open office. Move-only; dropping it releases the office lock. The manifest lives on as
// long as its last holder.
class OfficeHandle {
 public:
  OfficeHandle(std::string id, std::filesystem::path path, std::shared_ptr<SharedManifest> manifest,
               OfficeLock lock)
      : id_(std::move(id)),
        path_(std::move(path)),
        manifest_(std::move(manifest)),
        lock_(std::move(lock)) {}
  OfficeHandle(OfficeHandle&&) noexcept = default;
  OfficeHandle& operator=(OfficeHandle&&) noexcept = default;

  const std::string& id() const { return id_; }
  // The directory exactly as given to `open_office_dir`.
  const std::filesystem::path& path() const { return path_; }
  const std::shared_ptr<SharedManifest>& manifest() const { return manifest_; }
  const OfficeLock& lock() const { return lock_; }

 private:
  std::string id_;
  std::filesystem::path path_;
  std::shared_ptr<SharedManifest> manifest_;
  OfficeLock lock_;
};

// Opens `dir` as an office. With a default name the directory is adopted: created when missing
// and given a new "office.json" (named after `default_name`) when it has none. Without one only
// an existing office opens, and a directory without "office.json" is left untouched.
Result<OfficeHandle, OfficeError> open_office_dir(const std::filesystem::path& dir,
                                                  std::optional<std::string_view> default_name,
                                                  Env& env = Env::real());

// The manifest of `dir`: `NoManifest` when "office.json" is missing, `ManifestUnreadable` when it
// cannot be read, does not parse or carries an id that is not 1 to 64 characters of [0-9a-z].
Result<OfficeManifest, OfficeError> read_manifest(const std::filesystem::path& dir,
                                                  Env& env = Env::real());

// Replaces "office.json" of `dir` whole.
IoStatus write_manifest(const std::filesystem::path& dir, const OfficeManifest& manifest,
                        Env& env = Env::real());

// Why `update_manifest` failed: reading the manifest, or writing it back.
using ManifestUpdateError = std::variant<OfficeError, IoError>;

// Reads the manifest of `dir`, applies `change` and writes it back, with every other writer of
// that "office.json" in this process kept out in between so that no change is lost. Answers the
// manifest as written. `change` must not write that "office.json" itself.
Result<OfficeManifest, ManifestUpdateError> update_manifest(
    const std::filesystem::path& dir, const std::function<void(OfficeManifest&)>& change,
    Env& env = Env::real());

// A manifest for a new office: format 1, a new id, the cleaned name, created now by this version.
OfficeManifest new_manifest(std::string_view name);

// A display name fit for an office: trimmed, control characters dropped, at most 80 characters,
// "Office" when nothing is left.
std::string clean_office_name(std::string_view name);

// Takes the exclusive, non-blocking advisory lock on "office.lock" of `dir` (creating the file)
// and records this program as its holder.
Result<OfficeLock, LockError> take_office_lock(const std::filesystem::path& dir);

// Unlocks and closes; never fails. "office.lock" and its record stay.
void release_office_lock(OfficeLock lock);

}  // namespace pavlet
