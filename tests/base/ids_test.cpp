#include "src/base/ids.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pavlet {
namespace {

TEST(NewId, IsTenCharactersOfDigitsAndLowercaseLetters) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = new_id();
    ASSERT_EQ(id.size(), 10u);
    ASSERT_TRUE(is_segment_id(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(NewId, DrawsThatWouldFavourLowCharactersAreRejected) {
  // 2^64 leaves a remainder of 16 when divided by 36: the top 16 draws would add one more
  // chance to each of "0".."f" and are drawn again.
  std::vector<std::uint64_t> draws = {
      UINT64_MAX, UINT64_MAX - 15, UINT64_MAX - 16, 0, 35, 36 + 10, UINT64_MAX - 7, 1, 2, 3, 4, 5,
      6};
  std::size_t next = 0;
  std::string id = id_from_draws([&] { return draws.at(next++); });
  EXPECT_EQ(id, "z0za123456");
  EXPECT_EQ(next, draws.size());
}

TEST(NewId, EveryCharacterIsEquallyLikelyInEveryPosition) {
  constexpr int kIds = 36 * 1000;
  std::array<std::array<int, 36>, 10> counts{};
  auto index = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (int i = 0; i < kIds; ++i) {
    std::string id = new_id();
    for (int pos = 0; pos < 10; ++pos)
      ++counts[pos][index(id[pos])];
  }
  // Chi-squared with 35 degrees of freedom; 80 lies far beyond the 0.9999 quantile (about 70),
  // while one character favoured by a few percent pushes it well past.
  for (int pos = 0; pos < 10; ++pos) {
    double chi2 = 0;
    for (int n : counts[pos])
      chi2 += (n - 1000.0) * (n - 1000.0) / 1000.0;
    EXPECT_LT(chi2, 80.0) << "position " << pos;
  }
}

TEST(NewId, ThreadsDrawFromTheirOwnGenerators) {
  std::vector<std::string> ids(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&ids, i] { ids[i] = new_id(); });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 4u);
}

TEST(SegmentId, AcceptsOneToSixtyFourDigitsAndLowercaseLetters) {
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {"0123456789", true},
      {std::string(64, 'z'), true},
      {"", false},
      {std::string(65, 'z'), false},
      {"Abc", false},
      {"a-b", false},
      {"../x", false},
      {"a/b", false},
      {"a b", false},
      {std::string("a\0b", 3), false},
      {"é", false},
  };
  for (const auto& [id, ok] : cases)
    EXPECT_EQ(is_segment_id(id), ok) << id;
}

}  // namespace
}  // namespace pavlet
