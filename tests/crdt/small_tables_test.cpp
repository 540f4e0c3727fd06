// The engine's short keyed lists (an update's block lists per writer, a transaction's changed
// types) look along a vector while small and keep a table once they reach sixteen entries. A
// random walk of entries, lookups and removals, crossing sixteen both ways many times, is checked
// against a plain map after every step, so a table that misses an entry moved by a removal, or a
// look along the vector after the table was dropped, shows up as a wrong answer.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "crdt/changed_types.h"
#include "crdt/internal/block.h"
#include "crdt/internal/short_keyed_list.h"
#include "tests/crdt/support/rng.h"

namespace crdt {
namespace {

using testkit::Rng;

constexpr int kKeys = 40;
constexpr int kSteps = 20000;

// Each writer's list holds skips of length one; their clocks are what the model keeps.
std::vector<Clock> clocks_of(const BlockList& list) {
  std::vector<Clock> out;
  for (const BlockRef& ref : list)
    out.push_back(ref.clock());
  return out;
}

TEST(WriterBlockListsTest, RandomWalkAgreesWithAMapAndKeepsFirstNamedOrder) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rng rng(seed);
    ShortKeyedList<ClientID, BlockList, ClientIdHash> lists;
    // Writers in the order they were first named since their list was last dropped.
    std::vector<std::pair<ClientID, std::vector<Clock>>> model;
    auto model_find = [&](ClientID c) {
      for (auto it = model.begin(); it != model.end(); ++it)
        if (it->first == c) return it;
      return model.end();
    };
    size_t most = 0;
    Clock clock = 0;
    for (int step = 0; step < kSteps; ++step) {
      const ClientID client = 1000 + rng.below(kKeys);
      // Grow more than shrink while small, the other way while large, so the size keeps
      // crossing sixteen.
      const bool growing = (step / 500) % 2 == 0;
      const uint32_t op = rng.below(10);
      if (op < (growing ? 6u : 3u)) {
        lists[client].push_back(BlockRef::skip(++clock, 1));
        if (model_find(client) == model.end()) model.emplace_back(client, std::vector<Clock>{});
        model_find(client)->second.push_back(clock);
      } else if (op < 8) {
        auto it = lists.find(client);
        if (it != lists.end()) it->second.clear();
        auto m = model_find(client);
        if (m != model.end()) m->second.clear();
      } else {
        lists.remove_if([](const auto& e) { return e.second.empty(); });
        std::erase_if(model, [](const auto& e) { return e.second.empty(); });
      }
      most = std::max(most, lists.size());

      ASSERT_EQ(lists.size(), model.size()) << "step " << step;
      size_t i = 0;
      for (const auto& [c, list] : lists) {
        ASSERT_EQ(c, model[i].first) << "step " << step << ", entry " << i;
        ASSERT_EQ(clocks_of(list), model[i].second) << "step " << step << ", writer " << c;
        ++i;
      }
      for (ClientID c = 1000; c < 1000 + kKeys; ++c) {
        auto m = model_find(c);
        auto it = lists.find(c);
        ASSERT_EQ(it != lists.end(), m != model.end()) << "step " << step << ", writer " << c;
        if (m != model.end()) {
          ASSERT_EQ(clocks_of(lists.at(c)), m->second) << "step " << step << ", writer " << c;
        }
      }
    }
    EXPECT_GT(most, 20u) << "the walk never reached the table";
  }
}

TEST(ChangedTypesTest, RandomWalkAgreesWithAMapAcrossStorageHandOvers) {
  // The keys are addresses only; the set never reads through them.
  alignas(16) static char slots[kKeys * 16];
  auto type = [&](int i) { return reinterpret_cast<SharedType*>(&slots[i * 16]); };

  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rng rng(seed);
    ChangedTypes set;
    std::map<const SharedType*, std::string> model;  // the keys recorded, in one string
    size_t most = 0;
    for (int step = 0; step < kSteps; ++step) {
      const int k = static_cast<int>(rng.below(kKeys));
      const bool growing = (step / 500) % 2 == 0;
      const uint32_t op = rng.below(20);
      if (op < (growing ? 12u : 6u)) {
        const std::string key(1, static_cast<char>('a' + rng.below(26)));
        set[type(k)].keys.insert(SharedText(key));
        std::string& keys = model[type(k)];
        if (keys.find(key) == std::string::npos) keys += key;
      } else if (op < 19) {
        set.erase(type(k));
        model.erase(type(k));
      } else {
        // A transaction ends: its storage goes to the next one, which starts empty.
        set = ChangedTypes(set.take_storage());
        model.clear();
      }
      most = std::max(most, set.size());

      ASSERT_EQ(set.size(), model.size()) << "step " << step;
      std::map<const SharedType*, size_t> seen;
      for (const auto& [t, changed] : set)
        seen[t] = changed.keys.size();
      ASSERT_EQ(seen.size(), model.size()) << "step " << step << ": an entry twice";
      for (int i = 0; i < kKeys; ++i) {
        auto m = model.find(type(i));
        ASSERT_EQ(set.count(type(i)), m == model.end() ? 0u : 1u) << "step " << step << ", " << i;
        if (m == model.end()) continue;
        ASSERT_EQ(set.at(type(i)).keys.size(), m->second.size()) << "step " << step << ", " << i;
        for (char c : m->second)
          ASSERT_EQ(set.at(type(i)).keys.count(SharedText(std::string(1, c))), 1u);
      }
    }
    EXPECT_GT(most, 20u) << "the walk never reached the table";
  }
}

}  // namespace
}  // namespace crdt
