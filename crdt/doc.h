// The document handle and its options. A Doc is shared: copies refer to one document, which lives
// until the last handle goes, and may be handed between threads. Its options can be read without
// the document lock; its store is reached through a Transaction or a ReadTransaction
// (crdt/transaction.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "crdt/clock.h"
#include "crdt/doc_options.h"
#include "crdt/ids.h"

namespace crdt {

struct ItemBlock;
class DocLock;
class DocStore;
namespace detail {
struct DocShared;
}

// default_doc_options: a random 53-bit client id and a random version 4 UUID as guid; everything
// else at its default.
DocOptions default_doc_options();

class Doc {
 public:
  // No document; only assignment and comparison are meaningful.
  Doc() = default;
  explicit operator bool() const { return shared_ != nullptr; }

  // A snapshot of the options; a later set_options does not change it.
  std::shared_ptr<const DocOptions> options() const;
  // Replaces the options as a whole (the store keeps the copies it took when created).
  void set_options(DocOptions options);
  ClientID client_id() const { return options()->client_id; }
  std::string guid() const { return options()->guid; }

  // The document's identity: equal handles refer to the same document.
  const void* identity() const { return shared_.get(); }
  friend bool operator==(const Doc& a, const Doc& b) { return a.shared_ == b.shared_; }

  // The engine's own access; everything else goes through transactions.
  DocLock& lock() const;
  DocStore& store_unlocked() const;

 private:
  friend Doc doc_with_options(DocOptions options, ItemBlock* holder);
  explicit Doc(std::shared_ptr<detail::DocShared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<detail::DocShared> shared_;
};

// A new, empty document; `holder` is the item whose Doc content it is (none for a top-level one).
Doc doc_with_options(DocOptions options, ItemBlock* holder = nullptr);
// doc_with_options(default_doc_options()): how the host makes every room's document.
Doc new_doc();

}  // namespace crdt
