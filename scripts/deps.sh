# Sourced by the build scripts: ensure_packages PKG... installs the Debian packages that are
# missing when run as root (running apt-get update once per session of scripts), and
# otherwise prints the apt-get line to run and stops.
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    if [ -z "${GRADSOLVE_APT_UPDATED:-}" ]; then
      apt-get update
      export GRADSOLVE_APT_UPDATED=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  else
    echo "Missing Debian packages; install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
}

# What building GradSolve itself needs, its library and Python module included.
core_packages=(g++ cmake ninja-build pkg-config libfftw3-dev libpng-dev libtiff-dev pybind11-dev python3-dev)

# What the MPI parts need (src/cluster and its tests): Open MPI, FFTW's MPI library, and ip for the
# two-hosts test's network namespaces. GradSolve itself builds without them.
mpi_packages=(openmpi-bin libopenmpi-dev libfftw3-mpi-dev iproute2)

# What the benchmarks' plots need (scripts/bench-mpi draws its scaling with matplotlib).
plot_packages=(python3-matplotlib)
