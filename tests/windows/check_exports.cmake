# cmake -DOBJDUMP=... -DDLL=... -P check_exports.cmake
# The DLL is PE32 i386 and its export table lists exactly the names below.
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${DLL}")
endif()
if(NOT dump MATCHES "file format pei-i386" OR NOT dump MATCHES "Magic[ \t]+010b")
  message(FATAL_ERROR "${DLL} is not a PE32 i386 image")
endif()
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)+" table "${dump}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" rows "${table}")
set(exported "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${row}")
  list(APPEND exported "${name}")
endforeach()
# What a Windows host looks up: the functions under their plain names (C calling convention)
# and the preview functions under their stdcall names.
set(wanted
  EInitialize EUninitialize EOpen SetCallback SetIdleCallback ESelectPhone ESetPasscode
  ESetActiveIdx ESetBlank ESetVideoFormat ERefresh EFocus EFocusDistance ButtonEvent
  EConnectAddress ESetLogCallback
  _SetSize@8 _SetAlpha@4 _SetNumDesiredSamples@4 _SetAdapter@8 _GetBackBufferNoRef@4
  _Render@0 _Destroy@0)
list(SORT exported)
list(SORT wanted)
if(NOT exported STREQUAL wanted)
  message(FATAL_ERROR "exports differ\n  dll:    ${exported}\n  wanted: ${wanted}")
endif()
list(LENGTH exported n)
message(STATUS "${n} exports as named")
