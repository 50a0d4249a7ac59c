# The 7z tool placed beside an executable: Debian's 7zz and our launcher "7z".
# oi_place_7z(<target> <dir>) copies both into <dir> when <target> is built.
find_program(OI_7ZZ 7zz REQUIRED)

function(oi_place_7z target dir)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OI_7ZZ}" "${dir}/7zz"
    VERBATIM)
endfunction()
