# Kernel modules with kbuild, and tests that boot them in a VM.  Included by
# every component that has kernel code (include() it; it guards itself).
#
#   nrv_kbuild(<name> DIR <dir> MODULES <mod>... [SOURCE_ROOT <root>]
#              [SYMBOLS <kbuild name>...] [DEFINES <macro>...])
#     Builds the kbuild folder <root>/<dir> (default root:
#     kernel-module/other/src) against the installed headers, with W=1 and
#     warnings as errors, into a mirror of <root> in the build tree, so the
#     source tree stays clean and a folder may #include its neighbours'
#     sources by relative path.  SYMBOLS names other nrv_kbuild targets whose
#     exports these modules use; DEFINES become -D flags (test switches).
#     Target <name> is built by default; the .ko paths are in the global
#     property NRV_KBUILD_<name>_KOS, the Module.symvers in
#     NRV_KBUILD_<name>_SYMVERS.
#
#   nrv_add_vm_program(<target> SOURCES <src>... [LIBS <lib>...])
#     A statically linked program to run inside the VM.
#
#   nrv_add_vm_test(<ctest name> (ENTRY <script> | HOSTROOT_CMD <command>)
#                   [KBUILDS <kbuild name>...] [KOS <file.ko>...]
#                   [KMODS <Debian module>...] [PROGRAMS <target>...]
#                   [FILES <file>...] [ENV <VAR=VALUE>...] [TIMEOUT <s>]
#                   [DRIVES <disk image>...] [EXPECT_STOP] [WRAPPER <cmd>...])
#     One CTest test (label vm) running vm/harness/nrv-vm-test, scheduled
#     by nrv_vm_test_slots (below).
#     ENTRY: initramfs mode; the script runs from /test with the programs and
#     files beside it.  HOSTROOT_CMD: host-root mode; the command runs
#     chrooted into the host's / with the source and build trees writable,
#     each at its own path, wherever the build tree lies.
#     DRIVES: raw images the VM sees as virtio disks.  EXPECT_STOP: the tests
#     end with a hard stop of the VM (see the runner).  WRAPPER: a command the
#     runner's command line is appended to, to prepare and check around it.
#
#   nrv_vm_test_slots(<ctest name>)
#     How ctest schedules a test that boots the VM; nrv_add_vm_test calls it,
#     a test that runs the harness otherwise (the demo's steps) calls it
#     itself.  Such a test runs beside the others: it holds as many of
#     ctest's slots (-j) as its VM has vCPUs, and its COST, its time limit,
#     makes ctest start the long ones first.
include_guard(GLOBAL)

set(NRV_VM_DIR ${CMAKE_CURRENT_LIST_DIR})
# The project tree this file belongs to; a small project that includes it
# (the harness's own test) still finds the modules and the guest helpers.
cmake_path(GET NRV_VM_DIR PARENT_PATH NRV_VM_TOP)

# The kernel the VM tests boot: empty for Debian's own under /boot and
# /lib/modules, "debug" for the debug kernel that vm/debug-kernel/build.sh
# caches, or a directory laid out as that one (vmlinuz, lib/modules/<release>
# with its build link).  Our modules are built against the chosen kernel.
set(NRV_VM_KERNEL "" CACHE STRING "Kernel of the VM tests: empty (Debian's), debug, or a directory")
set(NRV_VM_KERNEL_DIR "")
if(NRV_VM_KERNEL)
  set(_nrv_kdir ${NRV_VM_KERNEL})
  if(NRV_VM_KERNEL STREQUAL "debug")
    if(DEFINED ENV{NRV_DEBUG_KERNEL_CACHE})
      set(_nrv_kdir $ENV{NRV_DEBUG_KERNEL_CACHE}/current)
    else()
      set(_nrv_kdir /var/cache/nrv-debug-kernel/current)
    endif()
  endif()
  # the cache's "current" moves with the next build: keep the one found now
  file(REAL_PATH ${_nrv_kdir} NRV_VM_KERNEL_DIR)
  file(GLOB _nrv_releases LIST_DIRECTORIES true RELATIVE ${NRV_VM_KERNEL_DIR}/lib/modules
       ${NRV_VM_KERNEL_DIR}/lib/modules/*)
  list(LENGTH _nrv_releases _nrv_n)
  if(NOT EXISTS ${NRV_VM_KERNEL_DIR}/vmlinuz OR NOT _nrv_n EQUAL 1)
    message(FATAL_ERROR "NRV_VM_KERNEL=${NRV_VM_KERNEL}: ${NRV_VM_KERNEL_DIR} holds no vmlinuz and one "
                        "lib/modules/<release> (build it with vm/debug-kernel/build.sh)")
  endif()
  # a normal variable: it hides a cached release of Debian's kernel
  set(NRV_KERNEL_RELEASE ${_nrv_releases})
  set(NRV_KERNEL_BUILD_DIR ${NRV_VM_KERNEL_DIR}/lib/modules/${NRV_KERNEL_RELEASE}/build)
  message(STATUS "VM tests boot ${NRV_VM_KERNEL_DIR}/vmlinuz")
elseif(NOT NRV_KERNEL_RELEASE)
  file(GLOB _nrv_releases LIST_DIRECTORIES true RELATIVE /lib/modules /lib/modules/*)
  set(_nrv_kver "")
  foreach(r IN LISTS _nrv_releases)
    if(EXISTS /lib/modules/${r}/build/Makefile AND
       (_nrv_kver STREQUAL "" OR r VERSION_GREATER _nrv_kver))
      set(_nrv_kver ${r})
    endif()
  endforeach()
  if(_nrv_kver STREQUAL "")
    message(FATAL_ERROR "NRV_BUILD_KERNEL: no kernel headers under /lib/modules/*/build "
                        "(install linux-headers-amd64, or configure with -DNRV_BUILD_KERNEL=OFF)")
  endif()
  set(NRV_KERNEL_RELEASE ${_nrv_kver} CACHE STRING "Kernel release the modules are built for")
endif()
if(NOT NRV_VM_KERNEL_DIR)
  set(NRV_KERNEL_BUILD_DIR /lib/modules/${NRV_KERNEL_RELEASE}/build)
endif()
set(NRV_VM_OUT ${CMAKE_BINARY_DIR}/vm-out)
# A directory outside the first includer's tree (the daemon's VM tests)
# skips this file at the guard, yet its calls of the functions below need
# these paths: kept where every directory sees them.
foreach(v NRV_VM_DIR NRV_VM_TOP NRV_KERNEL_BUILD_DIR NRV_VM_OUT)
  set(${v} ${${v}} CACHE INTERNAL "")
endforeach()
message(STATUS "Kernel modules: building for ${NRV_KERNEL_RELEASE}")

function(nrv_kbuild name)
  cmake_parse_arguments(K "" "DIR;SOURCE_ROOT" "MODULES;SYMBOLS;DEFINES" ${ARGN})
  if(NOT K_DIR OR NOT K_MODULES)
    message(FATAL_ERROR "nrv_kbuild(${name}): DIR and MODULES are required")
  endif()
  if(NOT K_SOURCE_ROOT)
    set(K_SOURCE_ROOT ${NRV_VM_TOP}/kernel-module/other/src)
  endif()
  set(stage ${CMAKE_BINARY_DIR}/kbuild/${name})
  set(mdir ${stage}/${K_DIR})
  set(kcflags "-Werror")
  foreach(d IN LISTS K_DEFINES)
    string(APPEND kcflags " -D${d}")
  endforeach()
  set(symvers "")
  set(deps "")
  foreach(s IN LISTS K_SYMBOLS)
    get_property(sv GLOBAL PROPERTY NRV_KBUILD_${s}_SYMVERS)
    if(NOT sv)
      message(FATAL_ERROR "nrv_kbuild(${name}): SYMBOLS ${s} is not an nrv_kbuild target (yet)")
    endif()
    list(APPEND symvers ${sv})
    # the target orders the builds; the file reruns ours when an export's
    # version changes, or the old module no longer loads beside the new one
    list(APPEND deps ${s} ${sv})
  endforeach()
  list(JOIN symvers " " symvers)
  set(kos "")
  foreach(m IN LISTS K_MODULES)
    list(APPEND kos ${mdir}/${m}.ko)
  endforeach()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${K_SOURCE_ROOT}/*.c ${K_SOURCE_ROOT}/*.h ${K_SOURCE_ROOT}/*Kbuild ${K_SOURCE_ROOT}/*Makefile)
  # another kernel (NRV_VM_KERNEL changed in this build tree) rebuilds them
  if(EXISTS ${NRV_KERNEL_BUILD_DIR}/Module.symvers)
    list(APPEND sources ${NRV_KERNEL_BUILD_DIR}/Module.symvers)
  endif()
  add_custom_command(OUTPUT ${kos} ${mdir}/Module.symvers
    # a mirror of symbolic links: new files join it, kbuild writes its
    # objects beside the links, never into the source tree
    COMMAND mkdir -p ${stage}
    COMMAND cp -rsfT ${K_SOURCE_ROOT} ${stage}
    # the outer make's jobserver does not reach a custom command: run alone
    COMMAND env MAKEFLAGS= make -s -C ${NRV_KERNEL_BUILD_DIR} M=${mdir} W=1 "KCFLAGS=${kcflags}"
            "KBUILD_EXTRA_SYMBOLS=${symvers}" modules
    DEPENDS ${sources} ${deps}
    COMMENT "kbuild ${name}: ${K_MODULES}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${kos} ${mdir}/Module.symvers)
  set_property(GLOBAL PROPERTY NRV_KBUILD_${name}_KOS ${kos})
  set_property(GLOBAL PROPERTY NRV_KBUILD_${name}_SYMVERS ${mdir}/Module.symvers)
endfunction()

function(nrv_add_vm_program target)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${P_SOURCES})
  target_include_directories(${target} PRIVATE ${NRV_VM_DIR}/guest)
  target_link_libraries(${target} PRIVATE ${P_LIBS})
  target_link_options(${target} PRIVATE -static)
endfunction()

function(nrv_add_vm_test test_name)
  if(NOT NRV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(V "EXPECT_STOP" "ENTRY;HOSTROOT_CMD;TIMEOUT"
                        "KBUILDS;KOS;KMODS;PROGRAMS;FILES;ENV;DRIVES;WRAPPER" ${ARGN})
  if(NOT V_ENTRY AND NOT V_HOSTROOT_CMD)
    message(FATAL_ERROR "nrv_add_vm_test(${test_name}): ENTRY or HOSTROOT_CMD is required")
  endif()
  if(NOT V_TIMEOUT)
    set(V_TIMEOUT 300)
  endif()
  if(NRV_VM_KERNEL_DIR)
    # the checkers slow the guest down about threefold under emulation
    math(EXPR V_TIMEOUT "${V_TIMEOUT} * 3")
  endif()
  set(args --name ${test_name} --out ${NRV_VM_OUT} --timeout ${V_TIMEOUT}
           --kver ${NRV_KERNEL_RELEASE})
  if(NRV_VM_KERNEL_DIR)
    list(APPEND args --kernel-dir ${NRV_VM_KERNEL_DIR})
  endif()
  foreach(k IN LISTS V_KBUILDS)
    get_property(kos GLOBAL PROPERTY NRV_KBUILD_${k}_KOS)
    foreach(ko IN LISTS kos)
      list(APPEND args --ko ${ko})
    endforeach()
  endforeach()
  foreach(ko IN LISTS V_KOS)
    list(APPEND args --ko ${ko})
  endforeach()
  foreach(m IN LISTS V_KMODS)
    list(APPEND args --kmod ${m})
  endforeach()
  foreach(p IN LISTS V_PROGRAMS)
    list(APPEND args --file $<TARGET_FILE:${p}>)
  endforeach()
  foreach(f IN LISTS V_FILES)
    list(APPEND args --file ${f})
  endforeach()
  foreach(e IN LISTS V_ENV)
    list(APPEND args --env ${e})
  endforeach()
  list(APPEND args --env NRV_TOP=${NRV_VM_TOP} --env NRV_BUILD=${CMAKE_BINARY_DIR})
  foreach(d IN LISTS V_DRIVES)
    list(APPEND args --drive ${d})
  endforeach()
  if(V_EXPECT_STOP)
    list(APPEND args --expect-stop)
  endif()
  if(V_ENTRY)
    list(APPEND args --entry ${V_ENTRY})
  else()
    # A build tree outside the project tree (under /tmp, say, which the VM
    # mounts afresh) is shared on its own; the runner drops a nested one.
    list(APPEND args --hostroot ${NRV_VM_TOP} --hostroot ${CMAKE_BINARY_DIR} --cmd ${V_HOSTROOT_CMD})
  endif()
  add_test(NAME ${test_name} COMMAND ${V_WRAPPER} ${NRV_VM_DIR}/harness/nrv-vm-test ${args})
  # ctest's own limit stays above the VM's, so the runner gets to report
  math(EXPR ctest_timeout "${V_TIMEOUT} + 60")
  set_tests_properties(${test_name} PROPERTIES LABELS vm TIMEOUT ${ctest_timeout})
  nrv_vm_test_slots(${test_name})
endfunction()

# A VM test shares nothing with another test, so it needs no lock: the guest
# has its own kernel, loop devices, network and fresh /tmp and /run, qemu
# opens no port or socket, and on the host the runner writes only files
# named after the test (in vm-out, and a temporary directory of its own).
# In host-root mode the guest may write the project and build trees: the
# tests write there only files no other test names (kernel.vm.hostroot's
# vm-out/hostroot-was-here), and what the programs under test write, a
# `cmake --install` of the build tree too, lands in their sandbox's overlay
# inside the guest.  A test that writes a file another test reads or writes
# needs a RESOURCE_LOCK of that file's name, in both tests.
#
# Under emulation every vCPU keeps a core busy: the test takes as many of
# ctest's slots as the VM has vCPUs, so that -jN still keeps at most N cores
# busy and each vCPU has a core of its own.  Given fewer slots than that
# (-j2 and a VM of 4 vCPUs), ctest gives it all of them: it runs alone.  The
# vCPUs are the harness's default, 2, or VM_CPUS in the test's ENVIRONMENT,
# which its directory may set after nrv_add_vm_test: read when the directory
# is done.  A VM_CPUS exported to ctest itself is not seen here: give ctest
# a -j to match.
#
# The VM tests take minutes, the others seconds: their time limit as the
# COST makes ctest start them, the long ones first, before the short tests
# that fill the slots left, so that no long one is started last.
function(nrv_vm_test_slots test_name)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _nrv_vm_test_slots [[${test_name}]])")
endfunction()

function(_nrv_vm_test_slots test_name)
  get_test_property(${test_name} ENVIRONMENT env)
  set(cpus 2)
  foreach(e IN LISTS env)
    if(e MATCHES "^VM_CPUS=([0-9]+)$")
      set(cpus ${CMAKE_MATCH_1})
    endif()
  endforeach()
  get_test_property(${test_name} TIMEOUT limit)
  set_tests_properties(${test_name} PROPERTIES PROCESSORS ${cpus} COST ${limit})
endfunction()
