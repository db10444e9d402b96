#!/usr/bin/env bash
# Installs what this machine lacks (Debian's prebuilt R packages, and pandoc
# for the vignette), then builds corvane with its vignette and installs it
# into .lib/ inside the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."

needed=(r-base-dev r-cran-rcpp r-cran-rcpparmadillo r-cran-testthat r-cran-callr
        r-cran-future.batchtools
        r-cran-knitr r-cran-rmarkdown pandoc
        r-cran-future r-cran-future.apply r-cran-progressr r-cran-loo
        r-cran-dqrng r-cran-bh)
echo "setup: 1/4 checking the Debian packages"
missing=()
for pkg in "${needed[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: 1/4 installing ${missing[*]} (apt-get, a few minutes)"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The package is built into a tarball with its vignette, as R CMD build makes
# it, and installed from that, so that vignette("corvane") finds the built
# vignette. A second run with the same sources finds their fingerprint beside
# the installed package and leaves it as it is.
mkdir -p .lib
fingerprint=$(find DESCRIPTION NAMESPACE R src inst man vignettes -type f \
                ! -name '*.o' ! -name '*.so' ! -name '*.dll' ! -name '*.html' \
                ! -path 'vignettes/*_files/*' -print0 |
              LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
if [ -f .lib/corvane/DESCRIPTION ] && [ "$(cat .lib/corvane.sources 2>/dev/null)" = "$fingerprint" ]; then
  echo "setup: 2/4 corvane in .lib is up to date"
  exit 0
fi

# the compiled sources are many small files: build them on every core
export MAKEFLAGS="${MAKEFLAGS:--j$(nproc 2>/dev/null || echo 2)}"
rm -rf .lib/build .lib/corvane.sources
mkdir -p .lib/build
log=$(pwd)/.lib/install.log
echo "setup: 2/4 sources changed since the last build (or none yet): building"
echo "setup: 3/4 R CMD build: compiling corvane and knitting its vignettes (a few minutes; log in .lib/install.log)"
(cd .lib/build && R CMD build --no-manual ../.. >"$log" 2>&1) || {
  cat "$log"
  echo "setup: R CMD build failed" >&2
  exit 1
}
echo "setup: 4/4 R CMD INSTALL into .lib (compiling again for the installed copy)"
R CMD INSTALL --library=.lib .lib/build/corvane_*.tar.gz >>"$log" 2>&1 || {
  cat "$log"
  echo "setup: R CMD INSTALL failed" >&2
  exit 1
}
echo "$fingerprint" >.lib/corvane.sources
echo "setup: done, corvane and its vignettes installed into .lib (${SECONDS} s)"
