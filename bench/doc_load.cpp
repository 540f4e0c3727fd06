// Loading a stored document in a fresh process: reads FILE (a whole document as one v1 update,
// as text_trace --write-doc writes it), then decodes and applies it into a fresh document, as a
// room does when it opens. Run it as a process of its own each time: what it measures includes
// the first touches of fresh memory, which a long-running benchmark hides.
//
//   doc_load FILE [--utf16]
//
// Prints one JSON line: ok (the update applied and nothing waits), bytes, load_ms (decoding and
// applying, wall clock), decode_ms (of it, decoding), cpu_ms (the process's processor time over
// the load: steadier than load_ms on a busy machine), page_faults (minor faults over the load),
// items (blocks of the loaded document). Exits 1 when the update does not apply, 2
// when FILE cannot be read.
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "crdt/apply_update.h"
#include "crdt/transaction.h"
#include "crdt/update.h"

namespace {

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  crdt::OffsetKind unit = crdt::OffsetKind::Bytes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--utf16") {
      unit = crdt::OffsetKind::Utf16;
    } else {
      path = arg;
    }
  }
  std::ifstream in(path, std::ios::binary);
  const crdt::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (path.empty() || !in.is_open() || bytes.empty()) {
    std::fprintf(stderr, "usage: doc_load FILE [--utf16] (FILE: a document as one update)\n");
    return 2;
  }

  const long faults_before = minor_faults();
  const double cpu_before = cpu_ms();
  const auto start = std::chrono::steady_clock::now();
  double decode_ms = 0;
  crdt::DocOptions options = crdt::default_doc_options();
  options.offset_kind = unit;
  crdt::Doc doc = crdt::doc_with_options(options);
  bool ok = false;
  {
    auto update = crdt::decode_update_v1(bytes);
    decode_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (update.ok()) {
      crdt::Transaction txn = crdt::begin_transaction(doc);
      ok = crdt::apply_update(txn, std::move(update).value()).ok();
    }
  }
  const double load_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const double load_cpu_ms = cpu_ms() - cpu_before;
  const long faults = minor_faults() - faults_before;

  size_t items = 0;
  {
    crdt::ReadTransaction read = crdt::begin_read(doc);
    ok = ok && !read.store().pending_update && !read.store().pending_delete_set;
    for (const auto& entry : read.store().blocks.lists())
      items += entry.second.size();
  }
  std::printf(
      "{\"ok\":%s,\"bytes\":%zu,\"load_ms\":%.3f,\"decode_ms\":%.3f,\"cpu_ms\":%.3f,"
      "\"page_faults\":%ld,\"items\":%zu}\n",
      ok ? "true" : "false", bytes.size(), load_ms, decode_ms, load_cpu_ms, faults, items);
  return ok ? 0 : 1;
}
