# What the fuzz campaigns (tools/fuzz.R, tools/fuzz_interface.R) share: their
# command line (--batches, --seed and --lib, and each script's own options
# through option()) and the library they run on: --lib, by default the
# package installed in .lib/ (tools/setup.sh) when there is one.
args <- commandArgs(trailingOnly = TRUE)

# The value that follows `name` on the command line, or `default`.
option <- function(name, default) {
  at <- match(name, args)
  if (is.na(at)) default else args[at + 1]
}

batches <- as.integer(option("--batches", "1"))
seed <- as.integer(option("--seed", as.integer(Sys.time()) %% 100000L))
lib <- option("--lib", if (dir.exists(".lib")) ".lib" else "")
if (nzchar(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
