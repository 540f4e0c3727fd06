// Replaying a recorded editing trace (bench/editing_trace.h) the way its writers' peers would:
// one document per writer. Before a writer types a transaction, its document receives every
// earlier transaction the new one builds on (its parents, and theirs) that it has not seen yet,
// in trace order, each as the update its writer's commit gave and in a transaction of its own;
// then the transaction's patches are typed as local edits in one write transaction. A linear
// trace counts as one writer whose every transaction builds on the one before.
//
// A trace may be repeated: repetition r types after the whole text of repetition r - 1 (its first
// transactions build on every transaction of the repetition before), so K repetitions end with
// the final text K times over. Used by the concurrent text benchmark and the engine's replay
// tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/editing_trace.h"
#include "crdt/apply_update.h"
#include "crdt/read_view.h"
#include "crdt/text_edit.h"
#include "crdt/transaction.h"
#include "crdt/update.h"
#include "crdt/utf8.h"

namespace concurrent_replay {

inline uint32_t units_of(std::string_view text, crdt::OffsetKind unit) {
  return static_cast<uint32_t>(unit == crdt::OffsetKind::Bytes ? text.size()
                                                               : crdt::utf16_length(text));
}

inline std::string text_of(const crdt::Doc& doc) {
  crdt::ReadTransaction read = crdt::begin_read(doc);
  const crdt::SharedType* text = crdt::get_root(read.store(), "text");
  return text == nullptr ? std::string() : crdt::text_to_string(read, *text);
}

inline std::string repeated(const std::string& text, uint32_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (uint32_t r = 0; r < times; ++r)
    out += text;
  return out;
}

// The updates of a replay, applied in `order` to a fresh document, each in a transaction of its
// own; the first failure goes to `error`.
inline crdt::Doc apply_in_order(const std::vector<crdt::Bytes>& updates,
                                const std::vector<size_t>& order, crdt::OffsetKind unit,
                                std::string* error) {
  crdt::DocOptions options = crdt::default_doc_options();
  options.offset_kind = unit;
  crdt::Doc doc = crdt::doc_with_options(options);
  for (size_t index : order) {
    if (updates[index].empty()) continue;
    auto update = crdt::decode_update_v1(updates[index]);
    if (!update.ok()) {
      if (error->empty()) *error = "update " + std::to_string(index) + " does not decode";
      continue;
    }
    crdt::Transaction txn = crdt::begin_transaction(doc);
    auto applied = crdt::apply_update(txn, std::move(update).value());
    if (!applied.ok() && error->empty()) {
      *error =
          "update " + std::to_string(index) + ": " + crdt::update_error_message(applied.error());
    }
  }
  return doc;
}

struct Options {
  crdt::OffsetKind unit = crdt::OffsetKind::Bytes;
  uint32_t repeat = 1;
};

struct Replay {
  // Per transaction of every repetition, in trace order: the update its commit gave (empty when it
  // changed nothing).
  std::vector<crdt::Bytes> updates;
  // Per writer, its document once every transaction has reached it.
  std::vector<crdt::Doc> writers;
  // The first edit refused or update not applied; empty when all went through.
  std::string error;
};

class Replayer {
 public:
  // The trace's positions must count `options.unit` already (see to_units), unless
  // `convert_into` is given: then they count code points, and each patch is typed at the
  // position its writer's text gives for it, converted patches going to `convert_into` (which
  // holds the trace's patches). Converting takes one repetition.
  Replayer(const editing_trace::Trace& trace, const Options& options,
           std::vector<editing_trace::Patch>* convert_into = nullptr)
      : trace_(trace),
        options_(options),
        n_(trace.txn_ends.size()),
        total_(n_ * options.repeat),
        end_units_(units_of(trace.end_content, options.unit)),
        convert_into_(convert_into) {
    std::vector<bool> has_child(n_, false);
    for (size_t i = 0; trace_.concurrent() && i < n_; ++i) {
      for (uint32_t p : trace_.parents_of(i))
        has_child[p] = true;
    }
    for (size_t i = 0; i < n_; ++i) {
      if (!has_child[i] && (trace_.concurrent() || i + 1 == n_)) heads_.push_back(i);
    }
    const uint32_t writers = std::max<uint32_t>(1, trace_.num_agents);
    replay_.updates.resize(total_);
    seen_.assign(writers, std::vector<bool>(total_, false));
    for (uint32_t w = 0; w < writers; ++w) {
      crdt::DocOptions doc_options = crdt::default_doc_options();
      doc_options.client_id = 1 + w;
      doc_options.offset_kind = options.unit;
      crdt::Doc doc = crdt::doc_with_options(doc_options);
      subs_.push_back(std::move(
          crdt::observe_update_v1(doc, [this](const crdt::Transaction&, crdt::ByteView update) {
            if (capture_ != nullptr) capture_->assign(update.begin(), update.end());
          }).value()));
      replay_.writers.push_back(std::move(doc));
    }
  }
  Replayer(const Replayer&) = delete;
  Replayer& operator=(const Replayer&) = delete;

  // Types every transaction, then brings every writer's document up to date.
  Replay run() {
    for (size_t g = 0; g < total_ && replay_.error.empty(); ++g) {
      const uint32_t w = writer_of(g);
      deliver(w, g);
      type(w, g);
    }
    for (uint32_t w = 0; w < replay_.writers.size() && replay_.error.empty(); ++w) {
      for (size_t g = 0; g < total_; ++g) {
        if (!seen_[w][g]) receive(w, g);
      }
    }
    subs_.clear();
    return std::move(replay_);
  }

 private:
  uint32_t writer_of(size_t g) const { return trace_.concurrent() ? trace_.agents[g % n_] : 0; }

  void parents(size_t g, std::vector<size_t>& out) const {
    const size_t r = g / n_;
    const size_t i = g % n_;
    if (!trace_.concurrent()) {
      if (g > 0) out.push_back(g - 1);
      return;
    }
    const auto named = trace_.parents_of(i);
    if (named.empty() && r > 0) {
      for (size_t h : heads_)
        out.push_back((r - 1) * n_ + h);
    }
    for (uint32_t p : named)
      out.push_back(r * n_ + p);
  }

  // Every transaction `g` builds on that writer `w` has not seen, in trace order.
  void deliver(uint32_t w, size_t g) {
    // Kept across calls: the harness's own allocations are no part of what is measured.
    std::vector<size_t>& stack = stack_;
    std::vector<size_t>& missing = missing_;
    stack.clear();
    missing.clear();
    parents(g, stack);
    while (!stack.empty()) {
      const size_t p = stack.back();
      stack.pop_back();
      if (seen_[w][p]) continue;
      seen_[w][p] = true;
      missing.push_back(p);
      parents(p, stack);
    }
    std::sort(missing.begin(), missing.end());
    for (size_t p : missing)
      receive(w, p);
  }

  void receive(uint32_t w, size_t g) {
    seen_[w][g] = true;
    const crdt::Bytes& bytes = replay_.updates[g];
    if (bytes.empty()) return;
    auto update = crdt::decode_update_v1(bytes);
    if (!update.ok()) {
      fail("update " + std::to_string(g) + " does not decode");
      return;
    }
    crdt::Transaction txn = crdt::begin_transaction(replay_.writers[w]);
    auto applied = crdt::apply_update(txn, std::move(update).value());
    if (!applied.ok())
      fail("update " + std::to_string(g) + ": " + crdt::update_error_message(applied.error()));
  }

  void type(uint32_t w, size_t g) {
    seen_[w][g] = true;
    const size_t r = g / n_;
    const size_t i = g % n_;
    const uint32_t offset = static_cast<uint32_t>(r) * end_units_;
    capture_ = &replay_.updates[g];
    {
      crdt::Transaction txn = crdt::begin_transaction(replay_.writers[w]);
      crdt::SharedType& text = *crdt::root_for_name(txn.store(), "text", crdt::TypeRef::Text);
      if (i == 0 && !trace_.start_content.empty()) {
        check(crdt::text_insert(txn, text, offset, trace_.start_content), g);
      }
      for (uint32_t k = i == 0 ? 0 : trace_.txn_ends[i - 1]; k < trace_.txn_ends[i]; ++k) {
        editing_trace::Patch p = trace_.patches[k];
        if (convert_into_ != nullptr) p = (*convert_into_)[k] = converted(txn, text, p);
        if (p.del > 0) check(crdt::text_delete(txn, text, offset + p.pos, p.del), g);
        if (p.text_len > 0) {
          check(crdt::text_insert(txn, text, offset + p.pos, trace_.text_of(p)), g);
        }
      }
    }
    capture_ = nullptr;
  }

  // The patch with its position and deletion counted in the document's unit instead of code
  // points, read off the writer's text as it is.
  editing_trace::Patch converted(crdt::Transaction& txn, const crdt::SharedType& text,
                                 editing_trace::Patch p) const {
    const std::string now = crdt::text_to_string(txn, text);
    auto units_before = [&](uint32_t cps) {
      size_t at = 0;
      for (uint32_t k = 0; k < cps && at < now.size(); ++k)
        at += crdt::decode_utf8_at(now, at).length;
      return units_of(std::string_view(now).substr(0, at), options_.unit);
    };
    const uint32_t from = units_before(p.pos);
    const uint32_t to = p.del == 0 ? from : units_before(p.pos + p.del);
    p.pos = from;
    p.del = to - from;
    return p;
  }

  template <typename R>
  void check(const R& result, size_t g) {
    if (!result.ok()) fail("transaction " + std::to_string(g) + ": " + result.error().message);
  }
  void fail(std::string message) {
    if (replay_.error.empty()) replay_.error = std::move(message);
  }

  const editing_trace::Trace& trace_;
  const Options options_;
  const size_t n_;
  const size_t total_;
  const uint32_t end_units_;
  std::vector<editing_trace::Patch>* convert_into_;
  std::vector<size_t> heads_;  // the transactions of a repetition no other one builds on
  std::vector<std::vector<bool>> seen_;
  std::vector<size_t> stack_;
  std::vector<size_t> missing_;
  std::vector<crdt::Subscription> subs_;
  crdt::Bytes* capture_ = nullptr;
  Replay replay_;
};

inline Replay replay(const editing_trace::Trace& trace, const Options& options) {
  return Replayer(trace, options).run();
}

// Turns the trace's positions and deletion counts from code points into `unit`. A linear trace
// is replayed on a counter of widths (editing_trace::convert_positions); a concurrent one once
// with its writers' documents, each patch converted against its writer's text as it stands.
// Text of ASCII only needs nothing. Returns the replay's error, if any.
inline std::string to_units(editing_trace::Trace& trace, crdt::OffsetKind unit) {
  bool ascii = true;
  for (char c : trace.texts)
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  for (char c : trace.start_content)
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return {};
  if (!trace.concurrent()) {
    editing_trace::convert_positions(trace, unit);
    return {};
  }
  std::vector<editing_trace::Patch> patches = trace.patches;
  const std::string error = Replayer(trace, Options{unit, 1}, &patches).run().error;
  trace.patches = std::move(patches);
  return error;
}

}  // namespace concurrent_replay
