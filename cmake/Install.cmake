# Installing: cmake --install <build> [--prefix <P>], /opt/velmorin unless another prefix is given.
#   <P>/bin                  the programs and modules, side by side: a program finds its modules and its
#                            settings beside itself (kmtvxe.so beside the web API programs, tovelin11.so
#                            beside the token manager and the reader service), and the watchdog starts
#                            its programs from its own folder.
#   <P>/lib/systemd/system   the units of the watchdog, the reader service and the HID proxy service, each
#                            running its program from <P>/bin with --foreground.
# Only what this configuration builds is installed. Included once every folder is in, as it names their
# targets.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/velmorin CACHE PATH "Where cmake --install puts the suite" FORCE)
endif()

set(_velmorin_installed_programs
  mirabexwebapi_gui mirabexwebapi_srv mirabexwebapi_sw Tovelin_VCR_Service Tovelin_Token_Manager
  Seedwarden binmover64 Tovelin_Installer Tovelin_Unistaller signsetpick hid-proxy-service
  tovelin-sim hid-token-sim kmtvxe_demo)
set(_velmorin_installed_modules
  kmtvxe kmtvxe_p11engine tovelin11 TovelinHID_Pkcs11 Pkcs11-Junction Quillcard)
foreach(target IN LISTS _velmorin_installed_programs)
  if(TARGET ${target})
    install(TARGETS ${target} RUNTIME DESTINATION bin)
  endif()
endforeach()
foreach(target IN LISTS _velmorin_installed_modules)
  if(TARGET ${target})
    install(TARGETS ${target} LIBRARY DESTINATION bin)
  endif()
endforeach()

# Pages bind the junction by its installed name.
if(TARGET Pkcs11-Junction AND TARGET mirabexwebapi_gui)
  install(CODE [[
    message(STATUS "Installing: $ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/kmtvxe_p11junction.so")
    file(CREATE_LINK Pkcs11-Junction.so "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/kmtvxe_p11junction.so" SYMBOLIC)
  ]])
endif()

# A unit file names its program under /opt/velmorin/bin; the installed copy names the prefix's.
function(_velmorin_install_unit target unit)
  if(NOT TARGET ${target})
    return()
  endif()
  install(CODE "set(_unit_source \"${unit}\")")
  install(CODE [[
    get_filename_component(_unit_name "${_unit_source}" NAME)
    set(_unit_target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system/${_unit_name}")
    message(STATUS "Installing: ${_unit_target}")
    file(READ "${_unit_source}" _unit_text)
    string(REPLACE "=/opt/velmorin/bin/" "=${CMAKE_INSTALL_PREFIX}/bin/" _unit_text "${_unit_text}")
    file(WRITE "${_unit_target}" "${_unit_text}")
  ]])
endfunction()
_velmorin_install_unit(mirabexwebapi_srv ${CMAKE_SOURCE_DIR}/webapi_services/srv/mirabexwebapi_srv.service)
_velmorin_install_unit(Tovelin_VCR_Service ${CMAKE_SOURCE_DIR}/reader_service/src/Tovelin_VCR_Service.service)
_velmorin_install_unit(hid-proxy-service ${CMAKE_SOURCE_DIR}/hid_token_module/fake_proxy/hid-proxy-service.service)
