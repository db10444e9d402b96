#!/usr/bin/env bash
# Installs what this machine lacks (Debian's prebuilt R packages, and pandoc
# for the vignette), then builds and installs corvane into .lib/ inside the
# checkout.
set -euo pipefail
cd "$(dirname "$0")/.."

needed=(r-base-dev r-cran-rcpp r-cran-rcpparmadillo r-cran-testthat r-cran-callr
        r-cran-future.batchtools
        r-cran-knitr r-cran-rmarkdown pandoc
        r-cran-future r-cran-future.apply r-cran-progressr r-cran-loo
        r-cran-dqrng r-cran-bh)
missing=()
for pkg in "${needed[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

mkdir -p .lib
R CMD INSTALL --preclean --library=.lib . >.lib/install.log 2>&1 || {
  cat .lib/install.log
  echo "setup: R CMD INSTALL failed" >&2
  exit 1
}
echo "setup: corvane installed into .lib"
