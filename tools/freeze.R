# Writes the frozen table of results (tests/testthat/fixtures/frozen.rds) from
# the package installed in .lib/ (or CORVANE_LIB): the cases of
# tests/testthat/helper-frozen.R at their seeds, with the Heston
# importance-sampling shifts that the search finds. Run once, before a change
# that must leave every result as it is; refuses to overwrite the table
# unless given --force. A change of results made on purpose rewrites only
# the cases it moves, named by a regular expression, and keeps the rest and
# the recorded shifts:
#   Rscript tools/freeze.R --only='heston|cont'
.libPaths(c(normalizePath(Sys.getenv("CORVANE_LIB", ".lib")), .libPaths()))
suppressPackageStartupMessages(library(corvane))
path <- "tests/testthat/fixtures/frozen.rds"
args <- commandArgs(TRUE)
only <- sub("^--only=", "", grep("^--only=", args, value = TRUE))
source("tests/testthat/helper-frozen.R")
if (length(only)) {
  frozen <- readRDS(path)
  cases <- frozen_cases(frozen$shifts)
  moved <- grep(only, names(cases), value = TRUE)
  frozen$values[moved] <- lapply(cases[moved], frozen_run)
  saveRDS(frozen, path, version = 3)
  cat(sprintf("%d of %d cases written again to %s\n", length(moved), length(cases), path))
  quit(save = "no")
}
if (file.exists(path) && !("--force" %in% args)) {
  stop(path, " exists: the table is frozen (--force to write it again, --only= for some cases)")
}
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
