/*
 * Counts holders per writer as steps over the clocks, each key's count holding until the next key.
 * keep and release turn both ends of a range into keys, change the counts between them, and let
 * tidy remove steps that no longer differ. subtract_ranges stands apart and works on plain range
 * lists.
 */
#include "crdt/internal/kept_ranges.h"

#include <algorithm>
#include <iterator>

namespace crdt {

// Before the first key the count in force is 0. With {5:1, 9:0}, splitting at 7 adds 7:1 and
// splitting at 3 adds 3:0.
KeptRanges::Counts::iterator KeptRanges::split_at(Counts& counts, Clock at) {
  auto after = counts.upper_bound(at);
  if (after != counts.begin()) {
    auto before = std::prev(after);
    if (before->first == at) return before;
    return counts.emplace_hint(after, at, before->second);
  }
  return counts.emplace_hint(after, at, 0);
}

namespace {

// Drops keys that change nothing (a count equal to the one before, or a leading 0) between
// `from` and `to` inclusive; both must be keys.
void tidy(std::map<Clock, uint32_t>& counts, Clock from, Clock to) {
  auto it = counts.find(from);
  if (it != counts.begin()) --it;
  while (it != counts.end() && it->first <= to) {
    const uint32_t before = it == counts.begin() ? 0 : std::prev(it)->second;
    it = it->second == before ? counts.erase(it) : std::next(it);
  }
}

}  // namespace

void KeptRanges::keep(const ClientRanges& ranges) {
  for (const auto& [client, list] : ranges) {
    for (const ClockRange& r : list) {
      if (r.empty()) continue;
      Counts& counts = counts_[client];
      auto first = split_at(counts, r.start);
      // The end becomes a key before counting, so the change stops there. Keeping [5, 9) and then
      // [7, 12) gives {5:1, 7:2, 9:1, 12:0}.
      auto last = split_at(counts, r.end);
      for (auto it = first; it != last; ++it)
        ++it->second;
      tidy(counts, r.start, r.end);
    }
  }
}

void KeptRanges::release(const ClientRanges& ranges) {
  for (const auto& [client, list] : ranges) {
    auto found = counts_.find(client);
    if (found == counts_.end()) continue;
    Counts& counts = found->second;
    for (const ClockRange& r : list) {
      if (r.empty()) continue;
      auto first = split_at(counts, r.start);
      auto last = split_at(counts, r.end);
      for (auto it = first; it != last; ++it) {
        // Clocks without a holder are passed over, which keeps the unsigned count from wrapping
        // below 0.
        if (it->second == 0) continue;
        if (--it->second == 0) add_range(released, client, it->first, std::next(it)->first);
      }
      tidy(counts, r.start, r.end);
    }
    if (counts.empty()) counts_.erase(found);
  }
}

bool KeptRanges::any_kept(ClientID client, Clock start, Clock end) const {
  auto found = counts_.find(client);
  if (found == counts_.end() || end <= start) return false;
  const Counts& counts = found->second;
  auto it = counts.upper_bound(start);
  // The step that starts at or before `start` covers it, so its count matters although its key may
  // lie outside the range.
  if (it != counts.begin() && std::prev(it)->second > 0) return true;
  for (; it != counts.end() && it->first < end; ++it) {
    if (it->second > 0) return true;
  }
  return false;
}

ClientRanges subtract_ranges(const ClientRanges& a, const ClientRanges& b) {
  ClientRanges out;
  for (const auto& [client, list] : a) {
    auto other = b.find(client);
    for (const ClockRange& r : list) {
      Clock at = r.start;
      if (other != b.end()) {
        // The early exits need the cuts in ascending order. [0, 10) without [2, 4) and [6, 12)
        // leaves [0, 2) and [4, 6).
        for (const ClockRange& cut : other->second) {
          if (cut.end <= at) continue;
          if (cut.start >= r.end) break;
          if (cut.start > at) add_range(out, client, at, cut.start);
          at = std::max(at, cut.end);
          if (at >= r.end) break;
        }
      }
      if (at < r.end) add_range(out, client, at, r.end);
    }
  }
  return out;
}

}  // namespace crdt
