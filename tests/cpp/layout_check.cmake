# The layering the engine's interface promises, checked over the sources:
#  - the services, the database and the binding include no log or
#    table-file header and no engine header but engine/engine.h;
#  - the engine includes no header of a service, the database or the binding.
# Run as: cmake -DSRC=<source>/src -P layout_check.cmake
file(GLOB_RECURSE files ${SRC}/*.h ${SRC}/*.cc)
set(internal "#include \"(engine|wal|sstable)/")
set(above_dirs "skills|retention|intentions|hypotheses|working_context|metamemory|reports|typed_records|context|database|python")
set(above "#include \"(${above_dirs})/")
set(bad "")
foreach(f ${files})
  file(RELATIVE_PATH rel ${SRC} ${f})
  if(rel MATCHES "^engine/")
    file(STRINGS ${f} hits REGEX "${above}")
  elseif(rel MATCHES "^(${above_dirs})/")
    file(STRINGS ${f} hits REGEX "${internal}")
    list(FILTER hits EXCLUDE REGEX "#include \"engine/engine\\.h\"")
  else()
    continue()
  endif()
  foreach(h ${hits})
    list(APPEND bad "${rel}: ${h}")
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "includes across the engine's boundary:\n  ${text}")
endif()
