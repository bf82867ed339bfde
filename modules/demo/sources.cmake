# sources.cmake - the module's sources and the flags every build of it
# compiles them with: the native shared object, the camera's demo.mo and
# the web build (kvhost/frontends/web) all include this one list.
set(DEMO_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/module.cpp
  ${CMAKE_CURRENT_LIST_DIR}/demo_task.cpp
  ${CMAKE_CURRENT_LIST_DIR}/music.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pixels.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stars.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fire.cpp
  ${CMAKE_CURRENT_LIST_DIR}/palette.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rawimage.cpp
)

# Every build of the module computes the same bits: single precision, each
# operation rounded on its own, no library calls behind the compiler's back.
set(DEMO_FLAGS
  -ffp-contract=off -fno-fast-math -ffreestanding -fno-builtin
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables
  -Wall -Wextra)
