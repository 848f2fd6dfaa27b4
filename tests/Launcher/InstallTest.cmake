# Installs the build into a fresh prefix and starts the app from there, as a user would.
# Run as: cmake -DBUILD_DIR=<build> -DWORK_DIR=<scratch> -DAPP_DIR=<app folder under the prefix>
#                -DPROBE=<VORLIInstalledFilesProbe> -P InstallTest.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix with space")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${result}): ${errors}")
endif()

set(app "${prefix}/${APP_DIR}")
foreach(name IN ITEMS VORLIiOS VORLIiOS.debug.so VORLIiOS.webkit.so Info.json)
  if(NOT EXISTS "${app}/${name}")
    message(SEND_ERROR "not installed: ${app}/${name}")
  endif()
endforeach()
file(READ "${app}/Info.json" info)
string(JSON version ERROR_VARIABLE error GET "${info}" "CFBundleShortVersionString")
if(error)
  message(SEND_ERROR "the installed Info.json does not read: ${error}: ${info}")
endif()

# What the app loads at run time, found by the installed library's own lookups: itself beside
# the launcher, the Info dictionary beside itself (told apart from the build's by a version
# written here), the web view module beside itself, which it opens (WebKitGTK is not loaded with
# the library itself), and the web process extensions' folder with modules WebKitGTK can start.
set(marker "installed-${version}-check")
string(JSON marked SET "${info}" "CFBundleShortVersionString" "\"${marker}\"")
file(WRITE "${app}/Info.json" "${marked}\n")
execute_process(COMMAND env "LD_LIBRARY_PATH=${app}" "${PROBE}"
                TIMEOUT 60 RESULT_VARIABLE result OUTPUT_VARIABLE facts ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the probe of the installed library failed (${result}): ${errors}${facts}")
endif()
string(REPLACE "\n" ";" facts "${facts}")
set(extensions "")
set(loaded VORLIiOS VORLIiOS.debug.so Info.json)
foreach(fact IN LISTS facts)
  if(fact MATCHES "^module (.*)$")
    get_filename_component(module "${CMAKE_MATCH_1}" NAME)
    list(APPEND loaded "${module}")
  endif()
  if(fact MATCHES "^module-state (.*)$" AND NOT CMAKE_MATCH_1 STREQUAL "entry")
    message(SEND_ERROR "the installed web view module cannot be opened: ${CMAKE_MATCH_1}")
  endif()
  if(fact MATCHES "^extension ([^ ]+) (.*)$")
    list(APPEND extensions "${CMAKE_MATCH_1}")
    list(APPEND loaded "web-process-extensions/${CMAKE_MATCH_1}")
    if(NOT CMAKE_MATCH_2 STREQUAL "entry")
      message(SEND_ERROR "the installed extension ${CMAKE_MATCH_1} cannot be started: ${CMAKE_MATCH_2}")
    endif()
  endif()
endforeach()
foreach(expected IN ITEMS
    "library ${app}/VORLIiOS.debug.so"
    "webkit-with-library not loaded"
    "module ${app}/VORLIiOS.webkit.so"
    "module-state entry"
    "info-version ${marker}"
    "extensions ${app}/web-process-extensions")
  list(FIND facts "${expected}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "the installed library does not find what it loads where it was installed: "
                       "no [${expected}] in:\n${facts}")
  endif()
endforeach()
if(extensions STREQUAL "")
  message(SEND_ERROR "no web process extension installed in ${app}/web-process-extensions")
endif()
# Nothing else is installed into the app's folder.
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${app}" "${app}/*")
list(SORT installed)
list(SORT loaded)
if(NOT installed STREQUAL loaded)
  message(SEND_ERROR "the app's folder holds [${installed}], the app loads [${loaded}]")
endif()

# The desktop entry: the handler of the return URLs, starting the installed launcher with the URL.
set(desktop "${prefix}/share/applications/plenko.vorli.VORLIiOS.desktop")
if(NOT EXISTS "${desktop}")
  message(FATAL_ERROR "no desktop entry at ${desktop}")
endif()
file(STRINGS "${desktop}" lines)
foreach(expected IN ITEMS
    "# The app's texts are Chinese: it needs a CJK font (on Debian: fonts-noto-cjk)."
    "[Desktop Entry]"
    "Type=Application"
    "Exec=\"${app}/VORLIiOS\" %u"
    "MimeType=x-scheme-handler/vorlialipayauth;")
  list(FIND lines "${expected}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "the desktop entry lacks the line [${expected}]:\n${lines}")
  endif()
endforeach()

find_program(DESKTOP_FILE_VALIDATE desktop-file-validate)
if(DESKTOP_FILE_VALIDATE)
  execute_process(COMMAND "${DESKTOP_FILE_VALIDATE}" "${desktop}" RESULT_VARIABLE result OUTPUT_VARIABLE report
                  ERROR_VARIABLE report)
  if(NOT result EQUAL 0)
    message(SEND_ERROR "the desktop entry is not valid: ${report}")
  endif()
endif()

# Started from the prefix, the launcher finds the installed library beside it and the app runs
# as far as looking for a display.
execute_process(COMMAND env -u DISPLAY -u WAYLAND_DISPLAY -u LD_LIBRARY_PATH "${app}/VORLIiOS"
                TIMEOUT 60 RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 1 OR NOT errors STREQUAL "VORLIiOS: no display to open: neither DISPLAY nor WAYLAND_DISPLAY is set\n")
  message(SEND_ERROR "the installed app ended with [${result}] and said [${errors}${output}]")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
