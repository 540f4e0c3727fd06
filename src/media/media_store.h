// Storing one media file: from a byte source (an upload's file part, or a local file the
// desktop imports) into the scope's media directory under a fresh id, with the board copy of
// an image made before the answer.
//
// The source passes through one 256 KiB buffer; every file step runs through `Env` on the
// blocking pool. A file that fails half-way, or whose storing is cancelled, is deleted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/async/budget.h"
#include "src/async/semaphore.h"
#include "src/base/fsx.h"
#include "src/base/result.h"
#include "src/media/media.h"

namespace pavlet {

namespace asio = boost::asio;

// The bytes of a file to store.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `out.size()` bytes; 0 at the end.
  virtual asio::awaitable<Result<std::size_t, IoError>> read(std::span<char> out) = 0;
};

// A file on the host's disk, read on the blocking pool. A file that cannot be opened fails
// its first read.
class LocalFileSource final : public ByteSource {
 public:
  explicit LocalFileSource(std::filesystem::path path) : path_(std::move(path)) {}
  LocalFileSource(const LocalFileSource&) = delete;
  LocalFileSource& operator=(const LocalFileSource&) = delete;
  ~LocalFileSource() override;

  asio::awaitable<Result<std::size_t, IoError>> read(std::span<char> out) override;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Passes when the volume holding `dir` has at least `extra` + 2 GiB available (the sum
// saturating), or when it cannot be asked; DiskFull otherwise. Blocking.
Status<MediaImportError> ensure_free_space(const std::filesystem::path& dir, std::uint64_t extra,
                                           Env& env = Env::real());

// Image reductions running at once, host-wide: one per processor. A reduction takes its permit
// before it goes to the blocking pool.
rt::Semaphore& board_copy_permits();
// The memory of the image reductions running at once, host-wide (kBoardCopyMemoryBudget): a
// reduction takes its share, what its decode will hold at its peak, before its permit.
rt::ByteBudget& board_copy_budget();

// Stores `source` as a new file of `scope` in `office_dir`: the kind from `mime`, a fresh id,
// the name "<id>[.<ext>]" from `file_name`'s extension, created exclusively (a name that exists
// draws another id). More than `limit` bytes fail with TooLarge before the bytes that cross it
// are written. An image then gets its board copy (its failure is not the caller's). Errors:
// Write (directory, create, write, close), Read (the source), TooLarge.
asio::awaitable<Result<ImportedMedia, MediaImportError>> store_media(
    std::filesystem::path office_dir, MediaScope scope, std::string file_name, std::string mime,
    ByteSource& source, std::optional<std::uint64_t> limit, Env& env = Env::real());

}  // namespace pavlet
