/*
 * Drives an Awareness with updates, removals and local states, and checks two results: the record
 * kept for a client (state, clock, time) and what its two observer lists heard. Clocks decide
 * which message wins, and a record outlives its state, so late messages can still be turned away.
 * Update observers also hear of renewals that leave the text as it was, while change observers
 * hear of fewer events. Most tests seed records through the same public calls, clear what was
 * heard, set the time forward where it matters and then make the one call they check. The last
 * test runs several writers at once and relies on disjoint client IDs for exact counts.
 */
#include "crdt/awareness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace crdt {
namespace {

constexpr ClientID kOwn = 1;
constexpr ClientID kPeer = 77;
// At this value a clock has no successor, so it tests that bumping stops at the top instead of
// wrapping to 0, which would let old messages in again.
constexpr Clock kMaxClock = std::numeric_limits<Clock>::max();

const std::string kOld = R"({"u":"old"})";
const std::string kNew = R"({"u":"new"})";

// The state travels as text, and exactly "null" means the client has none.
AwarenessUpdate one_entry(ClientID client, Clock clock, std::string state) {
  AwarenessUpdate update;
  update.clients[client] = AwarenessUpdateEntry{clock, std::move(state)};
  return update;
}

// An empty state is a client that is known but gone. Its clock still counts, which makes it
// different from a client with no record at all.
ClientPresence record(std::optional<std::string> state, Clock clock, uint64_t last_updated) {
  return ClientPresence{std::move(state), clock, last_updated};
}

// One call of an observer list: which list, and what it was given.
struct Heard {
  std::string list;
  AwarenessChange change;
  // Comparing whole vectors of these also checks the order of the calls, not just their content.
  friend bool operator==(const Heard&, const Heard&) = default;
};

// Builds the expected calls for one event, the change list before the update list. An empty
// argument means that list is not called: heard_as({}, x) gives a single "update" entry.
std::vector<Heard> heard_as(const AwarenessChange& change_heard,
                            const AwarenessChange& update_heard) {
  std::vector<Heard> expected;
  if (!change_heard.empty()) expected.push_back({"change", change_heard});
  if (!update_heard.empty()) expected.push_back({"update", update_heard});
  return expected;
}

// An awareness whose own client is kOwn, on a clock the test sets, with one observer on each list
// writing down what it hears, in order.
struct Observed {
  // The update observer is registered first on purpose to the outcome: "change" still has to be
  // heard first, so the order cannot come from the order of registration. The callbacks capture
  // this, so an Observed must stay where it was built.
  explicit Observed(uint64_t start = 1000) : now(start) {
    on_update = awareness.observe_update([this](Awareness& a, const AwarenessChange& c) {
      EXPECT_EQ(&a, &awareness);
      heard.push_back({"update", c});
    });
    on_change = awareness.observe_change([this](Awareness& a, const AwarenessChange& c) {
      EXPECT_EQ(&a, &awareness);
      heard.push_back({"change", c});
    });
  }

  // Member order matters. The time is initialised before the awareness that reads it, and the
  // subscriptions come last, so they are destroyed before the vector their callbacks write to and
  // before the awareness itself.
  uint64_t now;
  // The time is read through this on each call, so assigning to now takes effect at the next
  // operation.
  Awareness awareness{kOwn, [this] { return now; }};
  std::vector<Heard> heard;
  Subscription on_update;
  Subscription on_change;
};

// What the record held before the entry arrived.
enum class Before { None, Stateless, WithState };

TEST(Awareness, ClockRules) {
  struct Case {
    const char* name;
    ClientID client;
    Before before;  // at clock 5 and time 1000, with the state kOld when it has one
    Clock clock;    // of the entry, which arrives at time 2000
    std::string text;
    ClientPresence after;
    AwarenessChange update_heard;  // empty: the update observers are not called
    AwarenessChange change_heard;  // empty: the change observers are not called
  };
  // The time in the expected record tells whether the entry was taken: 2000 when it was written,
  // 1000 when it was ignored. For the own client with a state, a null entry only pushes the clock
  // past the entry's: 5 against 5 gives 6, 9 against 5 gives 10, and the top clock stays where it
  // is. Nobody is told about that, because the state did not go away.
  const Case cases[] = {
      {"unknown client with a state is added",
       kPeer,
       Before::None,
       3,
       kNew,
       record(kNew, 3, 2000),
       {{kPeer}, {}, {}},
       {{kPeer}, {}, {}}},
      {"unknown client with null gets an empty record, unreported",
       kPeer,
       Before::None,
       3,
       "null",
       record(std::nullopt, 3, 2000),
       {},
       {}},
      {"same clock, other state: ignored",
       kPeer,
       Before::WithState,
       5,
       kNew,
       record(kOld, 5, 1000),
       {},
       {}},
      {"same clock, null: removes",
       kPeer,
       Before::WithState,
       5,
       "null",
       record(std::nullopt, 5, 2000),
       {{}, {}, {kPeer}},
       {{}, {}, {kPeer}}},
      {"same clock, null, nothing to remove: ignored",
       kPeer,
       Before::Stateless,
       5,
       "null",
       record(std::nullopt, 5, 1000),
       {},
       {}},
      {"lower clock with a state: ignored",
       kPeer,
       Before::WithState,
       4,
       kNew,
       record(kOld, 5, 1000),
       {},
       {}},
      {"lower clock with null: ignored",
       kPeer,
       Before::WithState,
       4,
       "null",
       record(kOld, 5, 1000),
       {},
       {}},
      {"higher clock, same text: updated, not changed",
       kPeer,
       Before::WithState,
       6,
       kOld,
       record(kOld, 6, 2000),
       {{}, {kPeer}, {}},
       {}},
      {"higher clock, new text: updated and changed",
       kPeer,
       Before::WithState,
       6,
       kNew,
       record(kNew, 6, 2000),
       {{}, {kPeer}, {}},
       {{}, {kPeer}, {}}},
      {"returns after removal: updated, not added",
       kPeer,
       Before::Stateless,
       6,
       kNew,
       record(kNew, 6, 2000),
       {{}, {kPeer}, {}},
       {}},
      {"higher clock, null: removes",
       kPeer,
       Before::WithState,
       9,
       "null",
       record(std::nullopt, 9, 2000),
       {{}, {}, {kPeer}},
       {{}, {}, {kPeer}}},
      {"higher clock, null, already without state: reported removed again",
       kPeer,
       Before::Stateless,
       9,
       "null",
       record(std::nullopt, 9, 2000),
       {{}, {}, {kPeer}},
       {{}, {}, {kPeer}}},
      {"own client, same clock null: state kept, clock passes the entry's",
       kOwn,
       Before::WithState,
       5,
       "null",
       record(kOld, 6, 2000),
       {},
       {}},
      {"own client, higher clock null: state kept, clock passes the entry's",
       kOwn,
       Before::WithState,
       9,
       "null",
       record(kOld, 10, 2000),
       {},
       {}},
      {"own client without state: removed like any other",
       kOwn,
       Before::Stateless,
       9,
       "null",
       record(std::nullopt, 9, 2000),
       {{}, {}, {kOwn}},
       {{}, {}, {kOwn}}},
      {"own client at the top clock: the clock stays there, never wraps",
       kOwn,
       Before::WithState,
       kMaxClock,
       "null",
       record(kOld, kMaxClock, 2000),
       {},
       {}},
      {"a state text is not parsed: anything but exactly null is a state",
       kPeer,
       Before::WithState,
       6,
       "nul",
       record("nul", 6, 2000),
       {{}, {kPeer}, {}},
       {{}, {kPeer}, {}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Observed o;
    if (c.before != Before::None) {
      // Seeding starts at clock 4 so that both branches can end at clock 5: a second entry brings
      // it there with the state, a removal brings it there without.
      apply_awareness_update(o.awareness, one_entry(c.client, 4, kOld));
      if (c.before == Before::WithState) {
        apply_awareness_update(o.awareness, one_entry(c.client, 5, kOld));
      } else {
        remove_awareness_state(o.awareness, c.client);  // clock 4 -> 5, state gone
      }
      // Stops the test if the seeding itself went wrong, since the outcome below would then say
      // nothing about the rule being checked.
      ASSERT_EQ(
          o.awareness.presence(c.client),
          record(c.before == Before::WithState ? std::optional(kOld) : std::nullopt, 5, 1000));
    }
    // The seeding calls were heard too; drop them so that only the entry under test is compared.
    o.heard.clear();

    o.now = 2000;
    apply_awareness_update(o.awareness, one_entry(c.client, c.clock, c.text));

    EXPECT_EQ(o.awareness.presence(c.client), c.after);
    EXPECT_EQ(o.heard, heard_as(c.change_heard, c.update_heard));
  }
}

TEST(Awareness, OneUpdateReportsEveryClientOnceChangeObserversFirst) {
  Observed o;
  // Clients 10, 11 and 12 start at clock 1, so the clock 2 entries below are newer, while 13, 14
  // and 15 are unknown.
  apply_awareness_update(o.awareness, one_entry(10, 1, kOld));
  apply_awareness_update(o.awareness, one_entry(11, 1, kOld));
  apply_awareness_update(o.awareness, one_entry(12, 1, kOld));
  o.heard.clear();

  AwarenessUpdate update;
  update.clients[10] = {2, kNew};    // changed
  update.clients[11] = {2, kOld};    // renewed
  update.clients[12] = {2, "null"};  // removed
  update.clients[13] = {1, kNew};    // added
  update.clients[14] = {7, "null"};  // first heard of as gone: unreported
  update.clients[15] = {1, kNew};    // added
  // Observers see the awareness as the whole update left it.
  std::optional<AwarenessUpdate> seen_inside;
  // Builds an update from inside the callback. It can only match the expected one if all entries
  // were stored before the first update observer ran.
  Subscription peek = o.awareness.observe_update([&](Awareness& a, const AwarenessChange& c) {
    auto built = awareness_update_for(a, c.all());
    ASSERT_TRUE(built.ok());
    seen_inside = *built;
  });
  apply_awareness_update(o.awareness, update);

  ASSERT_EQ(o.heard.size(), 2u);
  EXPECT_EQ(o.heard[0].list, "change");
  EXPECT_EQ(o.heard[1].list, "update");
  // The order of IDs within a list is not part of what is tested here, so lists that can hold two
  // are sorted before comparing.
  auto sorted = [](std::vector<ClientID> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  for (const Heard& h : o.heard) {
    EXPECT_EQ(sorted(h.change.added), (std::vector<ClientID>{13, 15})) << h.list;
    EXPECT_EQ(h.change.removed, (std::vector<ClientID>{12})) << h.list;
  }
  // Client 11 kept its text and only moved its clock, so it is missing here and present in the
  // update list below.
  EXPECT_EQ(o.heard[0].change.updated, (std::vector<ClientID>{10}));
  EXPECT_EQ(sorted(o.heard[1].change.updated), (std::vector<ClientID>{10, 11}));

  // Built from the IDs the observer was given, so client 14 is absent: it got a record but was not
  // reported. Client 12 was reported as removed and appears as "null" with its clock.
  AwarenessUpdate expected_inside;
  expected_inside.clients[10] = {2, kNew};
  expected_inside.clients[11] = {2, kOld};
  expected_inside.clients[12] = {2, "null"};
  expected_inside.clients[13] = {1, kNew};
  expected_inside.clients[15] = {1, kNew};
  EXPECT_EQ(seen_inside, expected_inside);
}

TEST(Awareness, ObserversAreOptionalAndDroppedOnesStaySilent) {
  // Without observers the rules still apply.
  Awareness quiet(kOwn, [] { return uint64_t{5}; });
  // Clock 3 is stored and the entry with clock 2 is turned away, leaving the old text and the
  // fixed time 5.
  apply_awareness_update(quiet, one_entry(kPeer, 3, kOld));
  apply_awareness_update(quiet, one_entry(kPeer, 2, kNew));
  EXPECT_EQ(quiet.presence(kPeer), record(kOld, 3, 5));

  Observed o;
  // After release the change observer hears nothing more, while the update observer goes on.
  o.on_change.release();
  apply_awareness_update(o.awareness, one_entry(kPeer, 3, kOld));
  EXPECT_EQ(o.heard, (std::vector<Heard>{{"update", {{kPeer}, {}, {}}}}));
  // Assigning an empty subscription over a live one ends it as well. The count below stays at 1,
  // yet the new text is stored.
  o.on_update = Subscription();
  apply_awareness_update(o.awareness, one_entry(kPeer, 4, kNew));
  EXPECT_EQ(o.heard.size(), 1u);
  EXPECT_EQ(o.awareness.presence(kPeer)->state, kNew);
}

TEST(Awareness, RemovingAState) {
  struct Case {
    const char* name;
    Before before;  // at clock 3 and time 1000
    bool change_observer;
    ClientPresence after;  // removal runs at time 2000
    bool reported;
  };
  // Removal raises a known client's clock by one, 3 to 4, but leaves its time at 1000. A client
  // never seen gets a fresh record at clock 1, stamped with the current time 2000.
  const Case cases[] = {
      {"a state is dropped, the clock moves on, the time stays", Before::WithState, true,
       record(std::nullopt, 4, 1000), true},
      {"no state to drop: still reported", Before::Stateless, true, record(std::nullopt, 4, 1000),
       true},
      {"only update observers: still reported", Before::WithState, false,
       record(std::nullopt, 4, 1000), true},
      {"never seen: a record at clock 1, reported to change observers", Before::None, true,
       record(std::nullopt, 1, 2000), true},
      {"never seen, only update observers: nothing reported", Before::None, false,
       record(std::nullopt, 1, 2000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Observed o;
    if (!c.change_observer) o.on_change.release();
    if (c.before != Before::None) {
      apply_awareness_update(o.awareness, one_entry(kPeer, 3, kOld));
      if (c.before == Before::Stateless) {
        // A null at the same clock takes the state away without moving the clock, so both kinds of
        // start sit at clock 3.
        apply_awareness_update(o.awareness, one_entry(kPeer, 3, "null"));
      }
    }
    o.heard.clear();
    o.now = 2000;
    remove_awareness_state(o.awareness, kPeer);
    EXPECT_EQ(o.awareness.presence(kPeer), c.after);
    std::vector<Heard> expected;
    if (c.reported) {
      AwarenessChange gone{{}, {}, {kPeer}};
      // Without a change observer only the "update" call can be expected. With one, both lists
      // hear of the removal, even for a client never seen.
      expected = heard_as(c.change_observer ? gone : AwarenessChange{}, gone);
    }
    EXPECT_EQ(o.heard, expected);
  }
}

// A departed peer's clients go in one call: each follows the rules of a single removal, and
// the observers hear of them once, in the order given.
TEST(Awareness, RemovingSeveralStatesIsOneNotification) {
  for (const bool change_observer : {true, false}) {
    SCOPED_TRACE(change_observer ? "both lists" : "update observers only");
    Observed o;
    if (!change_observer) o.on_change.release();
    apply_awareness_update(o.awareness, one_entry(10, 3, kOld));
    apply_awareness_update(o.awareness, one_entry(11, 5, "null"));
    o.heard.clear();
    o.now = 2000;
    // Neither sorted nor in the order of arrival, so the reported lists show that the caller's
    // order is kept.
    const ClientID gone[] = {11, 12, 10};  // stateless, never seen, with a state
    remove_awareness_states(o.awareness, gone);
    // Each clock moves as in a single removal: 3 to 4, 5 to 6, and a new record at 1. Only the new
    // record takes the time 2000.
    EXPECT_EQ(o.awareness.presence(10), record(std::nullopt, 4, 1000));
    EXPECT_EQ(o.awareness.presence(11), record(std::nullopt, 6, 1000));
    EXPECT_EQ(o.awareness.presence(12), record(std::nullopt, 1, 2000));
    // A client never seen is reported only where a single removal reports it.
    const AwarenessChange removed =
        change_observer ? AwarenessChange{{}, {}, {11, 12, 10}} : AwarenessChange{{}, {}, {11, 10}};
    EXPECT_EQ(o.heard, heard_as(change_observer ? removed : AwarenessChange{}, removed));
  }
  Observed o;
  // An empty list of clients calls no observer, not even with an empty change.
  remove_awareness_states(o.awareness, {});
  EXPECT_TRUE(o.heard.empty());
}

TEST(Awareness, RemovedClientKeepsTurningAwayStaleMessages) {
  Observed o;
  apply_awareness_update(o.awareness, one_entry(kPeer, 7, kOld));
  remove_awareness_state(o.awareness, kPeer);  // clock 8
  // A relay delivering the departed peer's last messages late changes nothing.
  apply_awareness_update(o.awareness, one_entry(kPeer, 7, kOld));
  // Removal left the record at clock 8. An entry with a state must be newer than that, so an equal
  // clock is refused just like the 7 above.
  apply_awareness_update(o.awareness, one_entry(kPeer, 8, kNew));
  EXPECT_EQ(o.awareness.presence(kPeer)->state, std::nullopt);
  // The peer coming back with a newer clock is taken.
  apply_awareness_update(o.awareness, one_entry(kPeer, 9, kNew));
  EXPECT_EQ(o.awareness.presence(kPeer)->state, kNew);

  // At the top of the clock range removal cannot move the clock, and does not wrap it.
  apply_awareness_update(o.awareness, one_entry(kPeer, kMaxClock, kNew));
  remove_awareness_state(o.awareness, kPeer);
  EXPECT_EQ(o.awareness.presence(kPeer), record(std::nullopt, kMaxClock, 1000));
  // The record keeps the top clock after the removal. Had it wrapped to 0, this entry with clock 1
  // would have brought the old state back.
  apply_awareness_update(o.awareness, one_entry(kPeer, 1, kOld));
  EXPECT_EQ(o.awareness.presence(kPeer)->state, std::nullopt);
}

TEST(Awareness, UpdatesForSending) {
  Observed o;
  {
    auto all = awareness_update_all(o.awareness);
    ASSERT_TRUE(all.ok());
    EXPECT_TRUE(all->clients.empty());
  }
  apply_awareness_update(o.awareness, one_entry(10, 4, kOld));
  apply_awareness_update(o.awareness, one_entry(11, 2, kNew));
  apply_awareness_update(o.awareness, one_entry(12, 9, "null"));
  remove_awareness_state(o.awareness, 11);  // clock 3

  auto all = awareness_update_all(o.awareness);
  ASSERT_TRUE(all.ok());
  // Only client 10 still has a state. Clients 11 and 12 have records but are left out of the
  // update for all.
  EXPECT_EQ(*all, one_entry(10, 4, kOld));

  // Naming clients explicitly does include those without a state, as "null" with their clocks, so
  // a departure can be passed on to others.
  const ClientID named[] = {11, 12, 10};
  auto some = awareness_update_for(o.awareness, named);
  ASSERT_TRUE(some.ok());
  AwarenessUpdate expected;
  expected.clients[10] = {4, kOld};
  expected.clients[11] = {3, "null"};
  expected.clients[12] = {9, "null"};
  EXPECT_EQ(*some, expected);

  // One unknown ID fails the whole call, though client 10 is known, and the error names the ID
  // that was missing.
  const ClientID unknown[] = {10, 42};
  auto missing = awareness_update_for(o.awareness, unknown);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), AwarenessError::client_not_found(42));
  EXPECT_EQ(awareness_error_message(missing.error()), "client ID `42` not found");
}

TEST(Awareness, LocalState) {
  Observed o;
  const AwarenessChange own_added{{kOwn}, {}, {}};
  const AwarenessChange own_updated{{}, {kOwn}, {}};
  const AwarenessChange own_removed{{}, {}, {kOwn}};
  struct Step {
    const char* name;
    std::optional<std::string_view> json;
    std::optional<std::string> state;
    Clock clock;
    std::vector<Heard> heard;
  };
  // Each accepted call moves the clock by one, starting at 0 and including a withdrawal with
  // nothing to withdraw. A missing value and the text "null" both withdraw. Coming back after a
  // withdrawal counts as an update, not as an addition, and change observers are not told.
  const Step steps[] = {
      {"first state", kOld, kOld, 0, heard_as(own_added, own_added)},
      {"renewal with the same text", kOld, kOld, 1, heard_as({}, own_updated)},
      {"new text", kNew, kNew, 2, heard_as(own_updated, own_updated)},
      {"withdrawn", std::nullopt, std::nullopt, 3, heard_as(own_removed, own_removed)},
      {"withdrawing again says nothing", "null", std::nullopt, 4, {}},
      {"back", kOld, kOld, 5, heard_as({}, own_updated)},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    o.heard.clear();
    // A new time for each step shows that the record is stamped even by a renewal with the same
    // text and by an empty withdrawal.
    ++o.now;
    ASSERT_TRUE(o.awareness.set_local_state(s.json).ok());
    EXPECT_EQ(o.awareness.presence(kOwn), record(s.state, s.clock, o.now));
    EXPECT_EQ(o.awareness.local_state(), s.state);
    EXPECT_EQ(o.heard, s.heard);
  }

  o.heard.clear();
  // Local text is checked as JSON, unlike the text of an incoming entry, which is stored as it
  // comes. A refusal leaves the clock at 5 and calls nobody.
  auto refused = o.awareness.set_local_state(R"({"u":)");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, AwarenessError::Kind::SerializeState);
  EXPECT_EQ(awareness_error_message(refused.error()),
            "couldn't serialize awareness state: EOF while parsing a value at line 1 column 5");
  EXPECT_EQ(o.awareness.presence(kOwn)->clock, 5u);
  EXPECT_TRUE(o.heard.empty());

  // A peer announcing our departure does not take the local state away, and the next renewal
  // carries a clock the peer accepts.
  apply_awareness_update(o.awareness, one_entry(kOwn, 40, "null"));
  EXPECT_EQ(o.awareness.local_state(), kOld);
  ASSERT_TRUE(o.awareness.set_local_state(kOld).ok());
  // The null entry with clock 40 moved the own clock from 5 to 41, and the renewal moves it on to
  // 42, above what the peer announced.
  EXPECT_EQ(o.awareness.presence(kOwn)->clock, 42u);
}

TEST(Awareness, ObserverMayChangeTheAwarenessItObserves) {
  Observed o;
  // Relays that answer a change with a change of their own must not deadlock.
  Subscription echo = o.awareness.observe_update([](Awareness& a, const AwarenessChange& c) {
    // The removal calls this observer again from within itself. That second call has an empty
    // added list, so the condition also ends the recursion.
    if (!c.added.empty() && c.added[0] == kPeer) remove_awareness_state(a, kPeer);
  });
  apply_awareness_update(o.awareness, one_entry(kPeer, 1, kOld));
  // Clock 1 came from the entry and the removal made it 2, all within the one apply call.
  EXPECT_EQ(o.awareness.presence(kPeer), record(std::nullopt, 2, 1000));
}

TEST(Awareness, ConcurrentUseKeepsEveryKeyConsistent) {
  constexpr int kThreads = 4;
  constexpr ClientID kClientsPerThread = 32;
  constexpr Clock kRounds = 50;
  constexpr ClientID kShared = 999;

  Awareness awareness(kOwn);
  // The observers run while several threads write, so the counters must be atomic.
  std::atomic<int> updates_heard{0};
  std::atomic<int> changes_heard{0};
  Subscription u = awareness.observe_update([&](Awareness& a, const AwarenessChange& c) {
    updates_heard += static_cast<int>(c.added.size() + c.updated.size());
    // Reading back inside the observer, while others write, is safe.
    (void)awareness_update_for(a, c.all());
  });
  Subscription ch = awareness.observe_change([&](Awareness&, const AwarenessChange& c) {
    changes_heard += static_cast<int>(c.updated.size());
  });

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread owns 32 IDs of its own: thread 0 has 100 to 131, thread 3 has 196 to 227. No
      // other thread can outdate their clocks, so each round is accepted.
      const ClientID first = 100 + static_cast<ClientID>(t) * kClientsPerThread;
      for (Clock round = 1; round <= kRounds; ++round) {
        AwarenessUpdate update;
        for (ClientID c = first; c < first + kClientsPerThread; ++c) {
          update.clients[c] = {round, "{\"round\":" + std::to_string(round) + "}"};
        }
        // All threads compete for this client with clocks that never repeat: round 50 gives 200 to
        // 203 for threads 0 to 3. Entries that arrive behind a higher clock are ignored, so how
        // many are accepted varies from run to run. The text stays the same, so none of them
        // counts as a change.
        update.clients[kShared] = {round * kThreads + static_cast<Clock>(t), "{}"};
        apply_awareness_update(awareness, update);
        // The first round creates the record at clock 1 and each later one adds 1, ending at 50.
        // These are reported as removed, which neither counter adds up.
        remove_awareness_state(awareness, 5000 + static_cast<ClientID>(t));
        auto all = awareness_update_all(awareness);
        ASSERT_TRUE(all.ok());
      }
    });
  }
  // All writers must be done before the records and counters are read, and before the locals they
  // use by reference go away.
  for (auto& thread : threads)
    thread.join();

  for (ClientID c = 100; c < 100 + kThreads * kClientsPerThread; ++c) {
    auto presence = awareness.presence(c);
    ASSERT_TRUE(presence.has_value()) << c;
    EXPECT_EQ(presence->clock, kRounds) << c;
    EXPECT_EQ(presence->state, "{\"round\":" + std::to_string(kRounds) + "}") << c;
  }
  // The highest clock wins whatever the order of arrival: 50 * 4 + 3 = 203, from the last thread's
  // last round.
  EXPECT_EQ(awareness.presence(kShared)->clock, kRounds * kThreads + kThreads - 1);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(awareness.presence(5000 + static_cast<ClientID>(t))->clock, kRounds);
  }
  // Each thread's own clients take every round: one add and (rounds - 1) updates each, every
  // update a change of text.
  const int own_updates = kThreads * static_cast<int>(kClientsPerThread * (kRounds - 1));
  // A lower bound only: 4 * 32 * 49 = 6272 updates plus 128 additions make 6400, and the accepted
  // entries of the shared client come on top.
  EXPECT_GE(updates_heard.load(), own_updates + kThreads * static_cast<int>(kClientsPerThread));
  // Exact, because additions are not counted here and the shared client's text never differs,
  // which leaves the 6272 text changes of the threads' own clients.
  EXPECT_EQ(changes_heard.load(), own_updates);
}

}  // namespace
}  // namespace crdt
