/*
 * Turns registered services into mDNS messages. records_of builds a service's records for one
 * interface's nets, and answer, announcement and goodbye select from them. The list of services is
 * the only state; answer walks it for each question, and goodbye reads it to learn what is still
 * in use. A service therefore has to be removed before its goodbye is built.
 */
#include "src/host/mdns_responder.h"

#include <algorithm>
#include <utility>

namespace pavlet::mdns {
namespace {

constexpr std::uint16_t kResponseFlags = kFlagResponse | kFlagAuthoritative;

struct ServiceRecords {
  Record ptr;
  Record srv;
  Record txt;
  std::vector<Record> a;
};

ServiceRecords records_of(const ServiceInfo& s, std::span<const Ipv4Net> nets) {
  const Name full = s.full_name();
  // The pointer record is named after the type, which other hosts' services use too. With the
  // cache-flush bit, listeners would drop those hosts' entries, so only the SRV and TXT records
  // carry it.
  ServiceRecords r{
      Record{s.type, kClassIn, false, kPtrTtl, PtrData{full}},
      Record{full, kClassIn, true, kSrvTtl, SrvData{0, 0, s.port, s.host}},
      Record{full, kClassIn, true, kTxtTtl, TxtData{s.txt}},
      {},
  };
  for (const auto& address : addresses_for(s.addresses, nets))
    r.a.push_back(Record{s.host, kClassIn, false, kATtl, AData{address}});
  return r;
}

Record enumeration_of(const ServiceInfo& s) {
  return Record{services_enumeration_name(), kClassIn, false, kPtrTtl, PtrData{s.type}};
}

// Services of one type give the same enumeration record, and services on one host can give the
// same addresses; the first copy is kept.
void add_once(std::vector<Record>& records, const Record& r) {
  auto same = [&](const Record& other) { return other.same_data(r); };
  if (std::none_of(records.begin(), records.end(), same)) records.push_back(r);
}

// An ANY question matches for each record type, so it can take several branches in answer.
bool asks(const Question& q, std::uint16_t type) {
  return (q.qclass == kClassIn || q.qclass == kClassAny) && (q.type == type || q.type == kTypeAny);
}

}  // namespace

const Name& services_enumeration_name() {
  static const Name name = Name::from_text("_services._dns-sd._udp.local.");
  return name;
}

support::Status<std::string> ServiceResponder::add(ServiceInfo service) {
  if (has(service.full_name()))
    return support::Err{"a service named " + service.full_name().text() + " is registered already"};
  // Encoding a full announcement tests the wire limits before the service is stored. The empty
  // nets make addresses_for return every address, so all address records are tried as well.
  if (auto wire = encode_message(announcement(service, {})); !wire.ok())
    return support::Err{std::move(wire).error()};
  services_.push_back(std::move(service));
  return support::Unit{};
}

std::optional<ServiceInfo> ServiceResponder::remove(const Name& full_name) {
  auto it = std::find_if(services_.begin(), services_.end(),
                         [&](const ServiceInfo& s) { return s.full_name() == full_name; });
  if (it == services_.end()) return std::nullopt;
  // Moved out before the erase, which invalidates the iterator; the result can then go to goodbye.
  ServiceInfo out = std::move(*it);
  services_.erase(it);
  return out;
}

bool ServiceResponder::has(const Name& full_name) const {
  return std::any_of(services_.begin(), services_.end(),
                     [&](const ServiceInfo& s) { return s.full_name() == full_name; });
}

std::optional<Message> ServiceResponder::answer(const Message& query, std::span<const Ipv4Net> nets,
                                                bool legacy) const {
  std::vector<Record> answers;
  std::vector<Record> additionals;
  for (const auto& q : query.questions) {
    for (const auto& s : services_) {
      const ServiceRecords r = records_of(s, nets);
      if (asks(q, kTypePtr) && q.name == services_enumeration_name())
        add_once(answers, enumeration_of(s));
      // The SRV, TXT and address records ride along as additionals, so a browser can connect
      // without asking again.
      if (asks(q, kTypePtr) && q.name == s.type) {
        add_once(answers, r.ptr);
        add_once(additionals, r.srv);
        add_once(additionals, r.txt);
        for (const auto& a : r.a)
          add_once(additionals, a);
      }
      if (asks(q, kTypeSrv) && q.name == r.srv.name) {
        add_once(answers, r.srv);
        for (const auto& a : r.a)
          add_once(additionals, a);
      }
      if (asks(q, kTypeTxt) && q.name == r.txt.name) add_once(answers, r.txt);
      if (asks(q, kTypeA) && q.name == s.host) {
        for (const auto& a : r.a)
          add_once(answers, a);
      }
    }
  }
  if (answers.empty()) return std::nullopt;
  // A query for both the type and the instance's SRV puts the SRV record in both lists; the answer
  // stays and the additional goes. This has to run before `answers` is moved from.
  std::erase_if(additionals, [&](const Record& extra) {
    return std::any_of(answers.begin(), answers.end(),
                       [&](const Record& a) { return a.same_data(extra); });
  });
  Message reply;
  reply.flags = kResponseFlags;
  reply.answers = std::move(answers);
  reply.additionals = std::move(additionals);
  if (legacy) {
    reply.id = query.id;
    reply.questions = query.questions;
    // A pointer record's 4500 and an SRV record's 120 both become 10 here. The records are copies
    // built for this reply, so later replies keep the full values.
    for (auto* section : {&reply.answers, &reply.additionals}) {
      for (auto& r : *section) {
        r.ttl = std::min(r.ttl, kLegacyTtl);
        r.cache_flush = false;
      }
    }
  }
  return reply;
}

Message ServiceResponder::announcement(const ServiceInfo& service, std::span<const Ipv4Net> nets) {
  ServiceRecords r = records_of(service, nets);
  Message m;
  m.flags = kResponseFlags;
  m.answers = {r.ptr, r.srv, r.txt};
  m.answers.insert(m.answers.end(), r.a.begin(), r.a.end());
  m.answers.push_back(enumeration_of(service));
  return m;
}

// While `removed` is still registered it would match its own host and type, and its address and
// enumeration records would not be withdrawn. With another service on the same host and of the
// same type, only the PTR, SRV and TXT records go out.
Message ServiceResponder::goodbye(const ServiceInfo& removed, std::span<const Ipv4Net> nets) const {
  ServiceRecords r = records_of(removed, nets);
  Message m;
  m.flags = kResponseFlags;
  m.answers = {r.ptr, r.srv, r.txt};
  auto shares = [&](auto member) {
    return std::any_of(services_.begin(), services_.end(),
                       [&](const ServiceInfo& s) { return s.*member == removed.*member; });
  };
  if (!shares(&ServiceInfo::host)) m.answers.insert(m.answers.end(), r.a.begin(), r.a.end());
  if (!shares(&ServiceInfo::type)) m.answers.push_back(enumeration_of(removed));
  for (auto& rec : m.answers)
    rec.ttl = 0;
  return m;
}

}  // namespace pavlet::mdns
