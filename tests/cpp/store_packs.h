#pragma once

// Packs of made-up objects, for tests of the storage under a store.

#include <string>
#include <vector>

#include "store/object.h"

namespace vext::store::fixtures {

struct Pack {
  std::string bytes;
  std::vector<ObjectId> ids;
};

// A pack of `n` objects whose bytes start with `tag`.
inline Pack make_pack(const std::string& tag, int n) {
  std::vector<std::string> objects;
  for (int i = 0; i < n; ++i) objects.push_back(tag + std::to_string(i) + std::string(static_cast<std::size_t>(i), '\0'));
  Pack p;
  std::vector<PackEntry> entries;
  for (const std::string& o : objects) {
    p.ids.push_back(hash_bytes(o));
    entries.push_back({p.ids.back(), o});
  }
  p.bytes = encode(entries);
  return p;
}

}  // namespace vext::store::fixtures
