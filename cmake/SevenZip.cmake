# The 7z tool placed beside an executable: Debian's 7-Zip console program
# "7zz" and our launcher "7z" in front of it (resource/mac/7z), which keeps the
# links of application bundles while refusing links that leave the output
# folder. oi_place_7z(<target> <dir>) copies both into <dir> when <target> is
# built.
find_program(OI_7ZZ 7zz REQUIRED)

add_executable(oi_7z_launcher "${CMAKE_SOURCE_DIR}/resource/mac/7z/launcher.cpp")
set_target_properties(oi_7z_launcher PROPERTIES
  OUTPUT_NAME 7z
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/7z-launcher")

function(oi_place_7z target dir)
  add_dependencies(${target} oi_7z_launcher)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OI_7ZZ}" "${dir}/7zz"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "$<TARGET_FILE:oi_7z_launcher>" "${dir}/7z"
    VERBATIM)
endfunction()
