# velk_gzip(TARGET SOURCE OUTPUT): OUTPUT is SOURCE compressed as Debian wants
# installed documentation (gzip -9n: no name, no time stamp), built by TARGET
# as part of all.
find_program(VELK_GZIP gzip REQUIRED)
function(velk_gzip target source output)
  get_filename_component(name "${output}" NAME_WLE)
  get_filename_component(dir "${output}" DIRECTORY)
  add_custom_command(OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -E copy "${source}" "${dir}/${name}"
    COMMAND ${VELK_GZIP} -9nf "${dir}/${name}"
    DEPENDS "${source}"
    COMMENT "Compressing ${name}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${output}")
endfunction()
