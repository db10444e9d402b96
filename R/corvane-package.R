#' corvane: rare-event digital option pricing by adaptive multilevel splitting
#'
#' Prices digital options whose payoff is a rare event (the price at maturity,
#' the running average, maximum or minimum of the price path beyond a strike)
#' by Monte Carlo with adaptive multilevel splitting, under the Black-Scholes
#' model and three discretisations of the Heston model (Euler, Milstein and
#' quadratic-exponential).
#'
#' The compiled core is reached through two registered routines:
#' `_corvane_simulate_AMS` (10 arguments) simulates price and variance paths,
#' and `_corvane_AMS` (15 arguments) runs the splitting estimator and returns
#' `list(price =, std =)`. Every random number comes from R's generator, so a
#' run is reproduced exactly after `set.seed()`.
#'
#' @keywords internal
#' @useDynLib corvane, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
