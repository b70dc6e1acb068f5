# The page of tlk serve: web/'s own files and the chart library from npm
# (installed by npm ci from the committed package-lock.json into the build
# folder), turned into a C++ source of their bytes for tlk
# (tools/serve/web/assets.h). Without TLK_BUILD_WEB the table is empty and
# tlk serve says so at its page's address. Included by tools/CMakeLists.txt,
# whose tlk the source belongs to.
set(web_source ${CMAKE_CURRENT_LIST_DIR})
set(web_binary ${CMAKE_BINARY_DIR}/web)
set(TLK_WEB_ASSETS ${web_binary}/assets_data.cpp)
set(entries)
set(depends ${PROJECT_SOURCE_DIR}/cmake/embed-files.cmake)
if(TLK_BUILD_WEB)
  find_program(TLK_NPM npm)
  if(NOT TLK_NPM)
    message(FATAL_ERROR "the page of tlk serve needs npm to install its chart library (scripts/deps installs "
                        "it); configure with -DTLK_BUILD_WEB=OFF to build tlk without the page")
  endif()
  set(node ${web_binary}/node)
  set(uplot ${node}/node_modules/uplot/dist)
  # npm ci without a browser download; a failure (no network, no registry)
  # ends the build with npm's message and the way around it.
  add_custom_command(OUTPUT ${node}/installed.stamp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${node}
    COMMAND ${CMAKE_COMMAND} -E copy ${web_source}/package.json
            ${web_source}/package-lock.json ${node}
    COMMAND ${CMAKE_COMMAND} -E env PUPPETEER_SKIP_DOWNLOAD=1 ${CMAKE_COMMAND}
            -DNPM=${TLK_NPM} -DDIR=${node} -P ${web_source}/npm-ci.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${node}/installed.stamp
    DEPENDS ${web_source}/package.json ${web_source}/package-lock.json
            ${web_source}/npm-ci.cmake
    COMMENT "npm ci: the page's chart library and the browser test's driver"
    VERBATIM)
  list(APPEND depends ${node}/installed.stamp)
  # The page's own files: the entry module app.js and its modules in js/.
  set(page_files index.html favicon.svg app.js style.css
      js/board.js js/connection.js js/dom.js js/download.js js/events.js js/layout.js
      js/pane.js js/recorder.js js/sampling.js js/series.js js/stats.js js/tree.js js/variables.js
      js/watch.js js/write_dialog.js)
  foreach(f ${page_files})
    list(APPEND depends ${web_source}/${f})
  endforeach()
  list(APPEND entries
    "/index.html|text/html|${web_source}/index.html"
    "/style.css|text/css|${web_source}/style.css"
    "/favicon.svg|image/svg+xml|${web_source}/favicon.svg")
  foreach(f ${page_files})
    if(f MATCHES "\\.js$")
      list(APPEND entries "/${f}|text/javascript|${web_source}/${f}")
    endif()
  endforeach()
  list(APPEND entries
    "/uPlot.iife.min.js|text/javascript|${uplot}/uPlot.iife.min.js"
    "/uPlot.min.css|text/css|${uplot}/uPlot.min.css")
  set(TLK_WEB_NODE_MODULES ${node}/node_modules)
endif()
add_custom_command(OUTPUT ${web_binary}/assets_data.cpp
  COMMAND ${CMAKE_COMMAND} -DOUT=${web_binary}/assets_data.cpp "-DENTRIES=${entries}"
          -P ${PROJECT_SOURCE_DIR}/cmake/embed-files.cmake
  DEPENDS ${depends}
  COMMENT "The page's files as a C++ source"
  VERBATIM)
