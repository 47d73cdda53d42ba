# Draws the encoding diagrams afresh into WORK_DIR and fails if any differs from the copy in
# DOCS_DIR, so that the pictures never drift from their script and its test cases.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${PYTHON} ${DOCS_DIR}/make_diagrams.py ${WORK_DIR} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "make_diagrams.py failed")
endif()
file(GLOB drawn RELATIVE ${WORK_DIR} ${WORK_DIR}/*.svg)
file(GLOB checked_in RELATIVE ${DOCS_DIR} ${DOCS_DIR}/*.svg)
if(NOT drawn STREQUAL checked_in)
  message(FATAL_ERROR "drawn ${drawn}, checked in ${checked_in}")
endif()
foreach(name IN LISTS drawn)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK_DIR}/${name} ${DOCS_DIR}/${name}
                  RESULT_VARIABLE differs)
  if(differs)
    message(FATAL_ERROR "${name} is out of date: run docs/encodings/make_diagrams.py docs/encodings")
  endif()
endforeach()
