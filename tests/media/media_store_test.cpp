#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/ids.h"
#include "src/media/media_store.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/runtime_test_util.h"
#include "tests/support/test_support.h"

namespace pavlet {
namespace {

namespace fs = std::filesystem;
using testing::FaultyEnv;
using testing::files_below;
using testing::TempDir;

// Gives its chunks one per read (each cut to the room offered), then fails or ends; with
// `hang_after`, waits forever once that many chunks are out.
class ChunkSource final : public ByteSource {
 public:
  explicit ChunkSource(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}

  std::optional<std::string> fail_after_chunks;  // the read error's text
  std::optional<std::size_t> hang_after;
  std::atomic<std::size_t> delivered{0};

  asio::awaitable<Result<std::size_t, IoError>> read(std::span<char> out) override {
    if (hang_after && delivered == *hang_after) {
      rt::CancellationToken never;
      co_await never.cancelled();
    }
    if (next_ == chunks_.size()) {
      if (fail_after_chunks) co_return Err{IoError::custom(*fail_after_chunks)};
      co_return std::size_t{0};
    }
    std::string& chunk = chunks_[next_];
    std::size_t n = std::min(out.size(), chunk.size() - offset_);
    std::copy_n(chunk.data() + offset_, n, out.data());
    offset_ += n;
    if (offset_ == chunk.size()) {
      ++next_;
      offset_ = 0;
      ++delivered;
    }
    co_return n;
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
};

// Counts the bytes every write hands to the disk.
class CountingEnv final : public Env {
 public:
  Result<std::size_t, IoError> write(int fd, const char* data, std::size_t size) override {
    written += size;
    return Env::write(fd, data, size);
  }
  std::atomic<std::uint64_t> written{0};
};

std::vector<std::string> chunks_of(std::size_t total, std::size_t each, char fill = 'x') {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < total; at += each)
    out.emplace_back(std::min(each, total - at), fill);
  return out;
}

class MediaStoreTest : public ::testing::Test {
 protected:
  Result<ImportedMedia, MediaImportError> store(MediaScope scope, std::string name,
                                                std::string mime, ByteSource& source,
                                                std::optional<std::uint64_t> limit,
                                                Env& env = Env::real()) {
    return rt::test::finish(rt_, store_media(office_.path(), std::move(scope), std::move(name),
                                             std::move(mime), source, limit, env));
  }
  static MediaScope folder(std::string_view id) {
    return MediaScope::folder(*SegmentId::parse(id));
  }

  rt::test::Watchdog watchdog_;
  rt::Runtime rt_{rt::RuntimeOptions{.worker_threads = 2}};
  TempDir office_;
};

TEST_F(MediaStoreTest, StoresUnderKindScopeAndName) {
  struct Case {
    MediaScope scope;
    std::string name;
    std::string mime;
    std::string dir;  // below the office
    std::string ext;  // of the stored name
  };
  const Case cases[] = {
      {MediaScope::index(), "Scan 12.PDF", "application/pdf", "index/media/files", ".pdf"},
      {folder("zzzz"), "clip.MP4", "video/mp4", "boards/zzzz/media/videos", ".mp4"},
      {folder("zzzz"), "drawing.svg", "image/svg+xml", "boards/zzzz/media/images", ".svg"},
      {MediaScope::index(), "README", "text/plain", "index/media/files", ""},
      {MediaScope::index(), "../../etc/passwd", "Image/png", "index/media/files", ""},
      {folder("k3"), "a.b-c", "image/png", "boards/k3/media/images", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkSource source({"hello ", "world"});
    auto stored = store(c.scope, c.name, c.mime, source, kMaxMediaBytes);
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    EXPECT_TRUE(is_segment_id(stored->id) && stored->id.size() == 10);
    EXPECT_EQ(stored->kind, media_kind_for_mime(c.mime));
    EXPECT_EQ(stored->file_name, c.name);
    EXPECT_EQ(stored->mime, c.mime);
    EXPECT_EQ(stored->size, 11u);
    fs::path file = office_ / c.dir / (stored->id + c.ext);
    EXPECT_EQ(testing::slurp(file), "hello world");
    // The SVG is an image but gets no copy: nothing beside the original.
    EXPECT_EQ(testing::listing(file.parent_path()).size(), 1u);
    fs::remove(file);
  }
}

// Exactly the limit is stored; one byte more fails, and the read that crossed it is never
// written: the disk saw at most the limit. Nothing is left behind.
TEST_F(MediaStoreTest, LimitCountsEveryByteAndStopsAtTheCrossing) {
  struct Case {
    std::size_t total;
    std::size_t chunk;
    std::uint64_t limit;
    bool stored;
  };
  const Case cases[] = {
      {300'000, 100'000, 300'000, true},
      {300'001, 100'000, 300'000, false},
      {900'000, 100'000, 300'000, false},
      {1000, 1, 999, false},
      {0, 1, 0, true},
      {1, 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.total << " bytes, limit " << c.limit);
    CountingEnv env;
    ChunkSource source(chunks_of(c.total, c.chunk));
    auto stored =
        store(MediaScope::index(), "a.bin", "application/octet-stream", source, c.limit, env);
    EXPECT_EQ(stored.ok(), c.stored);
    EXPECT_LE(env.written.load(), c.limit);
    auto files = files_below(office_.path());
    if (c.stored) {
      EXPECT_EQ(stored->size, c.total);
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(fs::file_size(office_ / files[0]), c.total);
      fs::remove(office_ / files[0]);
    } else {
      EXPECT_EQ(stored.error().kind, MediaImportError::Kind::kTooLarge);
      EXPECT_TRUE(files.empty()) << files[0];
    }
  }
  // Without a limit any size goes.
  ChunkSource big(chunks_of(700'000, 65'536));
  auto stored = store(MediaScope::index(), "a.bin", "x/y", big, std::nullopt);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->size, 700'000u);
}

// A source that breaks off, and every failing file step, leave no file behind.
TEST_F(MediaStoreTest, FailuresLeaveNothingBehind) {
  {
    ChunkSource source(chunks_of(600'000, 65'536));
    source.fail_after_chunks = "the body broke off";
    auto stored = store(folder("k3"), "a.png", "image/png", source, kMaxMediaBytes);
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().kind, MediaImportError::Kind::kRead);
    EXPECT_EQ(stored.error().message(), "Cannot read the file: the body broke off");
    EXPECT_TRUE(files_below(office_.path()).empty());
  }
  for (std::string_view step : {"mkdir", "open", "write", "write-none", "close"}) {
    SCOPED_TRACE(step);
    FaultyEnv env([step](std::string_view s, const fs::path&) { return s == step ? EIO : 0; });
    ChunkSource source(chunks_of(600'000, 65'536));
    auto stored = store(folder("k3"), "a.pdf", "application/pdf", source, kMaxMediaBytes, env);
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().kind, MediaImportError::Kind::kWrite);
    EXPECT_EQ(stored.error().cause.code, step == "write-none" ? 0 : EIO);
    EXPECT_TRUE(files_below(office_.path()).empty());
  }
}

// A stored name that exists already is never opened again: another id is drawn.
TEST_F(MediaStoreTest, TakenNameDrawsAnotherId) {
  std::atomic<int> opens{0};
  FaultyEnv env([&](std::string_view s, const fs::path&) {
    return s == "open" && opens.fetch_add(1) == 0 ? EEXIST : 0;
  });
  ChunkSource source({"data"});
  auto stored = store(MediaScope::index(), "n.txt", "text/plain", source, kMaxMediaBytes, env);
  ASSERT_TRUE(stored.ok());
  std::vector<std::string> opened;
  for (const auto& call : env.calls()) {
    if (call.starts_with("open ")) opened.push_back(fs::path(call.substr(5)).filename().string());
  }
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_NE(opened[0], opened[1]);
  EXPECT_EQ(opened[1], stored->id + ".txt");
  EXPECT_EQ(testing::slurp(office_ / "index/media/files" / opened[1]), "data");
}

// An image is answered once its board copy exists, reduced to its scope's size.
TEST_F(MediaStoreTest, ImagesGetTheirScopesBoardCopy) {
  const std::string jpeg = testing::jpeg_file(2600, 1000, testing::solid({40, 120, 200, 255}));
  struct Case {
    MediaScope scope;
    std::string dir;
    int width;
    int height;
  };
  const Case cases[] = {
      {MediaScope::index(), "index/media/images", 640, 246},
      {folder("k3"), "boards/k3/media/images", 2048, 788},
  };
  for (const auto& c : cases) {
    ChunkSource source({jpeg});
    auto stored = store(c.scope, "photo.jpg", "image/jpeg", source, kMaxMediaBytes);
    ASSERT_TRUE(stored.ok());
    auto look =
        testing::look_at_jpeg(testing::slurp(office_ / c.dir / (stored->id + ".board.jpg")));
    ASSERT_TRUE(look) << c.dir;
    EXPECT_EQ(look->width, c.width);
    EXPECT_EQ(look->height, c.height);
  }
}

// The reductions running at once hold no more memory than their budget between them: an image
// whose decode does not fit waits until the memory is given back, and the answer waits with it.
TEST_F(MediaStoreTest, ABoardCopyWaitsForItsShareOfTheMemoryBudget) {
  rt::ByteBudget& budget = board_copy_budget();
  // All but a little of the budget, as a reduction of a huge image would hold it.
  auto held = rt_.block_on(budget.acquire(budget.capacity() - 1000));
  ASSERT_TRUE(held.ok());
  ChunkSource source({testing::jpeg_file(2600, 1000, testing::solid({40, 120, 200, 255}))});
  auto task = rt_.spawn(
      store_media(office_.path(), folder("k3"), "photo.jpg", "image/jpeg", source, kMaxMediaBytes));
  ASSERT_TRUE(rt::test::eventually([&] { return budget.waiting() == 1; }));
  EXPECT_EQ(files_below(office_.path()).size(), 1u) << "the copy was made beyond the budget";
  held->release();
  auto joined = rt_.block_on(task.join());
  ASSERT_TRUE(joined.ok() && joined->ok());
  const auto& stored = **joined;
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(fs::exists(office_ / "boards/k3/media/images" / (stored->id + ".board.jpg")));
  EXPECT_EQ(budget.available(), budget.capacity());
}

// A store cut off while it copies (the connection's task is cancelled) deletes its file.
TEST_F(MediaStoreTest, CancelledStoreDeletesItsFile) {
  ChunkSource source(chunks_of(600'000, 300'000));
  source.hang_after = 1;
  auto task = rt_.spawn(
      store_media(office_.path(), MediaScope::index(), "a.bin", "x/y", source, kMaxMediaBytes));
  ASSERT_TRUE(rt::test::eventually([&] { return source.delivered.load() == 1; }));
  ASSERT_TRUE(rt::test::eventually([&] { return files_below(office_.path()).size() == 1; }));
  task.abort();
  auto outcome = rt_.block_on(task.join());
  ASSERT_TRUE(outcome.ok());
  ASSERT_FALSE(outcome->ok());
  EXPECT_TRUE(outcome->error().is_cancelled());
  EXPECT_TRUE(files_below(office_.path()).empty());
}

TEST_F(MediaStoreTest, LocalFilesAreStoredToo) {
  TempDir elsewhere;
  testing::put_file(elsewhere / "minutes.md", std::string(300'000, 'm'));
  LocalFileSource source(elsewhere / "minutes.md");
  auto stored = store(folder("k3"), "minutes.md", "text/markdown", source, std::nullopt);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(testing::slurp(office_ / "boards/k3/media/files" / (stored->id + ".md")),
            std::string(300'000, 'm'));

  LocalFileSource missing(elsewhere / "gone.md");
  auto failed = store(folder("k3"), "gone.md", "text/markdown", missing, std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Cannot read the file: No such file or directory");
}

TEST(FreeSpaceTest, TwoGibibytesMustRemain) {
  constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
  constexpr std::uint64_t kMax = ~std::uint64_t{0} - 1;  // the fake's "real" marker is ~0
  struct Case {
    std::uint64_t free;
    std::uint64_t extra;
    bool passes;
  };
  const Case cases[] = {
      {2 * kGiB, 0, true},
      {2 * kGiB - 1, 0, false},
      {0, 0, false},
      {3 * kGiB, kGiB, true},
      {3 * kGiB, kGiB + 1, false},
      // The sum saturates instead of wrapping round to a small number.
      {kMax, ~std::uint64_t{0} - 10, false},
  };
  for (const auto& c : cases) {
    FaultyEnv env(nullptr);
    env.free_bytes = c.free;
    auto checked = ensure_free_space("/", c.extra, env);
    EXPECT_EQ(checked.ok(), c.passes) << c.free << " + " << c.extra;
    if (!checked.ok()) {
      EXPECT_EQ(checked.error().kind, MediaImportError::Kind::kDiskFull);
    }
  }
  // A volume that cannot be asked does not stop anything.
  FaultyEnv failing([](std::string_view s, const fs::path&) { return s == "statvfs" ? EIO : 0; });
  failing.free_bytes = 0;
  EXPECT_TRUE(ensure_free_space("/", 0, failing).ok());
  EXPECT_TRUE(ensure_free_space("/no/such/directory", 0).ok());
}

}  // namespace
}  // namespace pavlet
