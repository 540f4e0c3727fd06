// The presence rules of tests/crdt/presence_cases.json, which the web client's presence states
// follow too, run against the engine's Awareness and its timer check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crdt/awareness.h"
#include "crdt/json.h"
#include "crdt/presence_timeouts.h"
#include "crdt/sync_message.h"
#include "tests/crdt/support/doc_view.h"

namespace crdt {
namespace {

using namespace testkit;

// PAVLET_SOURCE_DIR gives the source root, and without it the path is relative to the working
// directory. A missing or malformed table records a failure here and yields an empty map, so the
// caller stops at its check for "cases" instead of crashing.
DocValue load_cases() {
  const char* source = std::getenv("PAVLET_SOURCE_DIR");
  std::ifstream in(std::string(source == nullptr ? "." : source) +
                   "/tests/crdt/presence_cases.json");
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = parse_json_text(text.str());
  EXPECT_TRUE(parsed.ok()) << "tests/crdt/presence_cases.json is missing or not JSON";
  return parsed.ok() ? std::move(parsed).value() : DocValue::map({});
}

std::string json_text(const DocValue& value) {
  return json_of(value);
}

// A null list gives an empty result, so an expectation that leaves out "added", "updated" or
// "removed" demands that no client was reported there. Sorting makes the comparison independent of
// the order in the table.
std::vector<ClientID> clients_of(const DocValue* list) {
  std::vector<ClientID> out;
  if (list != nullptr) {
    for (const DocValue& c : list->as_array())
      out.push_back(static_cast<ClientID>(c.as_number()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<ClientID> sorted(std::vector<ClientID> clients) {
  std::sort(clients.begin(), clients.end());
  return clients;
}

TEST(PresenceTable, TheEngineFollowsEveryRuleOfTheSharedTable) {
  const DocValue table = load_cases();
  const DocValue* cases = table.as_map().find("cases");
  ASSERT_NE(cases, nullptr);
  // The lower bound keeps a truncated table from passing because the loop has nothing to run.
  ASSERT_GE(cases->as_array().size(), 5u);
  for (const DocValue& c : cases->as_array()) {
    SCOPED_TRACE(std::string(c.as_map().find("name")->as_string()));
    // The engine's clock reads this variable by reference, so the test moves time by assigning to
    // it. It starts at 0 again for each case.
    uint64_t now = 0;
    const auto own = static_cast<ClientID>(c.as_map().find("own")->as_number());
    Awareness awareness(own, [&now] { return now; });
    std::vector<AwarenessChange> heard;
    Subscription sub = awareness.observe_update(
        [&heard](Awareness&, const AwarenessChange& change) { heard.push_back(change); });
    size_t index = 0;
    for (const DocValue& step : c.as_map().find("steps")->as_array()) {
      SCOPED_TRACE("step " + std::to_string(index++));
      const ValueMap& s = step.as_map();
      // Expectations cover one step, so notifications from earlier steps must be gone before this
      // one acts.
      heard.clear();
      // A step without "at" keeps the time of the step before. The time is set first because the
      // actions below read it.
      if (const DocValue* at = s.find("at")) now = static_cast<uint64_t>(at->as_number());
      if (const DocValue* local = s.find("setLocal")) {
        // JSON null clears the local state; other values are stored as their JSON text.
        ASSERT_TRUE(awareness
                        .set_local_state(local->is(DocValue::Kind::Null)
                                             ? std::nullopt
                                             : std::optional<std::string>(json_text(*local)))
                        .ok());
      }
      if (const DocValue* rows = s.find("apply")) {
        AwarenessUpdate update;
        // A row is [client, clock, state text]. A client listed twice keeps its last row.
        for (const DocValue& row : rows->as_array()) {
          const auto r = row.as_array();
          update.clients[static_cast<ClientID>(r[0].as_number())] = AwarenessUpdateEntry{
              static_cast<Clock>(r[1].as_number()), std::string(r[2].as_string())};
        }
        apply_awareness_update(awareness, update);
      }
      if (s.find("check") != nullptr) check_presence_timeouts(awareness, now);

      const DocValue* expect = s.find("expect");
      // A step without expectations just prepares the next ones, and what it announced is dropped
      // by the next clear.
      if (expect == nullptr) continue;
      const ValueMap& e = expect->as_map();
      if (const DocValue* update = e.find("update")) {
        // The changes of a step must arrive in one notification. Where the table names no update,
        // the branch below demands silence.
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(sorted(heard[0].added), clients_of(update->as_map().find("added")));
        EXPECT_EQ(sorted(heard[0].updated), clients_of(update->as_map().find("updated")));
        EXPECT_EQ(sorted(heard[0].removed), clients_of(update->as_map().find("removed")));
      } else {
        EXPECT_TRUE(heard.empty());
      }
      if (const DocValue* states = e.find("states")) {
        std::vector<std::pair<std::string, DocValue>> held;
        // States are parsed before comparing, so the table can hold them as values and not as
        // exact JSON text.
        const AwarenessUpdate all = awareness_update_all(awareness).value();
        for (const auto& [client, entry] : all.clients)
          held.emplace_back(client_text(client), parse_json_text(entry.state).value());
        EXPECT_EQ(DocValue::map(std::move(held)), *states);
      }
      // Just the listed clients are looked up; others may exist without failing the case.
      if (const DocValue* clocks = e.find("clocks")) {
        for (const auto& entry : clocks->as_map()) {
          std::optional<ClientPresence> record = awareness.presence(std::stoull(entry.key));
          ASSERT_TRUE(record.has_value()) << entry.key;
          EXPECT_EQ(record->clock, entry.value.as_number()) << entry.key;
        }
      }
      // Pins the wire form byte by byte: the table lists the expected bytes as numbers for the
      // update of the named clients.
      if (const DocValue* encode = e.find("encode")) {
        std::vector<ClientID> clients = clients_of(encode->as_map().find("clients"));
        auto update = awareness_update_for(awareness, clients);
        ASSERT_TRUE(update.ok());
        Bytes bytes;
        write_awareness_update(bytes, *update);
        std::vector<DocValue> numbers;
        for (uint8_t b : bytes)
          numbers.push_back(num(b));
        EXPECT_EQ(DocValue::array(std::move(numbers)), *encode->as_map().find("bytes"));
      }
    }
  }
}

}  // namespace
}  // namespace crdt
