/*
 * Makes the reduced JPEG of a stored image and estimates beforehand what that costs in memory.
 * Both entry points pick the format from the file name and open the original through the Env in
 * the options; the image codec does the checking, decoding and encoding. The finished JPEG is held
 * in memory before any output file is created, so an original that cannot be reduced leaves the
 * directory untouched.
 */
#include "src/media/board_copy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include <fmt/format.h>

#include "src/media/image_codec.h"
#include "src/media/media.h"

namespace pavlet {
namespace fs = std::filesystem;

namespace {

// The original's extension as its stored name has it (the text after the last "." that does
// not begin the name).
std::string_view extension_of(const std::string& name) {
  // "a.b.png" gives "png"; ".png" and a name without a dot give an empty text.
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return std::string_view(name).substr(dot + 1);
}

std::optional<std::string> reduce(const fs::path& original, std::uint32_t longest,
                                  const BoardCopyOptions& options) {
  const std::string name = original.filename().string();
  auto format = image::format_for_extension(extension_of(name));
  if (!format) return std::nullopt;
  Env& env = *options.env;
  auto fd = env.open(original, O_RDONLY, 0);
  if (!fd) return std::nullopt;
  image::FileInput in(*fd);
  auto jpeg = image::board_copy_jpeg(*format, in, longest, options.on_decode);
  (void)env.close(*fd);
  return jpeg;
}

}  // namespace

std::optional<std::uint64_t> board_copy_cost(const fs::path& original, std::uint32_t longest,
                                             const BoardCopyOptions& options) {
  auto format = image::format_for_extension(extension_of(original.filename().string()));
  if (!format) return std::nullopt;
  Env& env = *options.env;
  auto fd = env.open(original, O_RDONLY, 0);
  if (!fd) return std::nullopt;
  struct stat st {};
  // A failed fstat counts as 0 bytes instead of ending the estimate; only the WebP figure uses the
  // file size.
  const std::uint64_t file_bytes =
      ::fstat(*fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  image::FileInput in(*fd);
  std::uint8_t head[12];
  const std::size_t got = in.read(head);
  std::optional<std::uint64_t> cost;
  // Mirrors the checks board_copy_jpeg makes before decoding, so the two should change together.
  // The rewind matters because the signature test has already consumed the first bytes and the
  // header is read from the start.
  if (image::has_signature(*format, {head, got}) && in.rewind()) {
    auto header = image::read_header(*format, in);
    if (header && image::decoded_bytes(*header) <= image::kMaxDecodedBytes &&
        image::board_copy_size(header->size, longest)) {
      cost = image::board_copy_bytes(*format, *header, longest, file_bytes);
    }
  }
  (void)env.close(*fd);
  return cost;
}

std::string board_copy_temp_name(std::string_view id) {
  return fmt::format(".{}{}.tmp", id, kBoardCopySuffix);
}

bool make_board_copy(const fs::path& dir, const fs::path& original, std::string_view id,
                     std::uint32_t longest, const BoardCopyOptions& options) {
  auto jpeg = reduce(original, longest, options);
  if (!jpeg) return false;

  Env& env = *options.env;
  // In the same directory as the final name, so the rename stays within one file system and
  // replaces the old copy in one step.
  const fs::path temp = dir / board_copy_temp_name(id);
  // A temporary left by a crash goes first: the new one is created afresh, never written
  // through whatever that name may point at.
  (void)env.remove(temp);
  auto fd = env.open(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!fd) return false;
  bool ok = write_all(*fd, *jpeg, env).ok();
  // Flushed before the rename, so the final name does not come to stand for data that has not
  // reached the disk.
  ok = ok && env.fsync(*fd).ok();
  // close stands on the left of && so that it runs even after a failed write or flush; its own
  // error also counts as failure.
  ok = env.close(*fd).ok() && ok;
  ok = ok && env.rename(temp, dir / board_copy_name(id)).ok();
  if (!ok) (void)env.remove(temp);
  return ok;
}

}  // namespace pavlet
