// The smaller recorded editing traces replay, keystroke by keystroke in one transaction per
// recorded transaction, to exactly their final text, counting positions in UTF-8 bytes and in
// UTF-16 units; a replica fed only the commits' updates ends with the same text.
//
// The traces sit next to the repository (../shared/data/editing-traces) or where
// PAVLET_TRACES_DIR says; without them the test is skipped (it fails under CI=true).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/editing_trace.h"
#include "crdt/read_view.h"
#include "crdt/text_edit.h"
#include "tests/crdt/support/replicas.h"
#include "tests/crdt/support/traces_dir.h"
#include "tests/support/ci.h"

namespace crdt {
namespace {

using namespace testkit;

std::string text_of(const Doc& doc) {
  ReadTransaction read = begin_read(doc);
  const SharedType* t = get_root(read, "text");
  return t == nullptr ? std::string() : text_to_string(read, *t);
}

class TraceReplay : public ::testing::TestWithParam<const char*> {};

TEST_P(TraceReplay, EndsWithTheRecordedText) {
  const std::filesystem::path dir = traces_dir();
  if (!std::filesystem::is_directory(dir)) PAVLET_SKIP_OUTSIDE_CI("no editing traces at " << dir);
  std::string error;
  std::optional<std::string> json = editing_trace::read_gzip_file(
      (dir / (std::string(GetParam()) + ".json.gz")).string(), &error);
  ASSERT_TRUE(json) << error;
  const std::optional<editing_trace::Trace> recorded = editing_trace::parse_trace(*json);
  ASSERT_TRUE(recorded);
  json.reset();

  for (OffsetKind unit : {OffsetKind::Bytes, OffsetKind::Utf16}) {
    SCOPED_TRACE(unit == OffsetKind::Bytes ? "bytes" : "utf16");
    editing_trace::Trace trace = *recorded;
    editing_trace::convert_positions(trace, unit);
    Doc doc = replica(1, unit);
    Doc follower = replica(2, unit);
    Subscription sub =
        std::move(observe_update_v1(doc, [&follower](const Transaction&, ByteView u) {
                    apply_bytes(follower, u);
                  }).value());
    size_t patch = 0;
    for (const uint32_t end : trace.txn_ends) {
      Transaction txn = begin_transaction(doc);
      SharedType& text = *root_for_name(txn.store(), "text", TypeRef::Text);
      if (patch == 0 && !trace.start_content.empty()) {
        ASSERT_TRUE(text_insert(txn, text, 0, trace.start_content).ok());
      }
      for (; patch < end; ++patch) {
        const editing_trace::Patch& p = trace.patches[patch];
        if (p.del > 0) {
          auto deleted = text_delete(txn, text, p.pos, p.del);
          ASSERT_TRUE(deleted.ok()) << "patch " << patch << ": " << deleted.error().message;
        }
        if (p.text_len > 0) {
          auto inserted = text_insert(txn, text, p.pos, trace.text_of(p));
          ASSERT_TRUE(inserted.ok()) << "patch " << patch << ": " << inserted.error().message;
        }
      }
    }
    EXPECT_EQ(text_of(doc), trace.end_content);
    EXPECT_EQ(text_of(follower), trace.end_content);
  }
}

INSTANTIATE_TEST_SUITE_P(SmallerTraces, TraceReplay,
                         ::testing::Values("sveltecomponent", "rustcode"));

}  // namespace
}  // namespace crdt
