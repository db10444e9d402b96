# Bias and standard-error calibration of the splitting estimator on
# Black-Scholes terminal digitals, over independent seeds. Run by hand:
#   Rscript bench/calibration.R
.libPaths(c(normalizePath(".lib"), .libPaths()))
library(corvane)

source("tests/testthat/helper-calibration.R")

if (sys.nframe() == 0L) {
  cases <- rbind(
    calibrate(10L, 6L, 130, seeds = 1:2000),
    calibrate(100L, 10L, 185, seeds = 1:400),
    calibrate(100L, 10L, 185, seeds = 1:200),
    calibrate(100L, 10L, 53, type = 2L, seeds = 1:200)
  )
  print(cases, digits = 4)
}
