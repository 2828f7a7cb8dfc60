# Adds the members of other static archives to ARCHIVE, in place, with ar's
# MRI script (GNU ar and llvm-ar both read it).
#   cmake -DAR=<ar> -DARCHIVE=<libx.a> -DMEMBERS=<liba.a;libb.a> -P merge_archives.cmake
set(script "create ${ARCHIVE}.merged\naddlib ${ARCHIVE}\n")
foreach(member ${MEMBERS})
  string(APPEND script "addlib ${member}\n")
endforeach()
string(APPEND script "save\nend\n")
file(WRITE ${ARCHIVE}.mri "${script}")
execute_process(COMMAND ${AR} -M INPUT_FILE ${ARCHIVE}.mri RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "merging the archives into ${ARCHIVE} failed")
endif()
file(RENAME ${ARCHIVE}.merged ${ARCHIVE})
file(REMOVE ${ARCHIVE}.mri)
