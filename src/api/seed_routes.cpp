#include "src/api/seed_routes.h"

#include <array>
#include <exception>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "crdt/apply_update.h"
#include "crdt/transaction.h"
#include "crdt/update.h"
#include "src/api/seed_media.h"
#include "src/api/seeds_in_flight.h"
#include "src/async/kit.h"
#include "src/base/clock.h"
#include "src/board/board_server.h"
#include "src/board/room_store.h"
#include "src/http/http_multipart.h"

// GCC 12 inlines Asio's allocation of a coroutine frame and its release on the unwinding path
// of the coroutine's first call into the same function, and then takes the two for a mismatched
// pair (they are aligned_alloc and free, through Asio's own operators).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace pavlet {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// What filling the new board needs; shared by the request and the task that fills the board.
struct SeedJob {
  fs::path office_dir;
  std::string id;
  std::vector<MediaRef> media;
  crdt::Update update;
  std::shared_ptr<BoardServer> server;
  Env* env = nullptr;
};

struct SeedOutcome {
  Status<ApiError> status = Unit{};
  SeedLeftovers made;  // what is left on disk of the seed
};

ApiError failed(std::string why) {
  return ApiError::failed(IoError::custom(std::move(why)));
}

// Applies the update in the new board's room, stores the room's snapshot and schedules its
// release. Room locks are taken one at a time: the office cell to take the office, the slot to
// take the room, the presence lock for the one transaction, which ends before anything is
// awaited again.
asio::awaitable<Status<std::string>> seed_room(SeedJob& job, SeedLeftovers& made) {
  if (!job.server) co_return Err{std::string(kServerNotStarted)};
  BoardServer& server = *job.server;
  std::shared_ptr<const BoardOffice> office;
  {
    auto served = co_await server.served_office.read();
    office = *served;
  }
  if (!office) co_return Err{std::string(kServerNotStarted)};
  auto key = RoomKey::board(job.id);
  if (!key) co_return Err{std::string(kNotAFolderId)};

  fs::path room_dir = room_db_dir(office->office_dir, *key);
  bool had_room_dir = co_await rt::run_blocking([&room_dir] {
    std::error_code ec;
    return fs::exists(fs::symlink_status(room_dir, ec));
  });
  if (!had_room_dir) made.room_dir = room_dir;

  // Checked against the served office under the registry's lock: a switch meanwhile must not
  // seed the old office's board into the new office's registry.
  auto opened =
      co_await open_room(*key, server.registry, office, server.persistence_degraded,
                         /*as_connection=*/false, /*admission=*/nullptr, &server.served_office);
  if (!opened) co_return Err{std::move(opened).error().message};
  SharedSlot slot = std::move(opened).value();

  std::shared_ptr<Room> room;
  std::shared_ptr<AwarenessLock> awareness;
  {
    auto fields = co_await slot->lock();
    room = fields->room;
    awareness = fields->awareness;
  }
  if (!room || !awareness) co_return Err{fmt::format("room {} is closed", fmt_room_key(*key))};

  Status<crdt::UpdateError> applied = Unit{};
  {
    auto presence = co_await awareness->write();
    // Committed as the scope ends, applied or not: the room's observers send and store what
    // was placed like any peer's change. The seed is a peer's update like any other, and takes
    // no more subdocuments than a peer may send.
    crdt::Transaction txn = crdt::begin_transaction(presence->doc);
    applied = crdt::apply_update(txn, std::move(job.update), crdt::kMaxPeerSubdocuments);
  }
  if (!applied) co_return Err{crdt::update_error_message(applied.error())};

  auto persisted = co_await persist_room_snapshot(room, awareness);
  if (!persisted) co_return Err{std::move(persisted).error()};
  co_await schedule_room_release(server.registry, slot,
                                 server.registry->options().timings.release_delay);
  co_return Unit{};
}

// The board's directory, its media, its room.
asio::awaitable<Status<ApiError>> fill_board(SeedJob& job, SeedLeftovers& made) {
  Env& env = *job.env;
  auto dir =
      co_await rt::run_blocking([&] { return make_board_dir(job.office_dir, job.id, made, env); });
  if (!dir) {
    co_return Err{failed("cannot create the board of " + job.id + ": " + dir.error().message)};
  }
  for (const MediaRef& ref : job.media) {
    auto linked = co_await link_media(job.office_dir, ref, made, env);
    if (!linked) co_return linked;
  }
  auto seeded = co_await seed_room(job, made);
  if (!seeded) co_return Err{failed("cannot seed board " + job.id + ": " + seeded.error())};
  co_return Unit{};
}

// Takes away what the seed created: the room goes first and stays closed until the files have
// gone, so no peer or reader reopens it over a directory being removed.
asio::awaitable<void> roll_back(std::shared_ptr<SeedJob> job, SeedLeftovers made) {
  BoardClosure closed;
  if (job->server) closed = co_await job->server->close_room(job->id);
  Env& env = *job->env;
  co_await rt::run_blocking([&] { remove_leftovers(made, env); });
}

// The task that fills the board; it rolls back its own failures, whatever became of the
// request meanwhile.
asio::awaitable<SeedOutcome> run_seed(std::shared_ptr<SeedJob> job) {
  SeedOutcome out;
  try {
    out.status = co_await fill_board(*job, out.made);
  } catch (const std::exception& e) {
    // Only a blocking pool that stopped gets here (the host is going down).
    out.status = Err{failed(std::string("seeding stopped: ") + e.what())};
  }
  if (!out.status) co_await roll_back(job, out.made);
  co_return out;
}

// While the request waits for the task that fills the board: when it is cut off there, a task
// of its own waits for that one and takes away a board that was filled for nobody. The seed
// stays in flight until then.
class CutOffRollback {
 public:
  CutOffRollback(asio::any_io_executor ex, rt::JoinHandle<SeedOutcome> task,
                 std::shared_ptr<SeedJob> job, SeedInFlight& in_flight)
      : ex_(std::move(ex)), task_(std::move(task)), job_(std::move(job)), in_flight_(in_flight) {}
  CutOffRollback(const CutOffRollback&) = delete;
  CutOffRollback& operator=(const CutOffRollback&) = delete;
  ~CutOffRollback() {
    if (!armed_) return;
    rt::spawn_detached(
        ex_,
        [task = task_, job = job_, in_flight = std::move(in_flight_)]() -> asio::awaitable<void> {
          auto outcome = co_await task.join();
          if (outcome && outcome->status) co_await roll_back(job, std::move(outcome->made));
        });
  }

  void disarm() { armed_ = false; }

 private:
  asio::any_io_executor ex_;
  rt::JoinHandle<SeedOutcome> task_;
  std::shared_ptr<SeedJob> job_;
  SeedInFlight& in_flight_;
  bool armed_ = true;
};

// Reads the current part whole.
asio::awaitable<Result<std::string, MultipartError>> read_part(MultipartReader& parts) {
  std::string content;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto got = co_await parts.read(std::span<char>(buffer));
    if (!got) co_return Err{std::move(got).error()};
    if (*got == 0) co_return content;
    content.append(buffer.data(), *got);
  }
}

}  // namespace

asio::awaitable<Result<Folder, ApiError>> seed_case_file(ApiState state, SeedMeta meta,
                                                         std::optional<std::string> update,
                                                         Env& env) {
  if (!is_new_folder_id(meta.id)) co_return Err{ApiError::invalid_folder_id()};
  const fs::path office_dir = state.context.office_dir;
  // Held from before the list is read until the case file is listed or its board is gone, so
  // the list tells every later request for this id that it is taken.
  auto in_flight = SeedInFlight::enter(office_dir, meta.id);
  if (!in_flight) co_return Err{ApiError::id_taken()};
  // Until the case file is listed, browsers may still open its board: the board server admits
  // an unlisted board only while it is being seeded.
  SeedingBoards::Hold seeding_hold;
  if (state.board_server) seeding_hold = state.board_server->seeding->hold(meta.id);
  {
    auto folders = co_await list_folders(*state.folders);
    if (!folders) co_return Err{ApiError::failed(std::move(folders).error().error)};
    for (const Folder& f : *folders) {
      if (f.id == meta.id) co_return Err{ApiError::id_taken()};
    }
  }

  auto job = std::make_shared<SeedJob>();
  job->office_dir = office_dir;
  job->id = meta.id;
  job->server = state.board_server;
  job->env = &env;
  for (const std::string& url : meta.media) {
    auto ref = parse_media_url(url);
    if (!ref) co_return Err{ApiError::invalid_id()};
    job->media.push_back(std::move(*ref));
  }
  if (!update) co_return Err{ApiError::invalid_update()};
  {
    std::string bytes = std::move(*update);
    // Bounded as the board socket bounds a peer's update: the web client never seeds
    // subdocuments, and each costs a whole document of memory for a few bytes of the body.
    auto decoded = co_await rt::run_blocking([&bytes] {
      return crdt::decode_update_v1(
          crdt::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
          crdt::kMaxPeerSubdocuments);
    });
    if (!decoded) co_return Err{ApiError::invalid_update()};
    job->update = std::move(decoded).value();
  }

  const auto ex = co_await asio::this_coro::executor;
  auto task = rt::spawn(ex, [job] { return run_seed(job); });
  {
    CutOffRollback cut_off(ex, task, job, *in_flight);
    auto outcome = co_await task.join();
    cut_off.disarm();
    if (!outcome)
      co_return Err{failed("seeding " + meta.id + " stopped: " + outcome.error().message)};
    if (!outcome->status) co_return Err{std::move(outcome->status).error()};
  }

  Folder folder{meta.id, std::move(meta.name), std::move(meta.color), now_millis(), false, false};
  bool taken = false;
  auto changed = co_await change_folders(*state.folders, [&](std::vector<Folder>& list) {
    for (const Folder& f : list) {
      if (f.id == folder.id) {
        taken = true;
        return FolderChange::kKeep;
      }
    }
    list.push_back(folder);
    return FolderChange::kWrite;
  });
  if (!changed) co_return Err{ApiError::failed(std::move(changed).error().error)};
  if (taken) co_return Err{ApiError::id_taken()};
  co_return folder;
}

asio::awaitable<Response> seed_folder(ApiState state, RouteInput& in, Env& env) {
  if (!in.multipart) co_return api_error_response(ApiError::invalid_upload());
  MultipartReader& parts = *in.multipart;
  std::optional<SeedMeta> meta;
  std::optional<std::string> update;
  for (;;) {
    auto part = co_await parts.next_part();
    // A body whose next part cannot be read ends here; what was read so far still counts.
    if (!part || !*part) break;
    const std::optional<std::string>& name = (*part)->name;
    if (name != "meta" && name != "update") continue;
    auto content = co_await read_part(parts);
    if (!content) co_return api_error_response(ApiError::invalid_upload());
    if (name == "update") {
      update = std::move(content).value();
      continue;
    }
    auto parsed = parse_seed_meta(*content);
    if (!parsed) co_return api_error_response(ApiError::invalid_upload());
    meta = std::move(parsed).value();
  }
  if (!meta) co_return api_error_response(ApiError::invalid_upload());
  auto seeded = co_await seed_case_file(std::move(state), std::move(*meta), std::move(update), env);
  if (!seeded) co_return api_error_response(std::move(seeded).error());
  co_return Response::json(http::status::ok, folder_json(*seeded));
}

void add_seed_routes(ApiHandlers& handlers, Env& env) {
  Env* files = &env;
  handlers.seed_folder = [files](ApiState state, RouteInput& in) {
    return seed_folder(std::move(state), in, *files);
  };
}

}  // namespace pavlet
