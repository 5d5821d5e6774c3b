# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) over the staged files of every
# package: strips them as Debian's dh_strip does. Executables and shared
# objects lose their symbols and the .comment and .note sections (compiler
# versions, nothing a user needs); a static library loses its debugging
# information and those sections, and gets deterministic archive headers.
find_program(VELK_STRIP strip REQUIRED)
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file ${staged})
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 8 HEX)
  set(options "")
  if(magic MATCHES "^7f454c46")
    # An ELF file: object type 3 is a shared object, 2 an executable.
    file(READ "${file}" type OFFSET 16 LIMIT 1 HEX)
    if(type STREQUAL "03")
      set(options --strip-unneeded)
    endif()
  elseif(magic STREQUAL "213c617263683e0a")
    # "!<arch>\n": a static library.
    set(options --strip-debug --enable-deterministic-archives)
  else()
    continue()
  endif()
  execute_process(COMMAND ${VELK_STRIP} --remove-section=.comment --remove-section=.note
                          ${options} "${file}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
