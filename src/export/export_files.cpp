/*
 * Runs blocking file work as lambdas on the blocking pool and awaits each one. The lambdas capture
 * by reference, which holds because the awaiting coroutine keeps its parameters alive until the
 * job is done. Media takes two calls: look_at_media makes the plan, copy_looked_at_media carries
 * it out, and in between copied() tells the names to link to.
 */
#include "src/export/export_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

#include "src/board/room_store.h"

namespace pavlet {

namespace fs = std::filesystem;

namespace {

// A blocking job's result; a pool that has stopped is an error of its own.
template <typename F>
boost::asio::awaitable<IoStatus> io_job(F fn) {
  auto done = co_await blocking_job(std::move(fn));
  if (!done.ok()) co_return Err{IoError::custom(std::move(done).error())};
  co_return std::move(done).value();
}

}  // namespace

boost::asio::awaitable<IoStatus> make_export_dir(fs::path dir) {
  auto make = [&dir] { return Env::real().create_directories(dir); };
  co_return co_await io_job(std::move(make));
}

boost::asio::awaitable<IoStatus> write_export_file(fs::path path, std::string text) {
  auto write = [&path, &text]() -> IoStatus {
    Env& env = Env::real();
    auto fd = env.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (!fd.ok()) return Err{std::move(fd).error()};
    auto written = write_all(*fd, text, env);
    // The descriptor is closed whether or not the write went through. A write error is reported
    // first, but a failed close alone also fails the file.
    auto closed = env.close(*fd);
    if (!written.ok()) return written;
    return closed;
  };
  co_return co_await io_job(std::move(write));
}

CopiedMedia MediaSource::copied() const {
  if (!plan || !plan->ok()) return CopiedMedia();
  return CopiedMedia(**plan);
}

boost::asio::awaitable<MediaSource> look_at_media(fs::path source, MediaFs& fs) {
  auto look = [&source, &fs]() -> std::optional<Result<std::vector<MediaCopyItem>, std::string>> {
    struct stat st {};
    // Every stat failure counts as "no such directory", not just a missing path.
    if (::stat(source.c_str(), &st) != 0) return std::nullopt;
    return plan_media_copy(source, fs);
  };
  auto looked = co_await blocking_job(std::move(look));
  MediaSource media{source, std::nullopt};
  if (!looked.ok()) {
    // A stopped pool is stored as a failed plan, so look_at_media itself reports no error; it
    // surfaces in copy_looked_at_media, once the destination has been created.
    media.plan.emplace(Err{std::move(looked).error()});
  } else {
    media.plan = std::move(looked).value();
  }
  co_return media;
}

boost::asio::awaitable<Status<std::string>> copy_looked_at_media(const MediaSource& media,
                                                                 fs::path destination,
                                                                 std::string_view create_failure,
                                                                 MediaFs& fs) {
  if (!media.plan) co_return Unit{};
  auto made = co_await make_export_dir(destination);
  if (!made.ok()) co_return Err{std::string(create_failure) + made.error().message};
  if (!media.plan->ok()) co_return Err{media.plan->error()};
  auto copy = [&media, &destination, &fs] {
    return copy_planned_media(**media.plan, destination, fs);
  };
  auto copied = co_await blocking_job(std::move(copy));
  if (!copied.ok()) co_return Err{std::move(copied).error()};
  co_return std::move(copied).value();
}

}  // namespace pavlet
