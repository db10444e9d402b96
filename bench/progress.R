# What progress reporting costs a single run: the same runs timed with the
# reports off (options(corvane.progress = FALSE)), on with no handler
# listening, and on under a handler, as ratios to the first in the same
# process, interleaved over rounds so that the machine's load falls on all
# three alike. Also what plot() costs after a run.
#   Rscript bench/progress.R [rounds]
source("bench/helpers.R")

rounds <- as.integer(commandArgs(trailingOnly = TRUE)[1])
if (is.na(rounds)) rounds <- 5L

model <- black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
touch <- digital_option("maximum", "above", strike = 160, steps = 50)
runs <- list(
  `price_mc, 5e5 paths` = function() suppressWarnings(price_mc(touch, model, n = 5e5)),
  `price_is, 5e5 paths` = function() price_is(touch, model, n = 5e5),
  `price_ams, n = 40000` = function() price_ams(touch, model, n = 40000))

options(progressr.enable = TRUE)
settings <- list(
  off = function(run) {
    old <- options(corvane.progress = FALSE)
    on.exit(options(old))
    run()
  },
  `no handler` = function(run) run(),
  handler = function(run) {
    withCallingHandlers(run(), progression = function(p) invisible())
  })

rows <- lapply(names(runs), function(name) {
  seconds <- matrix(NA_real_, rounds, length(settings), dimnames = list(NULL, names(settings)))
  for (r in seq_len(rounds)) {
    for (s in names(settings)) {
      set.seed(r)
      seconds[r, s] <- timed(settings[[s]](runs[[name]]))$wall
    }
  }
  med <- apply(seconds, 2, stats::median)
  data.frame(run = name, seconds_off = med[["off"]],
             ratio_no_handler = med[["no handler"]] / med[["off"]],
             ratio_handler = med[["handler"]] / med[["off"]])
})
cat(sprintf("Median of %d rounds, ratios to the run with progress off:\n", rounds))
print(do.call(rbind, rows), digits = 3, row.names = FALSE)

# plot() after a run: seconds to draw on a null device
set.seed(1)
splitting <- price_ams(touch, model, n = 1000)
set.seed(1)
importance <- price_is(touch, model, n = 1e5)
grDevices::pdf(NULL)
drawn <- c(splitting = timed(plot(splitting))$wall, tail = timed(plot(importance))$wall)
grDevices::dev.off()
cat("\nplot() seconds:\n")
print(round(drawn, 3))
