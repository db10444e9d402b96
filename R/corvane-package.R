#' corvane: rare-event digital option pricing by adaptive multilevel splitting
#'
#' Prices digital options whose payoff is a rare event (the price at maturity,
#' the running average, maximum or minimum of the price path beyond a strike)
#' by Monte Carlo with adaptive multilevel splitting, under the Black-Scholes
#' model and three discretisations of the Heston model (Euler, Milstein and
#' quadratic-exponential).
#'
#' A price needs a contract, a model and a method:
#'
#' * contracts: [digital_option()];
#' * models: [black_scholes()], [heston()];
#' * methods: [price_ams()] (splitting), [price_mc()] (plain Monte Carlo),
#'   [closed_form()] (terminal digitals); each returns a [corvane_price].
#'
#' [simulate_paths()] draws the paths the methods simulate. By default every
#' random number comes from R's generator; `rng = "fast"` takes a faster
#' generator seeded from it and spreads the work over threads (see
#' [generators]). Either way a result is reproduced exactly after
#' [set.seed()]. The vignette, `vignette("corvane")`, prices digitals from at
#' the money to probabilities near 1e-8.
#'
#' @keywords internal
#' @useDynLib corvane, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats confint
"_PACKAGE"
