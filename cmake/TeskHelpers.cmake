# tesk_room_sources(dir out)
# Every .cpp/.h of a source room: what its library is built from, and what
# the fuzz targets build the engine from.
function(tesk_room_sources dir out)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h)
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# tesk_add_library(name [LIBS ...])
# A static library of every .cpp/.h in the current directory, except those
# listed in EXCLUDE.
function(tesk_add_library name)
  cmake_parse_arguments(ARG "" "" "LIBS;EXCLUDE;EXTRA" ${ARGN})
  tesk_room_sources(${CMAKE_CURRENT_SOURCE_DIR} sources)
  foreach(ex ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(NOT sources)
    # A room whose classes have not arrived yet still offers its include path.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    return()
  endif()
  add_library(${name} STATIC ${sources} ${ARG_EXTRA})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# tesk_add_test(name SOURCES ... [LIBS ...] [ENV ...] [TIMEOUT s])
# A QtTest executable run by CTest on the offscreen platform.
function(tesk_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE Qt6::Test ${ARG_LIBS})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${ARG_ENV}")
endfunction()

# tesk_qt_includes(target)
# The include folders of the Qt modules that the shared precompiled header
# reads, without the modules' libraries and macros.
function(tesk_qt_includes target)
  foreach(module Core Gui Widgets Network Xml)
    target_include_directories(${target} SYSTEM PRIVATE
      $<TARGET_PROPERTY:Qt6::${module},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
endfunction()

# tesk_share_pch(dir)
# Every library and program made in dir and below it uses the precompiled Qt
# headers of the target tesk_pch: reading the same Qt headers again for
# each file is much of a build's time. The header is compiled once; should
# the compiler refuse it for a target, that target reads the headers as text,
# so each gets their include folders. A target without Qt sets its property
# DISABLE_PRECOMPILE_HEADERS.
function(tesk_share_pch dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(disabled ${target} DISABLE_PRECOMPILE_HEADERS)
    if(NOT target STREQUAL tesk_pch AND NOT disabled
       AND type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_precompile_headers(${target} REUSE_FROM tesk_pch)
      tesk_qt_includes(${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    tesk_share_pch(${subdir})
  endforeach()
endfunction()
