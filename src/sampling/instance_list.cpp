// The instance lists of the oscilloscope and recorder services.
#include "sampling/instance_list.h"

#include <cstring>
#include <new>

namespace tlk::sampling {

namespace {

uint8_t* AllocateNothrow(size_t n) { return new (std::nothrow) uint8_t[n]; }

}  // namespace

uint8_t* InstanceEntry::ResetSizes(int32_t n, SizeAllocator allocate) {
  if (n < 0) n = 0;
  // A fitting list is reused: after 6 sizes a request for 4 keeps the 6-byte block and only count
  // drops. The hasList test makes a first request for 0 sizes allocate too.
  if (n > capacity || !hasList) {
    sizes.reset();
    count = 0;
    capacity = 0;
    hasList = false;
    // A list of 0 sizes still needs a place to point at.
    uint8_t* fresh = allocate(n > 0 ? static_cast<size_t>(n) : 1);
    if (fresh == nullptr) return nullptr;
    sizes.reset(fresh);
    capacity = n;
  }
  hasList = true;
  count = n;
  std::memset(sizes.get(), 0, static_cast<size_t>(n));
  return sizes.get();
}

uint32_t InstanceEntry::PointSize() const {
  uint32_t sum = 0;
  // Without a list count is 0, so the null sizes pointer is not touched.
  for (int32_t i = 0; i < count; ++i) sum += sizes[i];
  return sum;
}

InstanceList::InstanceList(SizeAllocator allocate) : m_allocate(allocate ? allocate : &AllocateNothrow) {}

InstanceEntry* InstanceList::Find(uint16_t instance, bool create) {
  // The vector holds pointers to entries, so an entry returned here stays at its address when
  // later ones are added; Clear ends its life.
  for (const std::unique_ptr<InstanceEntry>& e : m_entries)
    if (e->instance == instance) return e.get();
  if (!create) return nullptr;
  std::unique_ptr<InstanceEntry> entry(new (std::nothrow) InstanceEntry);
  if (!entry) return nullptr;
  entry->instance = instance;
  try {
    // If the vector cannot grow, the list stays unchanged and the new entry is freed by its owner.
    m_entries.push_back(std::move(entry));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return m_entries.back().get();
}

}  // namespace tlk::sampling
