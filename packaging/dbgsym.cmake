# Run by cpack after it made the packages (CPACK_POST_BUILD_SCRIPTS). CPack writes the
# md5sums of vardok-dbgsym with the absolute paths of its staging directory and gives
# the package no documentation directory. Rebuilds the .ddeb as debhelper makes one:
# md5sums relative to the root, and /usr/share/doc/vardok-dbgsym a symbolic link to
# vardok's, which holds the copyright and changelog of both.
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  if(NOT file MATCHES "/vardok-dbgsym_[^/]*\\.ddeb$")
    continue()
  endif()
  set(tree "${file}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${file}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK vardok "${tree}/usr/share/doc/vardok-dbgsym" SYMBOLIC)
  file(GLOB_RECURSE debugFiles RELATIVE "${tree}" "${tree}/usr/*")
  list(SORT debugFiles)
  set(sums "")
  foreach(rel IN LISTS debugFiles)
    if(IS_SYMLINK "${tree}/${rel}" OR IS_DIRECTORY "${tree}/${rel}")
      continue()
    endif()
    file(MD5 "${tree}/${rel}" sum)
    string(APPEND sums "${sum}  ${rel}\n")
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
  file(REMOVE "${file}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build "${tree}" "${file}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
