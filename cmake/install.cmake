# What `cmake --install` puts under the prefix for the library: the headers under
# include/ostrel/, the static and shared libraries, a pkg-config file and a CMake package
# (find_package(OstrelNostr), targets Ostrel::nostr and Ostrel::nostr_static). Both the package
# and the pkg-config file put include/ on the consumer's path, not include/ostrel/: consumers
# write <ostrel/utils.h>, and no bare utils.h reaches their own files. Included by the top-level
# CMakeLists.txt once the library targets exist.
include(CMakePackageConfigHelpers)

set(OSTREL_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/OstrelNostr)

# The C++ runtime that the library's objects need (stdc++ and m with GCC): a program linked by
# the C compiler gets it from the static library's usage requirements and from the pkg-config
# file's Libs.private; one linked as C++ has it already.
set(OSTREL_CXX_RUNTIME "")
foreach(lib ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
    if(NOT lib IN_LIST CMAKE_C_IMPLICIT_LINK_LIBRARIES AND lib MATCHES "^[A-Za-z0-9_+.-]+$")
        list(APPEND OSTREL_CXX_RUNTIME ${lib})
    endif()
endforeach()
foreach(lib ${OSTREL_CXX_RUNTIME})
    target_link_libraries(ostrel_nostr INTERFACE $<$<NOT:$<LINK_LANGUAGE:CXX>>:${lib}>)
endforeach()

install(TARGETS ostrel_nostr ostrel_nostr_shared EXPORT OstrelNostrTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ostrel)
install(EXPORT OstrelNostrTargets NAMESPACE Ostrel:: DESTINATION ${OSTREL_CMAKE_PACKAGE_DIR})

configure_package_config_file(cmake/OstrelNostrConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/OstrelNostrConfig.cmake
    INSTALL_DESTINATION ${OSTREL_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/OstrelNostrConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/OstrelNostrConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/OstrelNostrConfigVersion.cmake
    DESTINATION ${OSTREL_CMAKE_PACKAGE_DIR})

# The pkg-config file finds the prefix from its own place, so that an install with
# `cmake --install --prefix` elsewhere than the configured prefix is still right. A static
# link needs libsecp256k1 (Requires.private) and the C++ runtime (Libs.private).
set(OSTREL_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${OSTREL_PKGCONFIG_DIR}")
    set(OSTREL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
    file(RELATIVE_PATH OSTREL_PC_UP /prefix/${OSTREL_PKGCONFIG_DIR} /prefix)
    string(REGEX REPLACE "/$" "" OSTREL_PC_UP "${OSTREL_PC_UP}")
    set(OSTREL_PC_PREFIX "\${pcfiledir}/${OSTREL_PC_UP}")
endif()
foreach(dir INCLUDEDIR LIBDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
        set(OSTREL_PC_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
        set(OSTREL_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
endforeach()
set(OSTREL_PC_LIBS_PRIVATE "")
foreach(lib ${OSTREL_CXX_RUNTIME})
    string(APPEND OSTREL_PC_LIBS_PRIVATE " -l${lib}")
endforeach()
configure_file(cmake/ostrel-nostr.pc.in ${CMAKE_CURRENT_BINARY_DIR}/ostrel-nostr.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ostrel-nostr.pc DESTINATION ${OSTREL_PKGCONFIG_DIR})
