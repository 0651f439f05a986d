# The Windows build of the core. A unit Foo with a Windows counterpart
# Foo_win.cpp builds that file instead of Foo.cpp; the units below that
# still speak POSIX only (descriptors relative to folders, fork, /proc) are
# left out of the Windows libraries until they have theirs, and with them
# the layers above them.
set(VESK_LAYERS platform config storage events patch)
# NtCreateFile: opening a name relative to a folder handle (SafeDir_win.cpp).
set(VESK_DEPS_platform Threads::Threads ZLIB::ZLIB ntdll)
set(VESK_WINDOWS_PENDING "")

function(vesk_windows_sources var)
    set(out "")
    foreach(src IN LISTS ${var})
        file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${src})
        string(REGEX REPLACE "\\.cpp$" "_win.cpp" win ${src})
        if(rel IN_LIST VESK_WINDOWS_PENDING)
            continue()
        elseif(src MATCHES "_win\\.cpp$" OR NOT EXISTS ${win})
            list(APPEND out ${src})
        endif()
    endforeach()
    set(${var} ${out} PARENT_SCOPE)
endfunction()
