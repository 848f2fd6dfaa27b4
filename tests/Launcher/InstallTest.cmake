# Installs the build into a fresh prefix and starts the app from there, as a user would.
# Run as: cmake -DBUILD_DIR=<build> -DWORK_DIR=<scratch> -DAPP_DIR=<app folder under the prefix> -P InstallTest.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix with space")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${result}): ${errors}")
endif()

set(app "${prefix}/${APP_DIR}")
foreach(name IN ITEMS VORLIiOS VORLIiOS.debug.so Info.json)
  if(NOT EXISTS "${app}/${name}")
    message(SEND_ERROR "not installed: ${app}/${name}")
  endif()
endforeach()
file(READ "${app}/Info.json" info)
string(JSON version ERROR_VARIABLE error GET "${info}" "CFBundleShortVersionString")
if(error)
  message(SEND_ERROR "the installed Info.json does not read: ${error}: ${info}")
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
