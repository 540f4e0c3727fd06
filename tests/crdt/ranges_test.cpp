/*
 * Checks sorted lists of half-open clock ranges, the per-client maps built from them, state
 * vectors, and the small vector that stores a list. Expected lists are written out literally and
 * built without the insertion code under test, then compared as text or by value. A random test
 * backs the tables by comparing insertion with a bit set, clock by clock. Two properties run
 * through the range tests: a start is contained while an end is not, and ranges that touch are
 * fused into one.
 */
#include "crdt/ranges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <random>
#include <string>

namespace crdt {
namespace {

using Ranges = std::vector<ClockRange>;

// Appends directly instead of calling insert_range, so a test can start from a list that insertion
// would not leave behind, such as [1,3)[3,5), and expected lists don't depend on the code they
// check.
ClockRanges make(const Ranges& ranges) {
  ClockRanges list;
  for (const auto& r : ranges)
    list.push_back(r);  // as read, no normalising
  return list;
}

// Gives [1,3)[5,6) for two ranges and {} for none, so a failed comparison prints both lists
// readably.
std::string show(const ClockRanges& list) {
  std::string out;
  for (const auto& r : list)
    out += "[" + std::to_string(r.start) + "," + std::to_string(r.end) + ")";
  return out.empty() ? "{}" : out;
}

// Ranges must be non-empty, ascending and separated by a gap. [1,3)[4,5) passes, while [1,3)[3,5)
// fails because the end 3 is not below the next start 3. An empty list passes.
bool normal_form(const ClockRanges& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].empty()) return false;
    if (i > 0 && list[i - 1].end >= list[i].start) return false;
  }
  return true;
}

TEST(InsertRange, Cases) {
  struct Case {
    const char* name;
    Ranges before;
    ClockRange added;
    Ranges after;
  };
  const Case cases[] = {
      {"touching the last range extends it", {{1, 3}}, {3, 5}, {{1, 5}}},
      {"empty range changes nothing", {{1, 3}}, {0, 0}, {{1, 3}}},
      {"reversed range changes nothing", {{1, 3}}, {7, 5}, {{1, 3}}},
      {"into an empty list", {}, {4, 6}, {{4, 6}}},
      {"appended after a gap", {{1, 3}}, {4, 6}, {{1, 3}, {4, 6}}},
      {"inside the last range", {{1, 9}}, {2, 4}, {{1, 9}}},
      {"in a gap between two", {{0, 1}, {5, 6}}, {2, 4}, {{0, 1}, {2, 4}, {5, 6}}},
      {"spanning several", {{0, 1}, {2, 3}, {5, 7}}, {1, 6}, {{0, 7}}},
      {"before the first", {{5, 7}, {9, 10}}, {1, 2}, {{1, 2}, {5, 7}, {9, 10}}},
      {"touching the first from before", {{5, 7}, {9, 10}}, {1, 5}, {{1, 7}, {9, 10}}},
      {"closing a gap exactly", {{1, 3}, {5, 7}, {9, 10}}, {3, 5}, {{1, 7}, {9, 10}}},
      {"overlapping the end of one", {{1, 3}, {8, 10}}, {2, 5}, {{1, 5}, {8, 10}}},
      {"overlapping the start of the next", {{1, 3}, {8, 10}}, {5, 9}, {{1, 3}, {5, 10}}},
      {"covering all", {{2, 3}, {5, 6}, {8, 9}}, {0, 20}, {{0, 20}}},
      // A list read from the wire with touching ranges: the insertion that reaches it fuses it.
      {"fuses a touching neighbour left over from the wire", {{1, 3}, {3, 5}}, {0, 1}, {{0, 5}}},
      {"clock values near the top of the range",
       {{0, 1}, {0xFFFFFFF0u, 0xFFFFFFFFu}},
       {10, 0xFFFFFFF0u},
       {{0, 1}, {10, 0xFFFFFFFFu}}},
  };
  for (const auto& c : cases) {
    ClockRanges list = make(c.before);
    insert_range(list, c.added.start, c.added.end);
    EXPECT_EQ(show(list), show(make(c.after))) << c.name;
  }
}

// Random insertions against a plain set of clocks: the list always covers exactly the inserted
// clocks and stays in normal form, also after it outgrows its inline slot.
TEST(InsertRange, MatchesASetOfClocks) {
  // The fixed seed repeats the same insertions on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    ClockRanges list;
    // Starts reach 69 and lengths 8, so the highest covered clock is 76 and fits in 80 bits. A
    // wider random range needs a larger set here and in the loop below.
    std::bitset<80> covered;
    for (int step = 0; step < 12; ++step) {
      // A length of 0 can come up too, so empty insertions are mixed in with the others.
      Clock start = rng() % 70, len = rng() % 9;
      insert_range(list, start, start + len);
      for (Clock c = start; c < start + len; ++c)
        covered.set(c);
      ASSERT_TRUE(normal_form(list)) << show(list);
      // Scans past the highest possible insertion as well, so a range that grew too far is
      // noticed.
      for (Clock c = 0; c < 80; ++c) {
        ASSERT_EQ(ranges_contain(list, c), covered.test(c)) << show(list) << " clock " << c;
      }
    }
  }
}

TEST(RangesContain, Bounds) {
  const ClockRanges list = make({{1, 3}, {5, 6}});
  struct Case {
    Clock clock;
    bool contained;
  };
  const Case cases[] = {{0, false}, {1, true}, {2, true},  {3, false},
                        {4, false}, {5, true}, {6, false}, {1000, false}};
  for (const auto& c : cases)
    EXPECT_EQ(ranges_contain(list, c.clock), c.contained) << c.clock;
  EXPECT_FALSE(ranges_contain(ClockRanges{}, 0));

  ClientRanges ranges;
  // Client 4 gets [1,3): clock 2 is inside, clock 3 is the excluded end, and client 5 has no list,
  // which counts as not contained.
  add_range(ranges, 4, 1, 3);
  EXPECT_TRUE(ranges_contain(ranges, ID{4, 2}));
  EXPECT_FALSE(ranges_contain(ranges, ID{4, 3}));
  EXPECT_FALSE(ranges_contain(ranges, ID{5, 2}));
}

// An empty range still creates the client's entry, with an empty list. The later [0,2) and [2,4)
// touch at 2 and become one range.
TEST(AddRange, EntersTheClientEvenForAnEmptyRange) {
  ClientRanges ranges;
  add_range(ranges, 9, 5, 5);
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_TRUE(ranges.at(9).empty());
  add_range(ranges, 9, 0, 2);
  add_range(ranges, 9, 2, 4);
  EXPECT_EQ(show(ranges.at(9)), "[0,4)");
}

TEST(MergeRanges, Cases) {
  constexpr ClientID A = 1, B = 2, C = 3;
  struct Case {
    const char* name;
    ClientRanges into;
    ClientRanges from;
    ClientRanges expected;
  };
  const Case cases[] = {
      {"unites per client and adds new clients",
       {{A, make({{0, 2}})}},
       {{A, make({{2, 4}})}, {B, make({{5, 6}})}},
       {{A, make({{0, 4}})}, {B, make({{5, 6}})}}},
      {"an empty list of a new client is kept", {}, {{C, {}}}, {{C, {}}}},
      {"an empty list changes nothing", {{A, make({{0, 1}})}}, {{A, {}}}, {{A, make({{0, 1}})}}},
      {"into an empty list", {{A, {}}}, {{A, make({{3, 4}})}}, {{A, make({{3, 4}})}}},
      {"interleaved lists",
       {{A, make({{0, 2}, {6, 8}, {20, 21}})}},
       {{A, make({{1, 3}, {8, 9}, {10, 11}})}},
       {{A, make({{0, 3}, {6, 9}, {10, 11}, {20, 21}})}}},
      {"one list swallows the other",
       {{A, make({{3, 4}, {6, 7}})}},
       {{A, make({{0, 10}})}},
       {{A, make({{0, 10}})}}},
  };
  // Each case is copied because the merge changes its target and consumes its source, which must
  // be empty afterwards.
  for (auto c : cases) {
    merge_ranges(c.into, std::move(c.from));
    EXPECT_EQ(c.into, c.expected) << c.name;
    EXPECT_TRUE(c.from.empty()) << c.name;
    for (const auto& [client, list] : c.into)
      EXPECT_TRUE(normal_form(list) || list.empty());
  }
}

// Reading an absent client gives 0 without entering it. set_min lowers an existing clock and
// set_max raises one; a value in the other direction is ignored, so 5 stays 5 after set_min with
// 9.
TEST(StateVector, GetSetMinSetMax) {
  StateVector sv;
  EXPECT_EQ(sv.get(7), 0u);
  EXPECT_FALSE(sv.contains(7));
  sv.set_min(7, 5);  // absent: entered as given
  EXPECT_EQ(sv.get(7), 5u);
  sv.set_min(7, 9);
  EXPECT_EQ(sv.get(7), 5u);
  sv.set_min(7, 2);
  EXPECT_EQ(sv.get(7), 2u);
  sv.set_max(8, 3);
  sv.set_max(8, 1);
  EXPECT_EQ(sv.get(8), 3u);
  sv.set_max(8, 10);
  EXPECT_EQ(sv.get(8), 10u);
  sv.set_min(9, 0);  // a zero entry is still an entry
  EXPECT_TRUE(sv.contains(9));
  EXPECT_EQ(sv.size(), 3u);
}

StateVector vector_of(std::initializer_list<std::pair<ClientID, Clock>> entries) {
  StateVector sv;
  for (const auto& [client, clock] : entries)
    sv.set(client, clock);
  return sv;
}

// The clock reported is the remote one, the point from which the remote lacks data: local 9
// against remote 3 gives {A,3}. A client unknown to the remote gives 0, even when the local clock
// is 0 too. Clients that just the remote knows are left out.
TEST(StateVector, ClientsAhead) {
  constexpr ClientID A = 10, B = 20, C = 30;
  using Ahead = std::vector<std::pair<ClientID, Clock>>;
  struct Case {
    const char* name;
    StateVector local, remote;
    Ahead expected;
  };
  const Case cases[] = {
      {"only the writer local has more of",
       vector_of({{A, 5}, {B, 3}}),
       vector_of({{A, 5}, {B, 1}, {C, 7}}),
       {{B, 1}}},
      {"remote knows nothing", vector_of({{A, 5}}), {}, {{A, 0}}},
      {"local knows nothing", {}, vector_of({{A, 5}}), {}},
      {"a local zero entry unknown to remote", vector_of({{A, 0}}), {}, {{A, 0}}},
      {"mixed", vector_of({{A, 9}, {B, 2}, {C, 4}}), vector_of({{A, 3}, {B, 2}}), {{A, 3}, {C, 0}}},
  };
  for (const auto& c : cases) {
    Ahead ahead = clients_ahead(c.local, c.remote);
    // Sorted so that the test does not depend on the order in which clients are reported.
    std::sort(ahead.begin(), ahead.end());
    EXPECT_EQ(ahead, c.expected) << c.name;
  }
}

TEST(InlineVector, CopiesAndMovesStayIndependent) {
  ClockRanges one = make({{1, 2}});
  // One range fits in the object itself while three need the heap, so the copies and moves below
  // cross between both forms of storage.
  EXPECT_TRUE(one.is_inline());
  ClockRanges many = make({{1, 2}, {4, 5}, {7, 8}});
  EXPECT_FALSE(many.is_inline());

  ClockRanges copy = many;
  copy[0].start = 0;
  EXPECT_EQ(many[0].start, 1u);

  ClockRanges moved = std::move(many);
  EXPECT_EQ(show(moved), "[1,2)[4,5)[7,8)");
  EXPECT_TRUE(many.empty());  // NOLINT(bugprone-use-after-move): moved-from state is defined
  many.push_back({9, 10});
  EXPECT_EQ(show(many), "[9,10)");

  copy = one;  // heap-backed list takes an inline one
  EXPECT_EQ(show(copy), "[1,2)");
  one = std::move(moved);  // inline list takes a heap-backed one
  EXPECT_EQ(show(one), "[1,2)[4,5)[7,8)");
  // Drops the first two ranges, leaving [7,8), and the insertion at index 0 then shifts that one
  // up.
  one.erase(0, 2);
  one.insert(0, {3, 4});
  EXPECT_EQ(show(one), "[3,4)[7,8)");
}

}  // namespace
}  // namespace crdt
