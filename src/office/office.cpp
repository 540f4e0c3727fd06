/*
 * Opens an office directory and keeps it to one holder at a time. `open_office_dir` joins the two
 * halves: the manifest in office.json, which is checked on every read and replaced atomically, and
 * an exclusive `flock` on a lock file, which lasts as long as the `OfficeLock` that owns the
 * descriptor. Both end up in the `OfficeHandle` it returns. The lock file also carries a small
 * JSON record of its holder, used only to tell a refused opener who is in the way. Failures come
 * back as values, which `OfficeError::message` turns into text.
 */
#include "src/office/office.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "src/base/clock.h"
#include "src/base/ids.h"
#include "src/base/json_reader.h"
#include "src/base/log.h"
#include "src/base/utf8.h"
#include "src/base/version.h"
#include "src/office/office_format.h"

namespace pavlet {
namespace fs = std::filesystem;

// --- office.json -------------------------------------------------------------------------------

std::string manifest_json(const OfficeManifest& m) {
  json::Value v = json::Value::object();
  v["office"] = m.office;
  v["id"] = m.id;
  v["name"] = m.name;
  v["createdAt"] = m.created_at;
  v["createdBy"] = m.created_by;
  // An unset optional leaves its key out altogether instead of writing a null or an empty text.
  if (m.shade) v["shade"] = *m.shade;
  if (m.cabinet) v["cabinet"] = *m.cabinet;
  return json::pretty(v);
}

Result<OfficeManifest, std::string> parse_manifest(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return Err{std::move(parsed).error().message};
  PAVLET_TRY_ASSIGN(json::Fields f, json::Fields::of(*parsed, "the office manifest object"));
  OfficeManifest m;
  PAVLET_TRY_ASSIGN(m.office, f.u32("office"));
  PAVLET_TRY_ASSIGN(m.id, f.text("id"));
  PAVLET_TRY_ASSIGN(m.name, f.text("name"));
  PAVLET_TRY_ASSIGN(m.created_at, f.u64("createdAt"));
  PAVLET_TRY_ASSIGN(m.created_by, f.text("createdBy"));
  PAVLET_TRY_ASSIGN(m.shade, f.optional_text("shade"));
  PAVLET_TRY_ASSIGN(m.cabinet, f.optional_text("cabinet"));
  return m;
}

Result<OfficeManifest, OfficeError> read_manifest(const fs::path& dir, Env& env) {
  auto text = env.read_file(dir / kManifestFileName);
  if (!text) {
    // A missing file is kept apart from an unreadable one because `open_office_dir` founds a new
    // office only on the first.
    if (text.error().not_found()) return Err{OfficeError{OfficeError::NoManifest{dir}}};
    return Err{OfficeError{OfficeError::ManifestUnreadable{dir, text.error().message}}};
  }
  auto manifest = parse_manifest(*text);
  if (!manifest) {
    return Err{OfficeError{OfficeError::ManifestUnreadable{dir, std::move(manifest).error()}}};
  }
  // The id goes into room names, paths and the mDNS announcement: only the form of the host's
  // own identifiers may pass.
  if (!is_segment_id(manifest->id)) {
    return Err{OfficeError{OfficeError::ManifestUnreadable{
        dir, "the office id is not 1 to 64 characters of [0-9a-z]."}}};
  }
  return std::move(manifest).value();
}

IoStatus write_manifest(const fs::path& dir, const OfficeManifest& manifest, Env& env) {
  return write_file_atomic(dir / kManifestFileName, manifest_json(manifest), env);
}

Result<OfficeManifest, ManifestUpdateError> update_manifest(
    const fs::path& dir, const std::function<void(OfficeManifest&)>& change, Env& env) {
  const fs::path file = dir / kManifestFileName;
  // Taken before the read and held until the function returns, so that read, change and write form
  // one step for everyone using this file's guard. Were it taken only for the write, two updates
  // could start from the same manifest and the later would undo the earlier.
  FileWriteGuard guard(file);
  auto manifest = read_manifest(dir, env);
  if (!manifest) return Err{ManifestUpdateError{std::move(manifest).error()}};
  // The change works on a copy in memory. If the write then fails, that copy is dropped and the
  // caller gets the error, not the changed manifest.
  change(*manifest);
  if (auto written = write_file_atomic(guard, file, manifest_json(*manifest), env); !written) {
    return Err{ManifestUpdateError{std::move(written).error()}};
  }
  return std::move(manifest).value();
}

std::string clean_office_name(std::string_view name) {
  std::u32string decoded = utf8::decode_lossy(name);
  std::u32string kept;
  for (char32_t c : utf8::trim(decoded)) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    kept.push_back(c);
    if (kept.size() == kMaxOfficeNameChars) break;
  }
  // The second trim is needed because dropping control characters, or cutting at the limit, can
  // leave white space at an end. A name of U+0001, a space and "Desk" passes the first trim whole,
  // becomes " Desk" in the loop and "Desk" here.
  std::u32string_view cleaned = utf8::trim(kept);
  if (cleaned.empty()) return std::string(kDefaultOfficeName);
  return utf8::encode(cleaned);
}

// `shade` and `cabinet` stay unset, so a new office.json has neither key. Nothing is written here;
// the id is lost unless the caller stores the manifest.
OfficeManifest new_manifest(std::string_view name) {
  OfficeManifest m;
  m.office = kManifestFormat;
  m.id = new_id();
  m.name = clean_office_name(name);
  m.created_at = now_millis();
  m.created_by = std::string(kAppVersion);
  return m;
}

// --- office.lock -------------------------------------------------------------------------------

std::string lock_holder_json(const LockHolder& h) {
  json::Value v = json::Value::object();
  v["pid"] = h.pid;
  v["host"] = h.host;
  v["version"] = h.version;
  v["openedAt"] = h.opened_at;
  return json::compact(v);
}

Result<LockHolder, std::string> parse_lock_holder(std::string_view text) {
  // White space around the record is allowed, such as a final line break.
  auto parsed = json::parse_strict(utf8::trim(text));
  if (!parsed) return Err{std::move(parsed).error().message};
  PAVLET_TRY_ASSIGN(json::Fields f, json::Fields::of(*parsed, "the lock holder object"));
  LockHolder h;
  PAVLET_TRY_ASSIGN(h.pid, f.u32("pid"));
  PAVLET_TRY_ASSIGN(h.host, f.text("host"));
  PAVLET_TRY_ASSIGN(h.version, f.text("version"));
  PAVLET_TRY_ASSIGN(h.opened_at, f.u64("openedAt"));
  return h;
}

namespace {

std::string node_name() {
  utsname u{};
  if (::uname(&u) != 0) return {};
  // A node name need not be UTF-8, but `read_holder` rejects a record that is not, so it is
  // converted here.
  return utf8::lossy(u.nodename);
}

// The record of whoever holds the lock on `fd`, read from the start of the file.
std::optional<LockHolder> read_holder(int fd) {
  // The reader does not hold the lock, so it may meet a record that is empty or half written.
  // That, like any other failure here, gives none, and the refusal then names no holder.
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!utf8::valid(text)) return std::nullopt;
  auto holder = parse_lock_holder(text);
  if (!holder) return std::nullopt;
  return std::move(holder).value();
}

// Best effort: the lock is what counts, the record only tells others who holds it.
void write_holder(int fd, const LockHolder& holder) {
  const std::string bytes = lock_holder_json(holder);
  int rc;
  // The old record is cut off first: a shorter one written over it would leave the old tail behind
  // and the JSON would not parse.
  do
    rc = ::ftruncate(fd, 0);
  while (rc != 0 && errno == EINTR);
  if (rc != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return;
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    // A write may take only part of the bytes: if 50 of 80 go out, the next round starts at byte
    // 50 with 30 left. A result of 0 ends the loop, which would otherwise never finish.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

Result<OfficeLock, LockError> take_office_lock(const fs::path& dir) {
  const fs::path file = dir / kLockFileName;
  // There is no O_TRUNC because the lock is not yet held, and truncating would erase the record of
  // whoever holds it. O_CLOEXEC keeps the descriptor, and with it the lock, from passing to
  // programs the host starts.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Err{LockError{LockError::LockFailed{IoError::os(errno)}}};

  // The lock belongs to this opening of the file, so a second call in the same process is refused
  // as well. The kernel drops it when the last descriptor closes, even after a crash, so a lock
  // file left behind does not block the next opener.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, since the calls below can overwrite `errno`.
    int err = errno;
    if (err == EWOULDBLOCK) {
      auto holder = read_holder(fd);
      ::close(fd);
      if (holder) return Err{LockError{LockError::HeldBy{std::move(*holder)}}};
      return Err{LockError{LockError::HeldUnknown{}}};
    }
    ::close(fd);
    return Err{LockError{LockError::LockFailed{IoError::os(err)}}};
  }

  LockHolder me;
  me.pid = static_cast<std::uint32_t>(::getpid());
  me.host = node_name();
  me.version = std::string(kAppVersion);
  me.opened_at = now_millis();
  write_holder(fd, me);
  // From here the descriptor belongs to the returned object, which must outlive all use of the
  // office.
  return OfficeLock(fd);
}

OfficeLock::~OfficeLock() {
  // A negative descriptor marks an object that holds nothing, such as one moved from. The file
  // itself is not deleted.
  if (fd_ >= 0) {
    (void)::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

OfficeLock& OfficeLock::operator=(OfficeLock&& other) noexcept {
  if (this != &other) {
    // The inner exchange empties `other`, the outer one stores its descriptor here and hands the
    // old one to `dropped`, which releases it. With 5 here and 7 in `other`, this object ends with
    // 7, `other` with -1, and 5 is closed.
    OfficeLock dropped(std::exchange(fd_, std::exchange(other.fd_, -1)));
  }
  return *this;
}

void release_office_lock(OfficeLock lock) {
  // Taking it by value is the release: the lock ends with this scope.
  OfficeLock dropped(std::move(lock));
}

// --- OfficeError -------------------------------------------------------------------------------

std::string OfficeError::message() const {
  // `std::visit` needs an overload for each alternative, so a new kind of error does not compile
  // until it has its text here.
  struct Text {
    std::string operator()(const NoManifest& e) const {
      return display_path(e.dir) + " holds no office.json.";
    }
    std::string operator()(const ManifestUnreadable& e) const {
      return "Cannot read " + display_path(e.dir) + "/office.json: " + e.reason;
    }
    std::string operator()(const NotInRegister&) const {
      return "That office is not in the register.";
    }
    std::string operator()(const Locked& e) const {
      if (auto* held = e.error.as<LockError::HeldBy>()) {
        return "This office is open in another Pavlet (process " +
               std::to_string(held->holder.pid) + " on " + held->holder.host + ").";
      }
      if (e.error.as<LockError::HeldUnknown>()) return "This office is open in another Pavlet.";
      // Reached only when both tests above fail, which leaves `LockFailed`. Another kind of lock
      // error would need its own branch before this line, or the pointer would be null.
      return "Cannot take the office lock: " + e.error.as<LockError::LockFailed>()->error.message;
    }
    std::string operator()(const Io& e) const { return e.error.message; }
  };
  return std::visit(Text{}, kind);
}

// --- opening -----------------------------------------------------------------------------------

namespace {

OfficeHandle make_handle(const fs::path& dir, OfficeManifest manifest, OfficeLock lock) {
  // Copied before the manifest is moved into the shared object, which would leave its id
  // unspecified.
  std::string id = manifest.id;
  return OfficeHandle(std::move(id), dir, std::make_shared<SharedManifest>(std::move(manifest)),
                      std::move(lock));
}

}  // namespace

Result<OfficeHandle, OfficeError> open_office_dir(const fs::path& dir,
                                                  std::optional<std::string_view> default_name,
                                                  Env& env) {
  // Without a default name the directory must already be an office. The manifest is read before
  // the lock is taken, so a directory that holds none is refused without a lock file being created
  // in it.
  if (!default_name) {
    auto manifest = read_manifest(dir, env);
    if (!manifest) return Err{std::move(manifest).error()};
    auto lock = take_office_lock(dir);
    if (!lock) return Err{OfficeError{OfficeError::Locked{std::move(lock).error()}}};
    return make_handle(dir, std::move(manifest).value(), std::move(lock).value());
  }

  if (auto made = env.create_directories(dir); !made) {
    return Err{OfficeError{OfficeError::Io{std::move(made).error()}}};
  }
  // Here the lock comes before the read. Two hosts adopting the same empty directory would
  // otherwise both find no manifest and each write one with its own id. The directory is created
  // even earlier because the lock file lives in it.
  auto lock = take_office_lock(dir);
  if (!lock) return Err{OfficeError{OfficeError::Locked{std::move(lock).error()}}};
  // From here on every early return drops `lock`, which releases it; "office.lock" stays.
  auto manifest = read_manifest(dir, env);
  if (!manifest) {
    // A manifest that exists but cannot be read is reported, not replaced: a new one would give
    // the office another id and lose its name.
    if (!manifest.error().as<OfficeError::NoManifest>()) return Err{std::move(manifest).error()};
    // The default name serves only a new office; one that has a manifest keeps the name stored
    // there.
    OfficeManifest made = new_manifest(*default_name);
    if (auto written = write_manifest(dir, made, env); !written) {
      return Err{OfficeError{OfficeError::Io{std::move(written).error()}}};
    }
    log::module("office")->info("Adopted {} as office {} ({})", display_path(dir), made.id,
                                made.name);
    return make_handle(dir, std::move(made), std::move(lock).value());
  }
  return make_handle(dir, std::move(manifest).value(), std::move(lock).value());
}

}  // namespace pavlet
