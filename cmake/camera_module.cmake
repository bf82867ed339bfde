# camera_module.cmake - the camera build of the module: ${MODULE_NAME}.mo,
# the module's sources compiled for ARMv5TE (ARM state, soft float, EABI
# version 5, little-endian) and combined into one ELF32 relocatable object
# that carries the host's records and a compressed copy of its source.
#
# Included by the module's CMakeLists.txt, which sets MODULE_NAME,
# DEMO_SOURCES and DEMO_FLAGS and defines the native objects demo_objects.
# Also generates the metadata texts header that both builds compile.
#
# Only the three records the host looks up by name stay global in the
# module file; every other defined symbol is made local.

find_program(KV_ARM_CLANG NAMES clang clang-14 REQUIRED)
find_program(KV_LLD NAMES ld.lld ld.lld-14 REQUIRED)
find_program(KV_OBJCOPY NAMES llvm-objcopy llvm-objcopy-14 REQUIRED)
find_program(KV_GZIP NAMES gzip REQUIRED)
find_package(Git QUIET)

set(mo_module_dir ${CMAKE_CURRENT_SOURCE_DIR})
set(mo_gen_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(mo_obj_dir ${CMAKE_CURRENT_BINARY_DIR}/camera)
set(mo_output ${OOV_OUT}/${MODULE_NAME}.mo)
file(MAKE_DIRECTORY ${mo_gen_dir} ${mo_obj_dir})

# ---- the module's files ---------------------------------------------------
# Every file of the module directory but hidden and backup files (editor
# droppings). The list is written only when it changes, so adding or
# removing a file regenerates what depends on it as editing one does.
file(GLOB_RECURSE mo_source_files LIST_DIRECTORIES false CONFIGURE_DEPENDS
     RELATIVE ${PROJECT_SOURCE_DIR} ${mo_module_dir}/*)
list(FILTER mo_source_files EXCLUDE REGEX "(^|/)\\.|~$")
list(SORT mo_source_files)
list(JOIN mo_source_files "\n" mo_list_text)
set(mo_list ${mo_gen_dir}/source_files.txt)
file(CONFIGURE OUTPUT ${mo_list} CONTENT "${mo_list_text}\n" @ONLY)
list(TRANSFORM mo_source_files PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE mo_source_paths)

# ---- metadata texts, shared with the native build ----------------------
# Regenerated with the README and with every change to the module, so the
# build date is that of the last build that changed the module.
set(mo_texts ${mo_gen_dir}/module_texts.h)
add_custom_command(
  OUTPUT ${mo_texts}
  COMMAND ${CMAKE_COMMAND} -DREADME=${mo_module_dir}/README.md -DOUT=${mo_texts}
          -P ${PROJECT_SOURCE_DIR}/cmake/module_texts.cmake
  DEPENDS ${mo_module_dir}/README.md ${PROJECT_SOURCE_DIR}/cmake/module_texts.cmake
          ${mo_list} ${mo_source_paths}
  COMMENT "Metadata texts from ${MODULE_NAME}'s README.md")
target_sources(demo_objects PRIVATE ${mo_texts})
target_include_directories(demo_objects PRIVATE ${mo_gen_dir})

# ---- the source diff ----------------------------------------------------
# A new commit changes the revision named in the diff.
set(mo_git_deps "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse --absolute-git-dir
                  OUTPUT_VARIABLE mo_git_dir OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE mo_git_rc ERROR_QUIET)
  if(mo_git_rc EQUAL 0)
    foreach(f HEAD logs/HEAD)
      if(EXISTS ${mo_git_dir}/${f})
        list(APPEND mo_git_deps ${mo_git_dir}/${f})
      endif()
    endforeach()
  endif()
endif()

set(mo_diff ${mo_obj_dir}/module_hgdiff.gz)
add_custom_command(
  OUTPUT ${mo_diff}
  COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DLIST=${mo_list} -DOUT=${mo_diff}
          -DGZIP=${KV_GZIP} -DGIT=${GIT_EXECUTABLE}
          -P ${PROJECT_SOURCE_DIR}/cmake/module_source_diff.cmake
  DEPENDS ${mo_list} ${mo_source_paths} ${mo_git_deps}
          ${PROJECT_SOURCE_DIR}/cmake/module_source_diff.cmake
  COMMENT "Source diff of ${MODULE_NAME}")

# ---- compile ------------------------------------------------------------
# Static relocation model (never -fPIC): the records' pointers must be
# plain R_ARM_ABS32 words. No unwind tables: -fdwarf-exceptions with
# -fno-unwind-tables keeps clang from emitting .ARM.exidx. No debug info and
# mapped prefixes, so no build path reaches the module file.
set(mo_cflags
  --target=arm-none-eabi -march=armv5te -marm -mfloat-abi=soft -fno-pic
  -std=c++17 -O2 ${DEMO_FLAGS}
  -fno-unwind-tables -fdwarf-exceptions -fno-addrsig
  -ffile-prefix-map=${CMAKE_BINARY_DIR}=build -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
  -I${PROJECT_SOURCE_DIR}/host -I${mo_module_dir} -I${mo_gen_dir})
if(KV_WERROR)
  list(APPEND mo_cflags -Werror)
endif()

set(mo_objects "")
foreach(src IN LISTS DEMO_SOURCES)
  get_filename_component(name ${src} NAME)
  set(obj ${mo_obj_dir}/${name}.o)
  # The depfile tracks every include once an object exists; the generated
  # header must also exist before the first compile of its one user.
  set(deps ${src})
  if(name STREQUAL "module.cpp")
    list(APPEND deps ${mo_texts})
  endif()
  add_custom_command(
    OUTPUT ${obj}
    COMMAND ${KV_ARM_CLANG} ${mo_cflags} -MD -MF ${obj}.d -c ${src} -o ${obj}
    DEPENDS ${deps}
    DEPFILE ${obj}.d
    COMMAND_EXPAND_LISTS
    COMMENT "Compiling ${name} for the camera")
  list(APPEND mo_objects ${obj})
endforeach()

# ---- combine ------------------------------------------------------------
set(mo_combined ${mo_obj_dir}/${MODULE_NAME}.combined.o)
add_custom_command(
  OUTPUT ${mo_output}
  COMMAND ${KV_LLD} -r -o ${mo_combined} ${mo_objects}
  COMMAND ${KV_OBJCOPY}
          --keep-global-symbol=__module_info_${MODULE_NAME}
          --keep-global-symbol=__module_config_${MODULE_NAME}
          --keep-global-symbol=__module_strings_${MODULE_NAME}
          --keep-global-symbol=__module_scenes_${MODULE_NAME}
          --add-section .module_hgdiff=${mo_diff}
          --set-section-flags .module_hgdiff=noload,readonly
          --set-section-alignment .module_hgdiff=1
          ${mo_combined} ${mo_output}
  DEPENDS ${mo_objects} ${mo_diff}
  COMMENT "Module file ${MODULE_NAME}.mo")
add_custom_target(${MODULE_NAME}_mo ALL DEPENDS ${mo_output})

# The end-to-end tests read the module file; they are defined later, so the
# hook runs when the top directory is done (arguments evaluated now).
function(mo_hook_tests mo_target)
  if(TARGET e2e_tests)
    add_dependencies(e2e_tests ${mo_target})
    target_compile_definitions(e2e_tests PRIVATE
      MO_CMAKE="${CMAKE_COMMAND}" MO_CMAKE_GENERATOR="${CMAKE_GENERATOR}"
      MO_HOST_CXX="${CMAKE_CXX_COMPILER}")
  endif()
endfunction()
cmake_language(EVAL CODE
  "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL mo_hook_tests [[${MODULE_NAME}_mo]])")
