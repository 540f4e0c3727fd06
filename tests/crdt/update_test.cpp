/*
 * Checks the binary form of document updates, delete sets, state vectors and JSON values from both
 * sides: bytes to structures and structures to bytes. Bytes come either from literal arrays, where
 * the exact layout or a broken record matters, or from UpdateBuilder, which assembles writer
 * groups and delete entries. Most tests decode such input, look at the block list of one writer,
 * then pass the update to expect_stable_round_trip. Clocks run through a group, so the expected
 * ids and origins follow from the lengths of the records before them. The tests share no state
 * apart from the small helpers at the top.
 */
#include "crdt/update.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "crdt/doc.h"
#include "crdt/shared_type.h"
#include "tests/crdt/support/update_builder.h"

namespace crdt {
namespace {

using namespace testkit;

// Looks up with find, so a writer that is absent adds no entry to the update and yields an empty
// list. A test then fails on a size check. The reference points into the update, which must
// outlive it.
const BlockList& list_of(const Update& u, ClientID client) {
  // Static so that the reference returned for an absent writer stays valid after the call.
  static const BlockList kEmpty;
  auto it = u.blocks.find(client);
  return it == u.blocks.end() ? kEmpty : it->second;
}

// The index must name an item that is present. The checks are EXPECT because gtest's ASSERT macros
// return void and cannot be used in a function with a result; they record a failure and carry on.
// The returned item belongs to the update.
const ItemBlock& item_at(const Update& u, ClientID client, size_t index) {
  const BlockList& list = list_of(u, client);
  EXPECT_LT(index, list.size());
  EXPECT_TRUE(list[index].is_item());
  return *list[index].item();
}

// Decodes bytes that are meant to be refused and hands back the reason.
ReadError decode_error(const Bytes& bytes) {
  auto result = decode_update_v1(bytes);
  EXPECT_FALSE(result.ok());
  // A decode that succeeds has no error to hand back, so a custom one takes its place. It equals
  // none of the errors the callers compare with, so their checks fail as well.
  return result.ok() ? ReadError::custom("decoded") : result.error();
}

TEST(UpdateCodec, EmptyUpdateIsTwoZeroBytes) {
  // The first zero is the number of writer groups, the second the number of writers in the delete
  // set. Both counts are written even when there is nothing to follow them.
  auto update = decode_update_v1(Bytes{0x00, 0x00});
  ASSERT_TRUE(update.ok());
  EXPECT_TRUE(update->blocks.empty());
  EXPECT_TRUE(update->delete_set.empty());
  EXPECT_TRUE(update->empty());
  EXPECT_EQ(encode_update_v1(*update), (Bytes{0x00, 0x00}));
  EXPECT_EQ(encode_update_v1(Update()), (Bytes{0x00, 0x00}));
}

// Pins the exact error, not just the failure. For end_of_buffer the number is the size of the read
// that failed, not the shortfall: a text declaring 5 bytes with 3 left gives 5, and a missing
// single byte gives 1.
TEST(UpdateCodec, ErrorTable) {
  // A group header: one record of writer 1 from clock 0.
  const Bytes head = {0x01, 0x01, 0x01, 0x00};
  // Puts a record behind a valid header, so the error can only come from the record. In the cases,
  // 0x01, 0x01, 'r' after the info byte is a root parent named by a text of length 1, and 0x02,
  // 0x00 after 0x80 or 0x8A is the origin, clock 0 of writer 2.
  auto with_head = [&head](Bytes rest) {
    Bytes b = head;
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
  };
  // Every byte has its continuation bit set, so the number never ends. With eleven of them the
  // reader must report a malformed number before it reports running out of bytes.
  Bytes eleven_continuations(11, 0x80);
  struct Case {
    const char* name;
    Bytes bytes;
    ReadError expected;
  };
  const Case cases[] = {
      {"empty input", {}, ReadError::end_of_buffer(1)},
      {"ends inside a var uint", {0x81}, ReadError::end_of_buffer(1)},
      {"ends before an info byte", head, ReadError::end_of_buffer(1)},
      {"ends before a TypeRef byte", with_head({0x07, 0x01, 0x01, 'r'}),
       ReadError::end_of_buffer(1)},
      {"text declares 5 bytes, 3 remain", with_head({0x04, 0x01, 0x01, 'r', 0x05, 'a', 'b', 'c'}),
       ReadError::end_of_buffer(5)},
      {"eleven var uint bytes with 0x80", eleven_continuations, ReadError::invalid_var_int()},
      {"item with origin and content ref 0", with_head({0x80, 0x02, 0x00}),
       ReadError::unexpected_value()},
      {"content ref 10 with an origin", with_head({0x8A, 0x02, 0x00}),
       ReadError::unexpected_value()},
      {"content ref 15 under a root", with_head({0x0F, 0x01, 0x01, 'r'}),
       ReadError::unexpected_value()},
      {"TypeRef 7", with_head({0x07, 0x01, 0x01, 'r', 0x07}), ReadError::unexpected_value()},
      {"TypeRef 16", with_head({0x07, 0x01, 0x01, 'r', 0x10}), ReadError::unexpected_value()},
      {"delete set ends early", {0x00, 0x01, 0x05, 0x02, 0x00}, ReadError::end_of_buffer(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_error(c.bytes), c.expected);
  }
  EXPECT_NE(read_error_message(decode_error({})).find("1 bytes"), std::string::npos);
}

TEST(UpdateCodec, InvalidJsonInEmbedAndFormat) {
  UpdateBuilder embed;
  embed.group(1, 0).item({.root = "t", .content = embed_json("{nope")});
  ReadError e = decode_error(embed.bytes());
  EXPECT_EQ(e.kind, ReadError::Kind::InvalidJSON);
  // rfind with position 0 can only match at the start, so a result of 0 means the message begins
  // with this prefix.
  EXPECT_EQ(read_error_message(e).rfind("JSON parsing error: ", 0), 0u);

  UpdateBuilder fmt;
  // Built by hand because format_attr takes a DocValue, which could not carry broken JSON. The
  // payload is the key followed by the value as JSON text; the trailing comma in "[1,]" makes the
  // value invalid while the key stays good.
  ContentSpec bad{format::kContentFormat, {}, 1};
  put_text(bad.payload, "bold");
  put_text(bad.payload, "[1,]");
  fmt.group(1, 0).item({.root = "t", .content = bad});
  EXPECT_EQ(decode_error(fmt.bytes()).kind, ReadError::Kind::InvalidJSON);
}

TEST(UpdateCodec, ClocksNeverPassTwoToThe32) {
  // The end of a block is exclusive and must itself fit in a Clock. From top - 3, a length of 3
  // ends at top and passes, while a length of 4 would end at 2^32 and is refused. "ab" from top -
  // 1 fails for the same reason, its length being taken from the content.
  const Clock top = std::numeric_limits<Clock>::max();
  UpdateBuilder fits;
  fits.group(1, top - 3).gc(3);  // ends exactly at 2^32 - 1
  EXPECT_TRUE(decode_update_v1(fits.bytes()).ok());

  UpdateBuilder gc;
  gc.group(1, top - 3).gc(4);
  EXPECT_EQ(decode_error(gc.bytes()), ReadError::unexpected_value());

  UpdateBuilder text_item;
  text_item.group(1, top - 1).item({.root = "t", .content = text("ab")});
  EXPECT_EQ(decode_error(text_item.bytes()), ReadError::unexpected_value());

  // The running clock of a group wraps nowhere either: the second record would start past the
  // last clock.
  UpdateBuilder running;
  running.group(1, top - 2).gc(2).gc(1);
  EXPECT_EQ(decode_error(running.bytes()), ReadError::unexpected_value());

  // Delete ranges obey the same limit although they hold no blocks: start top plus length 1 gives
  // an end that a Clock cannot hold.
  UpdateBuilder deletes;
  deletes.deleted(1, top, 1);
  EXPECT_EQ(decode_error(deletes.bytes()), ReadError::unexpected_value());
}

TEST(UpdateCodec, AnnouncedCountsBeyondTheBytesFailWithoutReserving) {
  // Each count is 2^32 - 1 with a handful of bytes behind it: the reader must run out of bytes,
  // not reserve room for billions of elements.
  const Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
      out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The bytes before each count are well formed, so the oversized count is reached. What follows
  // is at most a few bytes: for "blocks of a group" it is writer 1, clock 0 and one whole GC of
  // length 1, after which the second record finds nothing.
  const Case cases[] = {
      {"client groups", cat({huge, {0x01}})},
      {"blocks of a group", cat({{0x01}, huge, {0x01, 0x00, 0x00, 0x01}})},
      {"Any values", cat({{0x01, 0x01, 0x01, 0x00, 0x08, 0x01, 0x01, 'r'}, huge, {0x7E}})},
      {"JSON texts", cat({{0x01, 0x01, 0x01, 0x00, 0x02, 0x01, 0x01, 'r'}, huge, {0x00}})},
      {"delete set clients", cat({{0x00}, huge, {0x01}})},
      {"delete set ranges", cat({{0x00, 0x01, 0x05}, huge, {0x00}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the kind is compared, since the size of the failing read differs with the element being
    // read and is not the point here.
    EXPECT_EQ(decode_error(c.bytes).kind, ReadError::Kind::EndOfBuffer);
  }
}

TEST(UpdateCodec, InfoBytes) {
  UpdateBuilder u;
  // The extra bit 0x10 must not change the content kind: 0x14 still reads as String, as 0x04 does.
  // In 0xA4, 0x80 announces the origin, 0x20 is the key bit and 4 is again String.
  u.group(9, 0)
      .item({.root = "text", .content = text("ab"), .extra_info_bits = 0x10})  // 0x14: String
      .gc(2)
      .skip(3)
      .item({.origin = ID{9, 1}, .key = "k", .content = text("c")});  // 0xA4: key bit, no key
  Update update = u.decode();
  const BlockList& list = list_of(update, 9);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_TRUE(list[0].is_item());
  EXPECT_EQ(list[0].item()->content.text().view(), "ab");
  EXPECT_EQ(list[0].item()->parent.root_name_view(), "text");
  EXPECT_TRUE(list[1].is_gc());
  EXPECT_EQ(list[1].clock(), 2u);
  EXPECT_EQ(list[1].len(), 2u);
  EXPECT_TRUE(list[2].is_skip());
  EXPECT_EQ(list[2].clock(), 4u);
  const ItemBlock& last = *list[3].item();
  // The text covers clocks 0 and 1, the GC 2 and 3, the Skip 4 to 6, so this item starts at 2 + 2
  // + 3 = 7. A Skip moves the clock like any other block.
  EXPECT_EQ(last.id, (ID{9, 7}));
  EXPECT_EQ(last.origin.value(), (ID{9, 1}));
  // With an origin the key bit is not honoured: nothing is read for it.
  EXPECT_FALSE(last.parent_sub.has_value());
  // An item with an origin carries no parent in the bytes, so after decoding it is still unset.
  EXPECT_TRUE(last.parent.is_none());
  expect_stable_round_trip(update);
}

// Writer 5 is named as right origin and as parent but has no blocks here. Decoding keeps such
// references as plain ids and does not need their targets.
TEST(UpdateCodec, EveryContentKindReadsAndRoundTrips) {
  DocValue map = DocValue::map({{"a", DocValue::number(1)}, {"b", DocValue::string("x")}});
  UpdateBuilder u;
  auto& g = u.group(3, 10);
  g.item({.root = "r", .key = "k", .content = any({DocValue::number(1), map})})
      .item({.origin = ID{3, 11}, .content = json({"1", "\"two\""})})
      .item({.origin = ID{3, 13}, .right_origin = ID{5, 0}, .content = binary({1, 2, 3})})
      .item({.parent = ID{5, 0}, .content = text("h\xC3\xA9llo \xF0\x9F\x98\x80")})
      .item({.origin = ID{3, 21}, .content = embed(map)})
      .item({.origin = ID{3, 22}, .content = format_attr("bold", DocValue::boolean(true))})
      .item({.root = "r", .key = "nested", .content = type(TypeRef::Map)})
      .item({.root = "x", .content = xml_element("p")})
      .item({.origin = ID{3, 25}, .content = type(TypeRef::XmlHook)})
      .item({.origin = ID{3, 26}, .content = subdoc("guid-1", options_to_value([] {
                                                      DocOptions o;
                                                      o.should_load = false;
                                                      return o;
                                                    }()))})
      .item({.origin = ID{3, 27}, .content = deleted(4)});
  Update update = u.decode();
  const BlockList& list = list_of(update, 3);
  ASSERT_EQ(list.size(), 11u);
  const ContentKind kinds[] = {ContentKind::Any,    ContentKind::Json,   ContentKind::Binary,
                               ContentKind::String, ContentKind::Embed,  ContentKind::Format,
                               ContentKind::Type,   ContentKind::Type,   ContentKind::Type,
                               ContentKind::Doc,    ContentKind::Deleted};
  // Clock units for each record. Any and Json count their elements, Deleted its declared length,
  // and Binary is 1 whatever its byte count. The text counts UTF-16 units: six for "héllo " and
  // two for the emoji, so 8, although it takes 11 bytes.
  const uint32_t lens[] = {2, 2, 1, 8, 1, 1, 1, 1, 1, 1, 4};
  Clock clock = 10;
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    const ItemBlock& item = *list[i].item();
    EXPECT_EQ(item.content.kind(), kinds[i]);
    EXPECT_EQ(item.len, lens[i]);
    EXPECT_EQ(item.id, (ID{3, clock}));
    // Format and Deleted records still take up clocks, as the running sum below shows, but do not
    // count as visible content.
    EXPECT_EQ(item.is_countable(),
              kinds[i] != ContentKind::Format && kinds[i] != ContentKind::Deleted);
    clock += item.len;
  }
  EXPECT_EQ(list[0].item()->parent_sub.view(), "k");
  EXPECT_EQ(list[0].item()->content.any()[1], map);
  EXPECT_EQ(list[1].item()->content.json()[1], "\"two\"");
  EXPECT_EQ(list[2].item()->right_origin.value(), (ID{5, 0}));
  EXPECT_EQ(list[3].item()->parent.as_id(), (ID{5, 0}));
  EXPECT_EQ(list[4].item()->content.embed(), map);
  EXPECT_EQ(list[5].item()->content.format().key.view(), "bold");
  const SharedType* nested = list[6].item()->content.type();
  EXPECT_EQ(nested->kind, TypeRef::Map);
  // Compares addresses: the type must point back to the very item held in the list, not to an
  // earlier copy of it.
  EXPECT_EQ(nested->owner, list[6].item());
  EXPECT_EQ(nested->root_name.view(), "r");  // a nested type takes its root parent's name
  EXPECT_EQ(list[7].item()->content.type()->tag_name.view(), "p");
  EXPECT_EQ(list[8].item()->content.type()->kind, TypeRef::XmlHook);
  EXPECT_EQ(list[9].item()->content.doc().guid(), "guid-1");
  EXPECT_EQ(list[10].item()->content.deleted_len(), 4u);

  // Reading what was written gives the same records: compare against the input bytes.
  EXPECT_EQ(expect_stable_round_trip(update), u.bytes());
}

TEST(UpdateCodec, ZeroLengthContentMakesNoBlock) {
  UpdateBuilder u;
  // Five records go in and one block comes out, so the length of a block list cannot be taken from
  // the record count in the group header.
  u.group(4, 0)
      .item({.root = "t", .content = text("")})
      .item({.root = "t", .content = json({})})
      .item({.root = "t", .content = any({})})
      .item({.root = "t", .content = deleted(0)})
      .item({.root = "t", .content = json({"1", "2"})});
  Update update = u.decode();
  const BlockList& list = list_of(update, 4);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].clock(), 0u);  // the empty records left the clock where it was
  EXPECT_EQ(list[0].item()->content.json().size(), 2u);
  expect_stable_round_trip(update);
}

// The guid comes from the record itself; the other settings are worked out from the options value
// and fall back to defaults if that is not a map.
TEST(UpdateCodec, SubdocumentOptions) {
  struct Case {
    const char* name;
    DocValue options;
    bool should_load;
    bool skip_gc;
    OffsetKind offset;
    std::optional<std::string> collection;
  };
  // The "gc" key has the opposite sense of skip_gc, so false turns skip_gc on. A missing
  // "encoding" leaves byte offsets, while big integer 0 or a plain number, even 1, gives UTF-16. A
  // "gc" or "collectionId" of the wrong type counts as absent.
  const Case cases[] = {
      {"shouldLoad alone is not read", DocValue::map({{"shouldLoad", DocValue::boolean(true)}}),
       false, false, OffsetKind::Bytes, std::nullopt},
      {"autoLoad decides shouldLoad", DocValue::map({{"autoLoad", DocValue::boolean(true)}}), true,
       false, OffsetKind::Bytes, std::nullopt},
      {"gc off, UTF-16 offsets, a collection",
       DocValue::map({{"gc", DocValue::boolean(false)},
                      {"encoding", DocValue::big_int(0)},
                      {"collectionId", DocValue::string("c")}}),
       false, true, OffsetKind::Utf16, "c"},
      {"encoding as a number is not the byte unit",
       DocValue::map({{"encoding", DocValue::number(1)}}), false, false, OffsetKind::Utf16,
       std::nullopt},
      {"wrong value types are ignored",
       DocValue::map({{"gc", DocValue::string("no")}, {"collectionId", DocValue::number(3)}}),
       false, false, OffsetKind::Bytes, std::nullopt},
      {"not a map", DocValue::null(), false, false, OffsetKind::Bytes, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateBuilder u;
    u.group(1, 0).item({.root = "r", .content = subdoc("g", c.options)});
    Update update = u.decode();
    auto options = item_at(update, 1, 0).content.doc().options();
    EXPECT_EQ(options->guid, "g");
    EXPECT_EQ(options->should_load, c.should_load);
    EXPECT_EQ(options->skip_gc, c.skip_gc);
    EXPECT_EQ(options->offset_kind, c.offset);
    EXPECT_EQ(options->collection_id, c.collection);
    expect_stable_round_trip(update);
  }
}

TEST(UpdateCodec, DeleteSetForm) {
  UpdateBuilder u;
  // Pairs here are start and length, whereas the decoded ranges are start and exclusive end: {9,
  // 3} is read as {9, 12}.
  u.delete_entry(7, {{5, 2}, {1, 1}});
  // A writer with no ranges still keeps its entry, which is why the set has two members below.
  u.delete_entry(3, {});
  u.delete_entry(7, {{9, 3}});  // named again: only this list stays
  Update update = u.decode();
  ASSERT_EQ(update.delete_set.size(), 2u);
  EXPECT_TRUE(update.delete_set.at(3).empty());
  EXPECT_EQ(update.delete_set.at(7), (ClockRanges{{9, 12}}));

  // Ranges stay in the order read.
  UpdateBuilder unsorted;
  // Both ranges of writer 200 must survive, unlike those of writer 7 above, whose second entry
  // replaced the first. They are neither sorted nor merged.
  unsorted.deleted(200, 5, 2).deleted(200, 1, 1).deleted(3, 0, 1);
  Update read = unsorted.decode();
  EXPECT_EQ(read.delete_set.at(200), (ClockRanges{{5, 7}, {1, 2}}));
  Bytes written;
  write_delete_set(written, read.delete_set);
  // Writers ascending: 3 before 200 (200 is 0xC8 0x01).
  EXPECT_EQ(written,
            (Bytes{0x02, 0x03, 0x01, 0x00, 0x01, 0xC8, 0x01, 0x02, 0x05, 0x02, 0x01, 0x01}));
  expect_stable_round_trip(read);
}

TEST(UpdateCodec, GroupsOfOneWriterAppendAndGapsBecomeSkips) {
  // Writer 5 has two groups with another writer's group between them. The first covers [0, 2) and
  // the second starts at 4, so the hole [2, 4) is filled by a Skip of length 2 and the list stays
  // contiguous.
  UpdateBuilder u;
  u.group(5, 0).item({.root = "t", .content = text("ab")});
  u.group(6, 0).gc(1);
  u.group(5, 4).item({.origin = ID{5, 1}, .content = text("cd")});
  Update update = u.decode();
  const BlockList& list = list_of(update, 5);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].item()->content.text().view(), "ab");
  EXPECT_TRUE(list[1].is_skip());
  EXPECT_EQ(list[1].clock(), 2u);
  EXPECT_EQ(list[1].len(), 2u);
  EXPECT_EQ(list[2].item()->id, (ID{5, 4}));
  expect_stable_round_trip(update);
}

TEST(UpdateCodec, OverlapsAndBackwardGroupsAreNormalised) {
  // Group two goes back before group one and over part of it; group three overlaps the middle
  // of an item. For every clock the block that starts first keeps it; the rest is trimmed.
  UpdateBuilder u;
  u.group(5, 4).item({.root = "t", .content = text("efgh")}).gc(2);  // [4, 8) [8, 10)
  // The capitals show which block supplied clocks 4 and 5: the item starting at 0 keeps them,
  // although the group holding "efgh" was read first.
  u.group(5, 0).item({.root = "t", .content = text("abcdEF")});      // [0, 6)
  u.group(5, 9).item({.origin = ID{5, 3},
                      .content = any({DocValue::number(1), DocValue::number(2),
                                      DocValue::number(3)})});  // [9, 12)
  Update update = u.decode();
  const BlockList& list = list_of(update, 5);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].clock(), 0u);
  EXPECT_EQ(list[0].item()->content.text().view(), "abcdEF");
  EXPECT_EQ(list[1].item()->content.text().view(), "gh");
  EXPECT_EQ(list[1].item()->id, (ID{5, 6}));
  // This item had only a root parent and no origin. Losing its first two units moves its start
  // from 4 to 6 and gives it an origin at clock 5.
  EXPECT_EQ(list[1].item()->origin.value(), (ID{5, 5}));
  EXPECT_TRUE(list[2].is_gc());
  EXPECT_EQ(list[2].clock(), 8u);
  const ItemBlock& tail = *list[3].item();
  EXPECT_EQ(tail.id, (ID{5, 10}));
  // The GC keeps clock 9, so one of the three values is cut and the item starts at 10 with the
  // values 2 and 3. Its old origin, clock 3, is replaced.
  EXPECT_EQ(tail.len, 2u);
  EXPECT_EQ(tail.origin.value(), (ID{5, 9}));  // a cut item names the unit before it
  EXPECT_EQ(tail.content.any()[0], DocValue::number(2));
  // Trimming sets the origin as an id only. Decoding does not link an item to its neighbour, even
  // when that neighbour is in the same list.
  EXPECT_EQ(tail.left, nullptr);
  // Contiguous, ascending.
  for (size_t i = 1; i < list.size(); ++i)
    EXPECT_EQ(list[i].clock(), list[i - 1].end());
  expect_stable_round_trip(update);
}

TEST(UpdateCodec, InvalidUtf8IsRepairedBeforeItBecomesContent) {
  UpdateBuilder u;
  // The literal is split before "b" because b is a hex digit and would otherwise be taken into the
  // \xFE escape.
  u.group(2, 0).item({.root = "t\xFF",
                      .key = "k\xC3",
                      .content = text("a\xFF\xFE"
                                      "b")});
  u.group(3, 0).item({.root = "t", .content = json({"\xE2\x82"})});
  Update update = u.decode();
  const ItemBlock& item = item_at(update, 2, 0);
  EXPECT_EQ(item.content.text().view(),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  // The length is counted after the repair, so the clocks of later records depend on it.
  EXPECT_EQ(item.len, 4u);  // a, two U+FFFD, b
  EXPECT_EQ(item.parent.root_name_view(), "t\xEF\xBF\xBD");
  EXPECT_EQ(item.parent_sub.view(), "k\xEF\xBF\xBD");
  // A cut-off sequence of two bytes becomes a single U+FFFD, whereas \xFF and \xFE above, which
  // can start no sequence, became one each.
  EXPECT_EQ(item_at(update, 3, 0).content.json()[0], "\xEF\xBF\xBD");
  expect_stable_round_trip(update);
}

TEST(UpdateCodec, BytesAfterTheDeleteSetAreIgnored) {
  UpdateBuilder u;
  u.group(1, 0).gc(1);
  Bytes bytes = u.bytes();
  // Both bytes have the continuation bit set, so a reader that tried to take another number here
  // would run off the end and fail.
  bytes.push_back(0xFF);
  bytes.push_back(0x80);
  auto update = decode_update_v1(bytes);
  ASSERT_TRUE(update.ok());
  EXPECT_EQ(list_of(*update, 1).size(), 1u);
}

TEST(UpdateCodec, EncodeOrderAndLeadingSkips) {
  UpdateBuilder u;
  u.group(3, 0).skip(2).gc(1).skip(1).gc(1);
  u.group(200, 0).gc(1);
  u.deleted(200, 0, 1).deleted(3, 2, 1);
  Bytes encoded = encode_update_v1(u.decode());
  // Compared byte by byte because the order is part of the form: blocks go from the highest writer
  // down, the delete set from the lowest up. Dropping the leading Skip of writer 3 lowers its
  // record count from 4 to 3, and the start clock of 2 accounts for the clocks it covered.
  const Bytes expected = {
      0x02,                                // two writers
      0x01, 0xC8, 0x01, 0x00, 0x00, 0x01,  // 200 first: one GC of 1 from clock 0
      0x03, 0x03, 0x02,                    // then 3 from clock 2: the leading Skip is left out,
      0x00, 0x01, 0x0A, 0x01, 0x00, 0x01,  // the Skip after its first GC is written
      0x02, 0x03, 0x01, 0x02, 0x01,        // delete set: 3 first
      0xC8, 0x01, 0x01, 0x00, 0x01};
  EXPECT_EQ(encoded, expected);
}

TEST(BlockPieceWriter, PiecesFromAnOffset) {
  // The blocks cover [10, 13), [13, 18), [18, 22) and [22, 25). A piece's origin is the block's
  // clock plus the offset minus 1, whatever origin the whole item had.
  UpdateBuilder u;
  u.group(4, 10)
      .item({.root = "t",
             .key = "k",
             .content = any({DocValue::number(1), DocValue::number(2), DocValue::number(3)})})
      .gc(5)
      .item({.origin = ID{4, 14},
             .content = text("a\xF0\x9F\x98\x80"
                             "b")})
      .item({.origin = ID{4, 22}, .content = text("xyz")});
  Update update = u.decode();
  const BlockList& list = list_of(update, 4);

  // From offset 1: origin is the unit before, no parent and no key are written even though the
  // item itself has no origin (0x20 stays, as for every keyed item).
  Bytes any_piece;
  write_block_piece(any_piece, BlockPiece::of(4, list[0], 1));
  // 0xA8 is origin 0x80, key bit 0x20 and content 8 for Any. The origin is writer 4, clock 10 + 1
  // - 1 = 0x0A, and two of the three values remain.
  Bytes expected_any = {0xA8, 0x04, 0x0A, 0x02};
  write_value(expected_any, DocValue::number(2));
  write_value(expected_any, DocValue::number(3));
  EXPECT_EQ(any_piece, expected_any);

  Bytes gc_piece;
  write_block_piece(gc_piece, BlockPiece::of(4, list[1], 2));
  // A GC piece has no origin or content, only what is left of its length: 5 - 2 = 3.
  EXPECT_EQ(gc_piece, (Bytes{0x00, 0x03}));

  // "a😀b" is 4 units; a piece from unit 2 starts on the second half of the emoji, which is
  // written as U+FFFD so the text keeps its 2 units.
  Bytes split_piece;
  write_block_piece(split_piece, BlockPiece::of(4, list[2], 2));
  // The origin is 18 + 2 - 1 = 19, or 0x13. The text length that follows is in bytes, three for
  // U+FFFD and one for b, while the clock length stays at 2.
  EXPECT_EQ(split_piece, (Bytes{0x84, 0x04, 0x13, 0x04, 0xEF, 0xBF, 0xBD, 'b'}));
  auto reread = decode_update_v1([&] {
    // Wraps the piece into a whole update: one group of one record, writer 4, starting at 18 + 2 =
    // 20 (0x14). The zero appended after it is the empty delete set.
    Bytes b = {0x01, 0x01, 0x04, 0x14};
    b.insert(b.end(), split_piece.begin(), split_piece.end());
    b.push_back(0x00);
    return b;
  }());
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(item_at(*reread, 4, 0).len, 2u);

  // ASCII text from an offset.
  Bytes ascii_piece;
  write_block_piece(ascii_piece, BlockPiece::of(4, list[3], 1));
  // The origin is 22 + 1 - 1 = 22, or 0x16, which leaves two bytes of text.
  EXPECT_EQ(ascii_piece, (Bytes{0x84, 0x04, 0x16, 0x02, 'y', 'z'}));
}

TEST(StateVectorForm, WritesAndReads) {
  StateVector sv;
  sv.set(1, 5);
  // A writer id above 32 bits and a clock that needs two var uint bytes, so neither may be
  // narrowed on the way.
  sv.set(uint64_t{1} << 52, 300);
  Bytes out;
  write_state_vector(out, sv);
  ByteCursor cur(out);
  auto read = read_state_vector(cur);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, sv);
  // The reader must use up exactly what was written, so that data placed behind a state vector can
  // be read next.
  EXPECT_TRUE(cur.at_end());

  // A writer named twice keeps the later clock; high client bits are dropped.
  Bytes dup = {0x02, 0x01, 0x05, 0x01, 0x07};
  ByteCursor dup_cur(dup);
  auto dup_read = read_state_vector(dup_cur);
  ASSERT_TRUE(dup_read.ok());
  EXPECT_EQ(dup_read->get(1), 7u);
  EXPECT_EQ(dup_read->size(), 1u);

  // The count announces 2^32 - 1 entries but only one byte follows. It is read as a writer, and
  // the missing clock is the single byte reported.
  Bytes truncated = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01};
  ByteCursor trunc_cur(truncated);
  auto trunc_read = read_state_vector(trunc_cur);
  ASSERT_FALSE(trunc_read.ok());
  EXPECT_EQ(trunc_read.error(), ReadError::end_of_buffer(1));
}

TEST(JsonValueText, WrittenAsTextAndReadBack) {
  DocValue v = DocValue::array({DocValue::number(1.5), DocValue::string("x"), DocValue::null()});
  Bytes out;
  put_json_value(out, v);
  ByteCursor cur(out);
  auto back = take_json_value(cur);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, v);
  // The first byte is the length of the JSON text: brackets and commas make 4, then 3 for 1.5, 3
  // for "x" and 4 for null.
  EXPECT_EQ(out[0], 14);  // [1.5,"x",null]
}

// Each subdocument record becomes a whole document once read: a reader given a bound stops at
// the record past it, before it is built.
TEST(UpdateCodec, SubdocumentRecordsPastTheReadersBoundAreAnError) {
  // All three records use the same guid, so the bound counts records and not distinct documents.
  // Each takes one clock, hence the origins at c - 1.
  UpdateBuilder u;
  auto& g = u.group(7, 0);
  g.item({.root = "s", .content = subdoc("a", DocValue::map({}))});
  for (Clock c = 1; c < 3; ++c)
    g.item({.origin = ID{7, c - 1}, .content = subdoc("a", DocValue::map({}))});
  const Bytes bytes = u.bytes();
  EXPECT_TRUE(decode_update_v1(bytes).ok());
  // A bound equal to the number of records still passes; with a bound of 2 the third record is the
  // one refused.
  EXPECT_TRUE(decode_update_v1(bytes, 3).ok());
  auto bounded = decode_update_v1(bytes, 2);
  ASSERT_FALSE(bounded.ok());
  EXPECT_EQ(bounded.error(), ReadError::custom(std::string(kTooManySubdocuments)));
}

}  // namespace
}  // namespace crdt
