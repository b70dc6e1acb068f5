// InstanceList: the per-instance lists of variable sizes that a session keeps
// for its oscilloscope and recorder instances (one entry per instance ever
// set up since the last detection). An entry holds only the sizes, in setup
// order; the addresses stay with the target.
//
// Threads: a plain value; its owning service uses it under the session lock.
#ifndef TLKCOM_SAMPLING_INSTANCE_LIST_H
#define TLKCOM_SAMPLING_INSTANCE_LIST_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tlk::sampling {

// Allocates `n` bytes for a size list; NULL when memory is short. The
// default uses the nothrow operator new[].
using SizeAllocator = uint8_t* (*)(size_t n);

struct InstanceEntry {
  uint16_t instance = 0;
  int32_t count = 0;     // sizes in the list
  int32_t capacity = 0;  // bytes allocated for the list
  std::unique_ptr<uint8_t[]> sizes;
  // True once a list was made (a list of 0 sizes included).
  bool hasList = false;

  // Makes room for `n` sizes, all 0, and returns them. When `n` exceeds the
  // capacity the old list is released first; if the new one cannot be
  // allocated the entry is left empty (count and capacity 0, no list) and
  // NULL is returned.
  uint8_t* ResetSizes(int32_t n, SizeAllocator allocate);
  // The bytes of one sample of the instance: the sum of the sizes.
  uint32_t PointSize() const;
};

class InstanceList {
 public:
  explicit InstanceList(SizeAllocator allocate = nullptr);

  // The entry of `instance`; with `create`, a new empty entry when there is
  // none. NULL when there is none and `create` is false, or when memory is
  // short.
  InstanceEntry* Find(uint16_t instance, bool create);
  // Makes the entry's list `n` sizes long (see InstanceEntry::ResetSizes).
  uint8_t* ResetSizes(InstanceEntry& entry, int32_t n) { return entry.ResetSizes(n, m_allocate); }
  // Forgets every entry (a new detection).
  void Clear() { m_entries.clear(); }
  size_t Size() const { return m_entries.size(); }

 private:
  SizeAllocator m_allocate;
  std::vector<std::unique_ptr<InstanceEntry>> m_entries;
};

}  // namespace tlk::sampling

#endif  // TLKCOM_SAMPLING_INSTANCE_LIST_H
