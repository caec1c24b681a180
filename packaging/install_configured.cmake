# Runs inside `cmake --install` (CMAKE_INSTALL_PREFIX is the prefix installed into): configures
# the pkg-config files and the units for that prefix, and installs the agent's configuration
# unless the host has one. The directory variables are set by packaging/CMakeLists.txt.

# A directory as GNUInstallDirs makes it absolute: /usr keeps its configuration in /etc.
function(lumo_full_dir dir out)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  elseif(dir STREQUAL "etc" AND CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$")
    set(${out} "/etc" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

set(prefix "${CMAKE_INSTALL_PREFIX}")
lumo_full_dir("${sbindir}" sbindir_full)
lumo_full_dir("${sysconfdir}" sysconfdir_full)
lumo_full_dir("${docdir}" docdir_full)
foreach(f lumo.pc lumo_bfd.pc lumod.service lumo-agent.service)
  configure_file("${lumo_templates}/${f}.in" "${lumo_configured}/${f}" @ONLY)
endforeach()

# The configuration is the operator's: an existing one is left as it is.
if(NOT EXISTS "$ENV{DESTDIR}${sysconfdir_full}/lumo/lumo-agent.conf")
  file(INSTALL DESTINATION "${sysconfdir_full}/lumo" TYPE FILE FILES "${example_conf}")
else()
  message(STATUS "Kept: $ENV{DESTDIR}${sysconfdir_full}/lumo/lumo-agent.conf")
endif()
