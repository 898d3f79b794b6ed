# The front end embedded in the program (see WebBuild.cmake for the build).
#
# hv_web_sources(<out var>): the generated C++ source holding the dist tree,
# and the target that keeps it current. With HV_WEB OFF the source holds a
# one-page placeholder instead, and no Node tooling is needed.
set(HV_WEB_CACHE_DIR "${PROJECT_SOURCE_DIR}/web/.build-cache" CACHE PATH
    "where front-end builds are kept, shared by every build directory of the checkout")

function(hv_web_sources out)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/dist_files.cc)
  set(script ${PROJECT_SOURCE_DIR}/cmake/WebBuild.cmake)
  if(HV_WEB)
    find_program(HV_NPM npm REQUIRED)
    # Runs on every build: the script itself decides, by content hashes,
    # whether npm ci or the Vite build has anything to do.
    add_custom_target(hv_web_dist
      COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${PROJECT_SOURCE_DIR}/web -DCACHE_DIR=${HV_WEB_CACHE_DIR}
              -DNPM=${HV_NPM} -DOUT_CC=${generated} -P ${script}
      BYPRODUCTS ${generated}
      COMMENT "Building the front end"
      VERBATIM)
  else()
    message(STATUS "HV_WEB is OFF: the program embeds a placeholder page instead of the front end")
    set(placeholder ${CMAKE_CURRENT_SOURCE_DIR}/placeholder)
    add_custom_command(OUTPUT ${generated}
      COMMAND ${CMAKE_COMMAND} -DPLACEHOLDER_DIR=${placeholder} -DOUT_CC=${generated} -P ${script}
      DEPENDS ${script} ${placeholder}/index.html
      COMMENT "Embedding the placeholder page"
      VERBATIM)
    add_custom_target(hv_web_dist DEPENDS ${generated})
  endif()
  set(${out} ${generated} PARENT_SCOPE)
endfunction()
