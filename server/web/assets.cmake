# The page's own files (server/web/assets/), compiled into vestrel-server as
# byte arrays, so the installed program needs nothing beside Leaflet.
file(GLOB vestrel_web_assets CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/assets/*)
set(vestrel_web_assets_cpp ${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp)
add_custom_command(OUTPUT ${vestrel_web_assets_cpp}
  COMMAND ${CMAKE_COMMAND} -DASSET_DIR=${CMAKE_CURRENT_LIST_DIR}/assets -DOUTPUT=${vestrel_web_assets_cpp}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cmake
  DEPENDS ${vestrel_web_assets} ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cmake
  COMMENT "Embedding the web page's files"
  VERBATIM)
target_sources(vestrel_server_web PRIVATE ${vestrel_web_assets_cpp})
