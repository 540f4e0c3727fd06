// What a map keeps of a key whose chain of values grew long: only a hostile peer makes one (a
// key written many times with nothing to place the values after, or by many writers at once),
// and without it each new value would walk the chain from its end to its start and then scan it.
//
// The chain's leftmost item is kept, so that the walk is not needed. While no item of the chain
// names an origin or a right origin (it is "plain"), the conflict scan orders its items by writer
// alone: a new plain item goes right before the first item of a writer not below its own. The
// chain is then in ascending order of writers, and the first item of each writer is kept too, so
// that a new plain item finds its place without a scan. An item that names an origin or a right
// origin, or a cut of an item, ends that: the chain is scanned as any other from then on.
#pragma once

#include <map>
#include <unordered_map>

#include "crdt/ids.h"
#include "crdt/shared_type.h"

namespace crdt {

struct ItemBlock;

struct KeyChain {
  ItemBlock* start = nullptr;
  bool plain = false;
  std::map<ClientID, ItemBlock*> first_of;  // plain chains only
};

class KeyChains {
 public:
  explicit KeyChains(SeededTextHash hash) : chains_(0, hash, SharedTextEqual{}) {}
  KeyChain* find(std::string_view key) {
    auto it = chains_.find(key);
    return it == chains_.end() ? nullptr : &it->second;
  }
  KeyChain& operator[](const SharedText& key) { return chains_[key]; }

 private:
  std::unordered_map<SharedText, KeyChain, SeededTextHash, SharedTextEqual> chains_;
};

// The kept chain of `key` in `parent`, or null.
KeyChain* kept_key_chain(SharedType& parent, std::string_view key);

// An item of a kept chain was cut: the chain is no longer plain.
void key_chain_cut(const ItemBlock& item);

}  // namespace crdt
