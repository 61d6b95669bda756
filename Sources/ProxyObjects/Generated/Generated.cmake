# The generated command stubs: stubgen.py turns every command table tables/*.stub into one
# stub class (<table>.h and <table>.cpp) and writes the code lists of all tables
# (LSRV_StubCodeLists.h/.cpp) into the build folder; they are compiled into lsrv_proxyobjects
# and included as "ProxyObjects/Generated/<name>.h", like the hand-written sources.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(STUBS_DIR ${CMAKE_CURRENT_SOURCE_DIR}/ProxyObjects/Generated)
set(STUBS_OUT ${CMAKE_CURRENT_BINARY_DIR}/generated/ProxyObjects/Generated)
file(GLOB STUB_TABLES CONFIGURE_DEPENDS ${STUBS_DIR}/tables/*.stub)

set(STUB_OUTPUTS ${STUBS_OUT}/LSRV_StubCodeLists.h ${STUBS_OUT}/LSRV_StubCodeLists.cpp)
foreach(table ${STUB_TABLES})
  get_filename_component(base ${table} NAME_WE)
  list(APPEND STUB_OUTPUTS ${STUBS_OUT}/${base}.h ${STUBS_OUT}/${base}.cpp)
endforeach()

add_custom_command(
  OUTPUT ${STUB_OUTPUTS}
  COMMAND Python3::Interpreter ${STUBS_DIR}/stubgen.py ${STUBS_OUT} ${STUB_TABLES}
  DEPENDS ${STUBS_DIR}/stubgen.py ${STUB_TABLES}
  COMMENT "Generating the command stubs from their tables"
  VERBATIM)

target_sources(lsrv_proxyobjects PRIVATE ${STUB_OUTPUTS})
target_include_directories(lsrv_proxyobjects PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/generated)
