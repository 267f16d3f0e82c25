# Reads the Debian changelog (packaging/linux/changelog), whose entries are the launcher's
# releases, newest first: what the package's metainfo lists, the date its manual page carries
# and the time its files get.
#
# kestrune_read_changelog(FILE) sets, in the caller's scope:
#   KESTRUNE_CHANGELOG_VERSION       the first (newest) entry's version
#   KESTRUNE_RELEASE_DATE            its date, YYYY-MM-DD, as the entry writes it
#   KESTRUNE_RELEASE_EPOCH           its time in seconds since 1970
#   KESTRUNE_METAINFO_RELEASES       one AppStream <release> line per entry, newest first
#
# The same file also runs as a script (cmake -DCHANGELOG=<file> -DOUTPUT=<file> -P), which
# writes those four values to OUTPUT, one "NAME=value" a line, so that a test can feed it any
# changelog.

function(kestrune_read_changelog file)
  file(STRINGS ${file} lines)
  set(versions)
  set(times)
  set(open "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^kestrune \\(([^)]+)\\) ")
      if(open)
        message(FATAL_ERROR "${file}: the entry for ${open} has no signature line")
      endif()
      set(open ${CMAKE_MATCH_1})
      list(APPEND versions ${open})
    elseif(line MATCHES "^ -- .*>  (.+)$")
      if(NOT open)
        message(FATAL_ERROR "${file}: a signature line outside an entry: \"${line}\"")
      endif()
      list(APPEND times "${CMAKE_MATCH_1}")
      set(open "")
    endif()
  endforeach()
  if(open OR NOT versions)
    message(FATAL_ERROR "${file}: no complete entry, or the last one has no signature line")
  endif()

  set(releases "")
  list(LENGTH versions count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    list(GET versions ${i} version)
    list(GET times ${i} time)
    # The day as the entry writes it ("Tue, 02 Mar 2027 23:30:00 -0300" is 2027-03-02), not
    # this machine's nor UTC's.
    if(NOT time MATCHES "^[A-Za-z]+, ([0-9]+ [A-Za-z]+ [0-9]+) ")
      message(FATAL_ERROR "${file}: the entry for ${version} has no date: \"${time}\"")
    endif()
    execute_process(COMMAND date -u -d "${CMAKE_MATCH_1}" +%F OUTPUT_VARIABLE date
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    string(APPEND releases "    <release version=\"${version}\" date=\"${date}\"/>\n")
    if(i EQUAL 0)
      execute_process(COMMAND date -u -d "${time}" +%s OUTPUT_VARIABLE epoch
                      OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
      set(KESTRUNE_CHANGELOG_VERSION ${version} PARENT_SCOPE)
      set(KESTRUNE_RELEASE_DATE ${date} PARENT_SCOPE)
      set(KESTRUNE_RELEASE_EPOCH ${epoch} PARENT_SCOPE)
    endif()
  endforeach()
  string(REGEX REPLACE "\n$" "" releases "${releases}")
  set(KESTRUNE_METAINFO_RELEASES "${releases}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  kestrune_read_changelog(${CHANGELOG})
  file(WRITE ${OUTPUT}
       "KESTRUNE_CHANGELOG_VERSION=${KESTRUNE_CHANGELOG_VERSION}\n"
       "KESTRUNE_RELEASE_DATE=${KESTRUNE_RELEASE_DATE}\n"
       "KESTRUNE_RELEASE_EPOCH=${KESTRUNE_RELEASE_EPOCH}\n"
       "KESTRUNE_METAINFO_RELEASES=${KESTRUNE_METAINFO_RELEASES}\n")
endif()
