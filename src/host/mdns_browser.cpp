/*
 * Turns DNS-SD answers into events about services coming, changing and going. `on_response` and
 * `expire` change `cache_`, then hand over to `settle`, which resolves each cached PTR again and
 * compares the result with `last_`, what was told before; the differences are the events.
 * `follow_ups` looks for gaps in the same cache and gives the questions that would fill them,
 * while `resolved` reads only `last_`. Nothing is taken in until a type is watched, and time moves
 * only through the `now` that callers pass.
 */
#include "src/host/mdns_browser.h"

#include <algorithm>
#include <set>
#include <utility>

#include "src/base/utf8.h"

namespace pavlet::mdns {

std::optional<std::string> txt_value(const std::vector<std::string>& strings,
                                     std::string_view key) {
  for (const auto& s : strings) {
    const auto eq = s.find('=');
    // Without "=" `eq` is npos and the whole string is compared, so the bare string "ws" matches
    // the key "ws" and gives empty text below.
    if (!equal_ignoring_case(std::string_view(s).substr(0, eq), key)) continue;
    if (eq == std::string::npos) return std::string();
    std::string value = s.substr(eq + 1);
    if (!utf8::valid(value)) return std::string();
    return value;
  }
  return std::nullopt;
}

void ServiceBrowser::watch(const Name& type) {
  auto& w = types_[type.key()];
  w.type = type;
  ++w.count;
}

void ServiceBrowser::unwatch(const Name& type) {
  auto it = types_.find(type.key());
  if (it == types_.end()) return;
  // Each `unwatch` undoes one `watch`, so two browses of one type need two calls before the type
  // goes.
  if (--it->second.count <= 0) types_.erase(it);
  // The state goes without any ServiceRemoved event. While another type is still watched, the
  // records of the ended type stay until they expire.
  if (types_.empty()) {
    cache_.clear();
    count_ = 0;
    last_.clear();
    asked_.clear();
  }
}

const ServiceBrowser::Watched* ServiceBrowser::watched_type_of(const Record& r) const {
  // A PTR record is named after the service type itself, SRV and TXT records after the instance.
  // Cutting the first label of "pavlet-k3._pavlet._tcp.local." leaves "_pavlet._tcp.local.", the
  // key to look up.
  const Name type = r.type() == kTypePtr ? r.name : r.name.suffix(1);
  auto it = types_.find(type.key());
  return it == types_.end() ? nullptr : &it->second;
}

const std::vector<ServiceBrowser::Entry>* ServiceBrowser::entries(std::uint32_t sender,
                                                                  const Name& name,
                                                                  std::uint16_t type) const {
  auto it = cache_.find(Key{sender, name.key(), type});
  // An empty list counts as absent, so callers may take the newest or last entry of a result
  // without checking its size.
  return it == cache_.end() || it->second.empty() ? nullptr : &it->second;
}

bool ServiceBrowser::wanted(const Record& r, std::uint32_t sender) const {
  switch (r.type()) {
    case kTypePtr:
    case kTypeSrv:
    case kTypeTxt:
      // SRV and TXT names need a second label, because the type is what remains after the instance
      // label.
      return r.name.labels.size() > (r.type() == kTypePtr ? 0u : 1u) &&
             watched_type_of(r) != nullptr;
    default:
      // An address is kept when the same sender named it as the target of a service.
      for (auto it = cache_.lower_bound(Key{sender, std::string(), 0});
           it != cache_.end() && std::get<0>(it->first) == sender; ++it) {
        // The scan starts at the smallest key this sender can have and stops at the next sender,
        // so another host's SRV with the same target does not let the address in.
        if (std::get<2>(it->first) != kTypeSrv) continue;
        for (const auto& e : it->second) {
          if (std::get<SrvData>(e.record.data).target == r.name) return true;
        }
      }
      return false;
  }
}

void ServiceBrowser::insert(const Record& r, std::uint32_t sender, Clock::time_point now) {
  auto& list = cache_[Key{sender, r.name.key(), r.type()}];
  if (r.cache_flush) {
    // The sender's other records of this name and kind are stale unless they came within the
    // last second (the same announcement may span several packets).
    for (auto& e : list) {
      // `min` only ever shortens a life: an entry received 10 s ago with 110 s left gets 1 s,
      // while one received 0.4 s ago keeps its full time.
      if (!e.record.same_data(r) && now - e.received > kGrace)
        e.expires = std::min(e.expires, now + kGrace);
    }
  }
  const auto expires = r.ttl == 0 ? now + kGrace : now + std::chrono::seconds(r.ttl);
  auto same =
      std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.record.same_data(r); });
  if (same != list.end()) {
    same->record = r;
    same->received = now;
    // A repeated goodbye must not prolong the record. With goodbyes at 0 s and 0.5 s it still ends
    // at 1 s, not at 1.5 s.
    same->expires = r.ttl == 0 ? std::min(same->expires, expires) : expires;
    return;
  }
  // A goodbye for an unknown record has nothing to end. At the limit only new records are dropped,
  // since known ones were refreshed above. The lookup at the top may have just created the list,
  // so an empty one is taken out again.
  if (r.ttl == 0 || count_ >= kMaxRecords) {
    if (list.empty()) cache_.erase(Key{sender, r.name.key(), r.type()});
    return;
  }
  list.push_back(Entry{r, now, expires});
  ++count_;
}

std::vector<TypedEvent> ServiceBrowser::on_response(const Message& response, const Ipv4& sender,
                                                    Clock::time_point now) {
  if (types_.empty()) return {};
  const std::uint32_t from = ipv4_number(sender);
  // Services first, so that the addresses of their targets are wanted in the same packet.
  for (bool addresses : {false, true}) {
    for (const auto* section : {&response.answers, &response.additionals}) {
      for (const auto& r : *section) {
        if ((r.type() == kTypeA) != addresses) continue;
        if (wanted(r, from)) insert(r, from, now);
      }
    }
  }
  // Only this sender's records can have changed, so the other senders are left out of the
  // comparison.
  return settle(from);
}

std::vector<TypedEvent> ServiceBrowser::expire(Clock::time_point now) {
  for (auto it = cache_.begin(); it != cache_.end();) {
    const auto before = it->second.size();
    std::erase_if(it->second, [&](const Entry& e) { return e.expires <= now; });
    // `count_` must follow every removal, or the limit in `insert` would be reached with room
    // left.
    count_ -= before - it->second.size();
    it = it->second.empty() ? cache_.erase(it) : std::next(it);
  }
  return settle(std::nullopt);
}

std::optional<ServiceResolved> ServiceBrowser::resolve(std::uint32_t sender,
                                                       const Name& instance) const {
  const auto* srvs = entries(sender, instance, kTypeSrv);
  const auto* txts = entries(sender, instance, kTypeTxt);
  if (srvs == nullptr || txts == nullptr) return std::nullopt;
  // A changed SRV or TXT can sit beside the old one during the grace second; the one received last
  // decides.
  auto latest = [](const std::vector<Entry>& list) -> const Record& {
    return std::max_element(list.begin(), list.end(),
                            [](const Entry& a, const Entry& b) { return a.received < b.received; })
        ->record;
  };
  const auto& srv = std::get<SrvData>(latest(*srvs).data);
  ServiceResolved out;
  out.full_name = instance.text();
  out.host_name = srv.target.text();
  out.port = srv.port;
  out.txt = std::get<TxtData>(latest(*txts).data).strings;
  out.sender = ipv4_of_number(sender);
  // Addresses are optional here. A service that resolves without them is told again once its A
  // record arrives, because the new state differs from the stored one.
  if (const auto* as = entries(sender, srv.target, kTypeA)) {
    for (const auto& e : *as) {
      const auto& address = std::get<AData>(e.record.data).address;
      if (std::find(out.addresses.begin(), out.addresses.end(), address) == out.addresses.end())
        out.addresses.push_back(address);
    }
  }
  return out;
}

std::vector<TypedEvent> ServiceBrowser::settle(std::optional<std::uint32_t> sender) {
  std::vector<TypedEvent> events;
  std::set<Instance> present;
  for (const auto& [key, list] : cache_) {
    const auto& [from, name_key, type] = key;
    if (type != kTypePtr || (sender && from != *sender)) continue;
    for (const auto& e : list) {
      const Name& instance = std::get<PtrData>(e.record.data).target;
      const Instance id{from, instance.key()};
      // An instance is handled once per sender, even when several PTR records name it; the first
      // in cache order counts.
      if (!present.insert(id).second) continue;
      auto state = resolve(from, instance);
      auto [it, fresh] = last_.try_emplace(id);
      // PTR alone gives ServiceFound, and SRV and TXT arriving later give ServiceResolved. When
      // all three are there at the first look, ServiceFound is left out.
      if (fresh) {
        it->second.type_key = name_key;
        if (!state)
          events.push_back({name_key, ServiceFound{instance.text(), ipv4_of_number(from)}});
      }
      if (state == it->second.resolved) continue;
      if (state) {
        events.push_back({name_key, *state});
      } else {
        // The states differ and the new one is empty, so the old one must hold a value and can be
        // read. The instance stays in `last_` while its PTR lives, so resolving again gives
        // ServiceResolved without another ServiceFound.
        events.push_back(
            {name_key, ServiceRemoved{it->second.resolved->full_name, ipv4_of_number(from)}});
      }
      it->second.resolved = std::move(state);
    }
  }
  for (auto it = last_.begin(); it != last_.end();) {
    if ((sender && it->first.first != *sender) || present.count(it->first)) {
      ++it;
      continue;
    }
    // What is left here has lost its PTR. An instance that was only found goes silently, as no
    // resolved service was told.
    if (it->second.resolved) {
      events.push_back({it->second.type_key, ServiceRemoved{it->second.resolved->full_name,
                                                            ipv4_of_number(it->first.first)}});
    }
    it = last_.erase(it);
  }
  return events;
}

std::vector<Question> ServiceBrowser::follow_ups(Clock::time_point now) {
  std::vector<Question> out;
  std::set<std::pair<std::string, std::uint16_t>> wanted_now;
  auto want = [&](const Name& name, std::uint16_t type) {
    auto id = std::make_pair(name.key(), type);
    // Several senders may lack records of the same name, such as a shared target; one question
    // serves them all.
    if (!wanted_now.insert(id).second) return;
    // This comes before the entry in `asked_`, so a question that finds no room does not use up
    // one of its tries.
    if (out.size() >= kMaxQuestions) return;
    auto [it, fresh] = asked_.try_emplace(id, now, 0);
    auto& [last, count] = it->second;
    // If still unanswered, a question first asked at 0 s is held back at 0.5 s, goes out again at
    // 1 s and 2 s, and then stops for as long as the name stays wanted.
    if (!fresh && (count >= kMaxFollowUps || now - last < kFollowUpSpacing)) return;
    last = now;
    ++count;
    out.push_back(Question{name, type, kClassIn, false});
  };
  for (const auto& [key, list] : cache_) {
    const auto& [from, name_key, type] = key;
    if (type != kTypePtr) continue;
    for (const auto& e : list) {
      const Name& instance = std::get<PtrData>(e.record.data).target;
      const auto* srvs = entries(from, instance, kTypeSrv);
      if (srvs == nullptr) want(instance, kTypeSrv);
      if (entries(from, instance, kTypeTxt) == nullptr) want(instance, kTypeTxt);
      if (srvs != nullptr) {
        const Name& target = std::get<SrvData>(srvs->back().record.data).target;
        if (entries(from, target, kTypeA) == nullptr) want(target, kTypeA);
      }
    }
  }
  // A name no longer wanted may be asked about afresh later.
  std::erase_if(asked_, [&](const auto& item) { return !wanted_now.count(item.first); });
  return out;
}

std::vector<ServiceResolved> ServiceBrowser::resolved(const Name& type) const {
  std::vector<ServiceResolved> out;
  const std::string key = type.key();
  for (const auto& [id, state] : last_) {
    // This is the state of the last `settle`: a record past its time still counts until `expire`
    // has run.
    if (state.type_key == key && state.resolved) out.push_back(*state.resolved);
  }
  return out;
}

}  // namespace pavlet::mdns
