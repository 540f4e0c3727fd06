/*
 * Compares replicas' clocks and keeps per-writer lists of half-open ranges small by fusing
 * whatever overlaps or touches. Single insertions edit a list in place, while merging two lists
 * builds their union in one pass over both. The lookups and the merge rely on sorted lists, so
 * lists in arbitrary order go through normalisation first. Nothing here locks.
 */
#include "crdt/ranges.h"

#include <algorithm>

namespace crdt {

Clock StateVector::get(ClientID client) const {
  auto it = clocks_.find(client);
  return it == clocks_.end() ? 0 : it->second;
}

void StateVector::set_min(ClientID client, Clock clock) {
  // An absent writer has to be entered with `clock` itself: a minimum taken against the 0 that
  // get() reports for it would lose the clock.
  auto [it, inserted] = clocks_.try_emplace(client, clock);
  if (!inserted) it->second = std::min(it->second, clock);
}

void StateVector::set_max(ClientID client, Clock clock) {
  auto [it, inserted] = clocks_.try_emplace(client, clock);
  if (!inserted) it->second = std::max(it->second, clock);
}

std::vector<std::pair<ClientID, Clock>> clients_ahead(const StateVector& local,
                                                      const StateVector& remote) {
  std::vector<std::pair<ClientID, Clock>> ahead;
  // This pass covers the writers `remote` knows, the next one those it lacks, so a writer is
  // listed at most once.
  for (const auto& [client, remote_clock] : remote) {
    if (local.get(client) > remote_clock) ahead.emplace_back(client, remote_clock);
  }
  for (const auto& entry : local) {
    if (!remote.contains(entry.first)) ahead.emplace_back(entry.first, 0);
  }
  return ahead;
}

namespace {

// The range at `index` absorbs its neighbour at `other` when they overlap or touch. Only lists
// that arrived out of normal form ever need it.
bool fuse(ClockRanges& list, size_t index, size_t other) {
  ClockRange& kept = list[index];
  const ClockRange& gone = list[other];
  const ClockRange& first = kept.start <= gone.start ? kept : gone;
  const ClockRange& second = kept.start <= gone.start ? gone : kept;
  if (second.start > first.end) return false;
  // `first` and `second` refer to the two list elements, so the new range is computed in full
  // before it overwrites one of them.
  kept = ClockRange{first.start, std::max(kept.end, gone.end)};
  list.erase(other, other + 1);
  return true;
}

}  // namespace

void insert_range(ClockRanges& list, Clock start, Clock end) {
  if (end <= start) return;
  // A start at or after the last range's start cannot affect earlier ranges of a sorted list. With
  // [0, 5) last, adding [5, 8) extends it to [0, 8), while adding [6, 8) appends a range.
  if (!list.empty() && start >= list.back().start) {
    ClockRange& last = list.back();
    if (last.end >= start) {
      last.end = std::max(last.end, end);
    } else {
      list.push_back(ClockRange{start, end});
    }
    return;
  }

  auto below = std::partition_point(list.begin(), list.end(),
                                    [start](const ClockRange& r) { return r.start < start; });
  size_t i = static_cast<size_t>(below - list.begin());
  // The range before the insertion point starts earlier but may reach `start`; it then has to be
  // part of the fusion.
  if (i > 0 && list[i - 1].end >= start) --i;
  // Every range scanned here is replaced below, so the linear walk costs no more than the erase.
  size_t j = i;
  // Takes in each range that starts within or right at the end of the new one. Inserting [5, 8)
  // into [0, 2) [4, 6) [8, 9) gives i = 1 and j = 3, and the list becomes [0, 2) [4, 9).
  while (j < list.size() && list[j].start <= end)
    ++j;

  if (j > i) {
    ClockRange fused{std::min(start, list[i].start), std::max(end, list[j - 1].end)};
    list[i] = fused;
    list.erase(i + 1, j);
  } else {
    list.insert(i, ClockRange{start, end});
  }

  if (i + 1 < list.size()) fuse(list, i, i + 1);
  if (i > 0 && fuse(list, i, i - 1)) --i;
}

bool ranges_contain(const ClockRanges& list, Clock clock) {
  // The first range starting after `clock`; the one before it is the last starting at or before.
  auto after = std::partition_point(list.begin(), list.end(),
                                    [clock](const ClockRange& r) { return r.start <= clock; });
  // The end is exclusive: [3, 5) contains 4 but not 5. An empty list, or a clock before the first
  // range, leaves `after` at the beginning.
  return after != list.begin() && clock < (after - 1)->end;
}

void add_range(ClientRanges& ranges, ClientID client, Clock start, Clock end) {
  insert_range(ranges[client], start, end);
}

bool ranges_contain(const ClientRanges& ranges, const ID& id) {
  auto it = ranges.find(id.client);
  return it != ranges.end() && ranges_contain(it->second, id.clock);
}

namespace {

// Both lists sorted by start; the union comes out in one pass, each stretch fused with the one
// before it when they overlap or touch.
ClockRanges unite(const ClockRanges& a, const ClockRanges& b) {
  ClockRanges out;
  out.reserve(a.size() + b.size());
  size_t i = 0, k = 0;
  while (i < a.size() || k < b.size()) {
    // The earlier start goes first, and the size checks come before the indexing so that an
    // exhausted list is not read. Uniting [0, 3) [10, 12) with [3, 5) gives [0, 5) [10, 12).
    const ClockRange& next =
        (k == b.size() || (i < a.size() && a[i].start <= b[k].start)) ? a[i++] : b[k++];
    if (!out.empty() && next.start <= out.back().end) {
      out.back().end = std::max(out.back().end, next.end);
    } else {
      out.push_back(next);
    }
  }
  return out;
}

}  // namespace

void merge_ranges(ClientRanges& into, ClientRanges&& from) {
  for (auto& [client, list] : from) {
    // When the writer is already present, try_emplace leaves `list` unmoved, which is why it can
    // still be read below.
    auto [it, inserted] = into.try_emplace(client, std::move(list));
    if (inserted || list.empty()) continue;
    ClockRanges& mine = it->second;
    if (mine.empty()) {
      mine = std::move(list);
    } else {
      mine = unite(mine, list);
    }
  }
  from.clear();
}

namespace {

bool in_normal_form(const ClockRanges& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].empty()) return false;
    if (i > 0 && list[i - 1].end >= list[i].start) return false;
  }
  return true;
}

}  // namespace

void normalise_ranges(ClientRanges& ranges) {
  for (auto& entry : ranges) {
    ClockRanges& list = entry.second;
    if (in_normal_form(list)) continue;
    std::vector<ClockRange> sorted(list.begin(), list.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const ClockRange& a, const ClockRange& b) { return a.start < b.start; });
    list.clear();
    for (const ClockRange& r : sorted) {
      // An empty range would otherwise survive as an entry of its own. Sorted and fused, [5, 8)
      // [3, 3) [0, 5) comes out as [0, 8).
      if (r.empty()) continue;
      if (!list.empty() && r.start <= list.back().end) {
        list.back().end = std::max(list.back().end, r.end);
      } else {
        list.push_back(r);
      }
    }
  }
}

}  // namespace crdt
