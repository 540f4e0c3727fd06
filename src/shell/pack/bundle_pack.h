// Making the compiled-in web client: every regular file under a directory (links followed),
// each compressed as one brotli stream, in the blob layout that EmbeddedAssetTable reads. A
// build tool (bundle_pack_main.cpp) and the tests use it; the program itself only reads.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "src/base/result.h"

namespace pavlet {

struct PackInput {
  std::string path;   // "/index.html"
  std::string bytes;  // the file's content
};

// Brotli's quality for the bundle: 11 makes files about 1.5 % smaller than 9 but takes twice as
// long to decode, and the window decodes a file on every request.
inline constexpr int kBundleQuality = 9;

// The blob of `files` (any order; paths must be unique). `quality` is brotli's, 0 to 11.
Result<std::string, std::string> pack_bundle(std::vector<PackInput> files,
                                             int quality = kBundleQuality);

// Every regular file under `dir`, keyed by its path below `dir` with a leading "/".
Result<std::vector<PackInput>, std::string> read_bundle_dir(const std::filesystem::path& dir);

}  // namespace pavlet
