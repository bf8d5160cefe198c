# Writes the app's desktop entry with Exec= naming `exec`, quoted as the
# desktop entry format asks: the whole path in double quotes, "%" doubled.
# Characters that would need two levels of escaping are refused rather than
# written into a launcher that does not start.
function(corvane_write_desktop_entry template destination exec)
  if(exec MATCHES "[\"`$\\\\]")
    message(FATAL_ERROR "cannot write a desktop entry for ${exec}: the install prefix holds a quote, `, $ or \\")
  endif()
  string(REPLACE "%" "%%" quoted "${exec}")
  set(CORVANE_APP_EXEC "\"${quoted}\"")
  configure_file("${template}" "${destination}" @ONLY)
  message(STATUS "Installing: ${destination}")
endfunction()
