# The Debian packages, one per install component, in Debian's split:
#   gradsolve          the program and its manual page (component program)
#   libgradsolve0      the shared library libgradsolve.so.0 (component library)
#   libgradsolve-dev   header, static library, the .so link, pkg-config and CMake files (development)
#   python3-gradsolve  the Python module (python)
#   gradsolve-mpi      GradSolve-mpi and its manual page (mpi), where MPI is built
# Included from the top-level CMakeLists.txt after the program's package settings, before CPack.

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program library development)
if(GRADSOLVE_PYTHON)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
if(GRADSOLVE_MPI)
  list(APPEND CPACK_COMPONENTS_ALL mpi)
endif()

# CPack would put the one summary above every package's description: each package gets its own
# first line instead.
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME gradsolve)
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION
    "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)

set(deb_library_text
    "libgradsolve rebuilds an image from its gradient field by solving the
Poisson equation with Neumann boundaries through two-dimensional cosine
transforms (FFTW 3, double precision), with the arithmetic of the GradSolve
program to the last bit: the same field gives the same floats from the
program, from C and from Python, on any number of threads.")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libgradsolve0)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION
    "gradient-domain image reconstruction library\n${deb_library_text}\n\nThis package holds the shared library.")
# dpkg-shlibdeps learns from this file which package provides libgradsolve.so.0, and dpkg runs
# ldconfig through the trigger.
configure_file(${CMAKE_CURRENT_LIST_DIR}/shlibs.in ${PROJECT_BINARY_DIR}/packaging/library/shlibs
               @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/triggers ${PROJECT_BINARY_DIR}/packaging/library/triggers
               COPYONLY)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/packaging/library/shlibs ${PROJECT_BINARY_DIR}/packaging/library/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/drop-ldconfig-calls.cmake)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libgradsolve-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "gradient-domain image reconstruction library (development files)\n${deb_library_text}\n\nThis package holds the C header gradsolve.h, the static library, the\npkg-config module gradsolve and the CMake package GradSolve.")
# The static library needs FFTW's, and the pkg-config file names fftw3.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libgradsolve0 (= ${PROJECT_VERSION}), libfftw3-dev")

if(GRADSOLVE_PYTHON)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-gradsolve)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION
      "gradient-domain image reconstruction for Python 3 and numpy\n${deb_library_text}\n\nThis package holds the Python module gradsolve.")
  # The module is built for one interpreter version, X.Y (its file name says which).
  set(deb_major ${GRADSOLVE_PYTHON_VERSION_MAJOR})
  set(deb_minor ${GRADSOLVE_PYTHON_VERSION_MINOR})
  math(EXPR deb_next_minor "${deb_minor} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "libgradsolve0 (= ${PROJECT_VERSION}), python3 (>= ${deb_major}.${deb_minor}~), python3 (<< ${deb_major}.${deb_next_minor}), python3-numpy")
  # Where dpkg-shlibdeps finds libgradsolve.so.0 to read the package that provides it.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src/capi)
endif()

if(GRADSOLVE_MPI)
  set(CPACK_DEBIAN_MPI_PACKAGE_NAME gradsolve-mpi)
  set(CPACK_DEBIAN_MPI_PACKAGE_SECTION science)
  set(CPACK_DEBIAN_MPI_DESCRIPTION
      "reference round trip for gradient-domain image reconstruction (MPI)
GradSolve-mpi is GradSolve spread over the ranks of an MPI job, on one machine
or on a cluster with a shared file system: the same command line, report,
messages, output files and exit statuses, the same bytes for every number of
ranks and threads, with each rank holding only its slab of the image. The
image's rows are read and written with MPI-IO, and FFTW's MPI transposes carry
the data between the row and the column passes of the Poisson solve.")
  # dpkg-shlibdeps names the libraries (Open MPI's, FFTW's and FFTW-MPI's); mpirun, which
  # starts the ranks, is Open MPI's own program.
  set(CPACK_DEBIAN_MPI_PACKAGE_DEPENDS "openmpi-bin")
endif()

# Every package carries the licence and the changelog in its own documentation directory, as
# Debian wants; a plain `cmake --install` puts them only in share/doc/gradsolve.
foreach(deb_component library development python mpi)
  string(TOUPPER ${deb_component} deb_upper)
  if(deb_component IN_LIST CPACK_COMPONENTS_ALL)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${GRADSOLVE_CHANGELOG_GZ}
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${deb_upper}_PACKAGE_NAME}
            COMPONENT ${deb_component} EXCLUDE_FROM_ALL)
  endif()
endforeach()
