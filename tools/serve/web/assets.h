// The page's files, built into the tool from web/ and the chart library
// (a build step turns them into a table of bytes), so that the page needs
// no network and no files at run time.
//
// Threads: constant data.
#pragma once

#include <string_view>

namespace tlk::serve::web {

struct Asset {
  std::string_view path;  // as requested, e.g. "/app.js"
  std::string_view type;  // the Content-Type
  std::string_view body;
};

// The file served at `path` ("/" is the page itself); nullptr when there is
// none (or the tool was built without the page).
const Asset* findAsset(std::string_view path);

}  // namespace tlk::serve::web
