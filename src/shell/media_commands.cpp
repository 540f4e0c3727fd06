/*
 * Carries files between local disk and the open office's media store, in both directions. Both
 * imports reduce to import_local_media with a different scope; the save goes the other way, from a
 * media URL to a stored file to the picked destination. Each takes the running host's context once
 * and works from it, and blocking file calls are sent through run_blocking. Failures come back as
 * texts for the user.
 */
#include "src/shell/media_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "src/api/host_session.h"
#include "src/api/seed_request.h"
#include "src/async/blocking.h"
#include "src/base/fsx.h"
#include "src/base/log.h"
#include "src/media/media_files.h"
#include "src/media/media_store.h"
#include "src/shell/file_copy.h"
#include "src/shell/office_commands.h"

namespace pavlet {

std::string media_scope_text(const MediaScope& scope) {
  if (scope.is_index()) return "Index";
  return fmt::format("Folder(SegmentId(\"{}\"))", scope.folder_id().text());
}

std::string imported_file_name(std::string_view file_path) {
  const std::filesystem::path p{std::string(file_path)};
  std::filesystem::path last;
  // A trailing slash yields an empty last part, so empty and "." parts are skipped: "/tmp/a.png/"
  // gives "a.png". A path ending in ".." or made of the root alone falls through to "upload".
  for (const auto& part : p) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (last.empty() || last == ".." || last == p.root_path() || last.string() == "/") {
    return "upload";
  }
  return display_path(last);
}

asio::awaitable<Result<ImportedMedia, std::string>> import_local_media(ServerState& state,
                                                                       MediaScope scope,
                                                                       std::string file_path) {
  log::root()->info("import_media request scope={} file_path={}", media_scope_text(scope),
                    file_path);
  auto context = current_host_context(state.host_state);
  if (!context) co_return Err{std::string(kHostServersNotReady)};
  const std::string file_name = imported_file_name(file_path);
  // The type comes from the name's extension and not from the bytes, so a name without a known one
  // depends on what mime_for_extension answers for it.
  const std::string mime(mime_for_extension(safe_extension(file_name)));
  const std::filesystem::path source_path{file_path};

  // A file that cannot be opened is the user's pick gone wrong, not a failed copy: not logged.
  auto opened = co_await rt::run_blocking([&]() -> IoStatus {
    // The file is opened only to learn whether it can be, then closed again. errno is read at
    // once, before another call can change it. Capturing by reference works because the coroutine
    // frame holds the path until the job is done.
    const int fd = ::open(source_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err{IoError::os(errno)};
    ::close(fd);
    return Unit{};
  });
  if (!opened.ok()) {
    co_return Err{MediaImportError::read(std::move(opened).error()).message()};
  }

  LocalFileSource source(source_path);
  auto stored =
      co_await store_media(context->office_dir, scope, file_name, mime, source, std::nullopt);
  if (!stored.ok()) {
    const std::string text = stored.error().message();
    // Unlike a failed open, a failure at this stage is logged, with the same text the caller
    // receives.
    log::root()->error("import_media failed src={} err={}", display_path(source_path), text);
    co_return Err{text};
  }
  co_return std::move(stored).value();
}

asio::awaitable<Result<ImportedMedia, std::string>> import_media(ServerState& state,
                                                                 std::string folder_id,
                                                                 std::string file_path) {
  // The id is checked before the shared import runs, so a malformed one leaves no request in the
  // log.
  auto id = SegmentId::parse(folder_id);
  if (!id.ok()) co_return Err{std::string(kInvalidFolderIdMessage)};
  co_return co_await import_local_media(state, MediaScope::folder(std::move(id).value()),
                                        std::move(file_path));
}

asio::awaitable<Result<ImportedMedia, std::string>> import_index_media(ServerState& state,
                                                                       std::string file_path) {
  co_return co_await import_local_media(state, MediaScope::index(), std::move(file_path));
}

asio::awaitable<Status<std::string>> save_media_copy(ServerState& state, std::string media_path,
                                                     std::string destination) {
  // The URL is checked before the host, so a bad path gets its own message even when no host is
  // running.
  auto ref = parse_media_url(media_path);
  if (!ref) co_return Err{std::string(kNotBoardFileMessage)};
  auto context = current_host_context(state.host_state);
  if (!context) co_return Err{std::string(kHostServersNotReady)};
  // The folder and the kind both come from the parsed URL, and together with the office directory
  // they choose where to look.
  const std::filesystem::path dir =
      media_dir(MediaScope::folder(ref->folder_id), context->office_dir, ref->kind);
  // The stored upload itself, never its reduced board copy.
  auto stored = co_await resolve_media_file(dir, ref->media_id.text(), /*original=*/true);
  if (!stored) co_return Err{std::string(kNoLongerHasFileMessage)};
  std::string error;
  try {
    // The job borrows `stored` and `destination` from this coroutine's frame, which stays
    // suspended until the copy ends.
    auto copied = co_await rt::run_blocking(
        [&]() { return copy_file_replacing(*stored, std::filesystem::path(destination)); });
    if (copied.ok()) co_return Unit{};
    error = copied.error().message;
  } catch (const std::exception&) {
    // An exception's own text is dropped for a fixed one, giving for example "Cannot write
    // /tmp/a.png: background task failed". A copy that merely returns an error keeps its own
    // message.
    error = "background task failed";
  }
  co_return Err{fmt::format("Cannot write {}: {}", destination, error)};
}

}  // namespace pavlet
