# One library target per source folder. A folder whose sources are not written yet
# is an INTERFACE target, so that everything can already link against it.
function(quillfen_library name)
  cmake_parse_arguments(Q "" "DIR" "DEPS" ${ARGN})
  if(NOT Q_DIR)
    set(Q_DIR ${name})
  endif()
  file(GLOB _sources CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/${Q_DIR}/*.cpp ${PROJECT_SOURCE_DIR}/${Q_DIR}/*.c
       ${PROJECT_SOURCE_DIR}/${Q_DIR}/*.ui ${PROJECT_SOURCE_DIR}/${Q_DIR}/*.qrc)
  file(GLOB _headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${Q_DIR}/*.h)
  if(_sources)
    add_library(${name} STATIC ${_sources} ${_headers})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${Q_DEPS})
    set_target_properties(${name} PROPERTIES AUTOUIC_SEARCH_PATHS ${PROJECT_SOURCE_DIR}/forms)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${Q_DEPS})
  endif()
endfunction()

# The widget half of an engine folder: <folder>/gui, linked with QtWidgets.
function(quillfen_gui_library folder)
  quillfen_library(${folder}_gui DIR ${folder}/gui DEPS ${folder} forms Qt6::Widgets)
endfunction()

# Every tests/<folder>/tst_*.cpp is one QtTest executable linked with the folder's
# library and the shared test support; tests/<folder>/gui/tst_*.cpp also link the
# folder's widget target.
function(quillfen_test_folder folder)
  cmake_parse_arguments(Q "" "" "DEPS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/tst_*.cpp)
  file(GLOB _guitests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/gui/tst_*.cpp)
  foreach(_t IN LISTS _tests _guitests)
    get_filename_component(_n ${_t} NAME_WE)
    set(_target ${folder}_${_n})
    add_executable(${_target} ${_t})
    target_link_libraries(${_target} PRIVATE ${folder} ${Q_DEPS} test_support Qt6::Test)
    if(_t IN_LIST _guitests)
      target_link_libraries(${_target} PRIVATE ${folder}_gui Qt6::Widgets)
    endif()
    add_test(NAME ${_target} COMMAND ${_target})
    set_tests_properties(${_target} PROPERTIES TIMEOUT 300
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QUILLFEN_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endforeach()
endfunction()
