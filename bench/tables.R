# Where the benchmarks leave their tables: inst/benchmarks/<name>.csv, which
# the "benchmarks" vignette reads (it runs no benchmark itself). Each file
# starts with comment lines naming the command that wrote it, the date and
# the commit of the sources (marked "with local changes" when the working
# tree differs from it), so that a figure can be traced to the code it
# measured. Sourced from the package root by the scripts beside it.

bench_table_dir <- "inst/benchmarks"

# The command line of the running script, as Rscript was given it.
bench_command <- function() {
  args <- commandArgs()
  file <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
  paste(c("Rscript", if (length(file)) file else "(interactive)", commandArgs(trailingOnly = TRUE)),
        collapse = " ")
}

bench_commit <- function() {
  git <- function(...) suppressWarnings(tryCatch(system2("git", c(...), stdout = TRUE, stderr = FALSE),
                                                 error = function(e) character()))
  commit <- git("rev-parse", "--short", "HEAD")
  if (!length(commit)) return("unknown (not a git checkout)")
  changed <- git("status", "--porcelain", "--untracked-files=no")
  if (length(changed)) paste(commit, "with local changes") else commit
}

# Writes `table` (a data frame) as inst/benchmarks/<name>.csv and returns it
# unchanged, so that a script can print what it saved.
save_bench_table <- function(table, name) {
  dir.create(bench_table_dir, showWarnings = FALSE, recursive = TRUE)
  path <- file.path(bench_table_dir, paste0(name, ".csv"))
  con <- file(path, "w", encoding = "UTF-8")
  on.exit(close(con))
  writeLines(c(paste("# script:", bench_command()),
               paste("# date:", format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")),
               paste("# commit:", bench_commit())), con)
  utils::write.csv(as.data.frame(table), con, row.names = FALSE)
  invisible(table)
}
