# Interop: independent clients from npm drive the built relay: nostr-tools, rust-nostr's SDK
# (WebAssembly) and nostr-fetch. The packages are installed from the committed lock file into
# the build tree, once, by a fixture test.
find_program(OSTREL_NODE node)
find_program(OSTREL_NPM npm)
find_program(OSTREL_SQLITE3 sqlite3)
if(OSTREL_NODE AND OSTREL_NPM AND OSTREL_SQLITE3)
    set(OSTREL_INTEROP_DIR ${CMAKE_CURRENT_BINARY_DIR}/interop)
    foreach(file package.json package-lock.json relay_harness.mjs publish_subscribe.mjs
            rust_nostr.mjs nostr_fetch_paging.mjs nip19_nip44_differential.mjs nip42_auth.mjs
            negentropy_sync.mjs)
        configure_file(${CMAKE_CURRENT_SOURCE_DIR}/interop/${file} ${OSTREL_INTEROP_DIR}/${file}
            COPYONLY)
    endforeach()
    add_test(NAME Interop.NpmCi
        COMMAND ${OSTREL_NPM} ci --no-audit --no-fund --loglevel=error
        WORKING_DIRECTORY ${OSTREL_INTEROP_DIR})
    set_tests_properties(Interop.NpmCi PROPERTIES FIXTURES_SETUP interop_packages
        LABELS e2e TIMEOUT 300)
    foreach(pair "NostrToolsPublishSubscribeQuery=publish_subscribe.mjs"
            "RustNostrPublishFetch=rust_nostr.mjs" "NostrFetchPagesByUntil=nostr_fetch_paging.mjs"
            "NostrToolsAuthRestrictedReads=nip42_auth.mjs"
            "RustNostrNegentropySync=negentropy_sync.mjs")
        string(REPLACE "=" ";" pair "${pair}")
        list(GET pair 0 name)
        list(GET pair 1 script)
        add_test(NAME Interop.${name}
            COMMAND ${OSTREL_NODE} ${script} $<TARGET_FILE:ostrel> ${PROJECT_SOURCE_DIR}/db/schema.sql
            WORKING_DIRECTORY ${OSTREL_INTEROP_DIR})
        set_tests_properties(Interop.${name} PROPERTIES
            FIXTURES_REQUIRED interop_packages LABELS e2e TIMEOUT 300
            ENVIRONMENT "OSTREL_EXACT_TAGS=1;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
    endforeach()
    # Our NIP-19 and NIP-44 against nostr-tools': a driver answering JSON lines, and the script.
    add_executable(ostrel_nip_tool interop/nip_tool.cpp)
    target_link_libraries(ostrel_nip_tool PRIVATE ostrel_relay_core ostrel_test_support)
    add_test(NAME Interop.NostrToolsNip19Nip44Differential
        COMMAND ${OSTREL_NODE} nip19_nip44_differential.mjs $<TARGET_FILE:ostrel_nip_tool>
        WORKING_DIRECTORY ${OSTREL_INTEROP_DIR})
    set_tests_properties(Interop.NostrToolsNip19Nip44Differential PROPERTIES
        FIXTURES_REQUIRED interop_packages LABELS e2e TIMEOUT 120)
else()
    message(STATUS "node, npm or sqlite3 not found: the interop tests are left out")
endif()

# The systemd unit in contrib/, checked by systemd-analyze where it is installed.
add_test(NAME Contrib.SystemdUnitVerifies
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/contrib/verify_service.sh
        ${PROJECT_SOURCE_DIR}/contrib/ostrel.service $<TARGET_FILE:ostrel>)
set_tests_properties(Contrib.SystemdUnitVerifies PROPERTIES LABELS unit SKIP_RETURN_CODE 77)
