# Writes the frozen table of results (tests/testthat/fixtures/frozen.rds) from
# the package installed in .lib/: the cases of tests/testthat/helper-frozen.R
# at their seeds, with the Heston importance-sampling shifts that the search
# finds. Run once, before a change that must leave every result as it is;
# refuses to overwrite the table unless given --force.
.libPaths(c(normalizePath(Sys.getenv("CORVANE_LIB", ".lib")), .libPaths()))
suppressPackageStartupMessages(library(corvane))
path <- "tests/testthat/fixtures/frozen.rds"
if (file.exists(path) && !("--force" %in% commandArgs(TRUE))) {
  stop(path, " exists: the table is frozen (--force to write it again)")
}
source("tests/testthat/helper-frozen.R")
models <- frozen_models()
contracts <- frozen_contracts()
shifts <- list()
for (key in frozen_shift_keys()) {
  parts <- strsplit(key, "/")[[1]]
  shifts[[key]] <- importance_shift(contracts[[parts[2]]], models[[parts[1]]])
}
cases <- frozen_cases(shifts)
values <- lapply(cases, frozen_run)
saveRDS(list(shifts = shifts, values = values), path, version = 3)
cat(sprintf("%d cases written to %s\n", length(values), path))
