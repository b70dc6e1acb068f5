// See assets.h. The table itself is made by the build (cmake/embed-files.cmake).
#include "assets.h"

#include <cstddef>

namespace tlk::serve::web {

extern const Asset kAssetTable[];
extern const size_t kAssetTableSize;

const Asset* findAsset(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (size_t i = 0; i < kAssetTableSize; ++i)
    if (kAssetTable[i].path == path) return &kAssetTable[i];
  return nullptr;
}

}  // namespace tlk::serve::web
