// Byte-order converters; see byte_order.h. Stateless and thread-safe.
#include "session/byte_order.h"

#include <algorithm>

void TlkKeepBytes(void* /*data*/, uint16_t /*size*/) {}

void TlkSwapBytes(void* data, uint16_t size) {
  if (data == nullptr || size < 2) return;
  auto* bytes = static_cast<uint8_t*>(data);
  std::reverse(bytes, bytes + size);
}
