#' corvane: rare-event digital options by splitting and importance sampling
#'
#' Prices digital options whose payoff is a rare event (the price at
#' maturity, or the running average, maximum or minimum of the price path,
#' beyond a strike; one-touch, no-touch and double no-touch barriers watched
#' at the grid dates or continuously, paid at expiry or at hit) under the
#' Black-Scholes model and three discretisations of the Heston model (Euler,
#' Milstein and quadratic-exponential), with a dividend yield or a foreign
#' rate.
#'
#' A price needs a contract, a model and a method:
#'
#' * contracts: [digital_option()], and tables of them ([contract_grid()]);
#' * models: [black_scholes()], [heston()];
#' * methods: [price_ams()] (adaptive multilevel splitting), [price_ladder()]
#'   (splitting, one run for several strikes), [price_is()] (importance
#'   sampling along [importance_shift()]), [price_mc()] (plain Monte Carlo),
#'   [closed_form()] and [price_digital()], which chooses among them. Each
#'   returns a [corvane_price] with a standard error, an interval and a
#'   status that says whether the method can vouch for the estimate;
#'   `sensitivities = TRUE` adds delta, gamma, vega and the rate
#'   sensitivity ([sensitivities]).
#'
#' [simulate_paths()] draws the paths the methods simulate. Replicates,
#' precision targets and tables of contracts run under the [future::plan()]
#' that is set ([replicated_estimates]).
#'
#' @section Which method when:
#' * A closed form, where [closed_form()] has one: terminal digitals under
#'   both models; Black-Scholes one-touch and no-touch digitals, watched at
#'   the grid dates or continuously, paid at expiry or at hit; the
#'   continuously watched double no-touch. It is exact and immediate, and
#'   the reference the simulations are checked against.
#' * Importance sampling ([price_is()]) where the most likely path to the
#'   event gives a good shift: under Black-Scholes, and for most Heston
#'   contracts (a crash, a deep minimum, a terminal digital), as long as its
#'   status is ok (the weights' tail index \eqn{\hat k}{k-hat} at most 0.7).
#'   Where it works it is the most efficient method by a wide margin.
#' * Splitting ([price_ams()]) where the weights fail or no shift exists:
#'   Heston one-touch digitals whose weights are heavy-tailed (a high
#'   volatility of variance, a negative correlation), no-touch and range
#'   digitals, whose rarity is confinement rather than displacement, and
#'   other path-dependent events with no good shift. It needs no shift:
#'   with its default score the spread of one run comes close to the ideal
#'   \eqn{\sqrt{-\log P / n}}{sqrt(-log P / n)}.
#' * Plain Monte Carlo ([price_mc()]) where the event is not rare: it needs
#'   no tuning and its error is binomial, but its cost grows as \eqn{1 / P}.
#' * A ladder of strikes: [price_ladder()] prices every rung from one
#'   splitting run, cheaper than one splitting run per rung; importance
#'   sampling run per rung can still be cheaper, and
#'   `price_digital(strikes = )` compares the two.
#' * Unsure: [price_digital()] runs short pilots of the simulation methods,
#'   never takes importance sampling whose diagnostics fail, and runs the
#'   most efficient to a relative error. Its pilots are a fixed cost, which
#'   matters only where the price itself takes a fraction of a second.
#'
#' Every simulation method takes `rng = "fast"`, a faster generator seeded
#' from R's that spreads the work over `threads` with results identical for
#' any thread count (see [generators]); `rng = "r"`, the default, draws from
#' R's generator on one thread. Either way a result is reproduced exactly
#' after [set.seed()].
#'
#' The measured efficiencies behind these rules, and every other measured
#' figure of the package, are in the benchmarks article,
#' `vignette("benchmarks")`, each with the `bench/` script that writes it.
#' The vignette,
#' `vignette("corvane")`, prices digitals from at the money to
#' probabilities near 1e-8 with each method.
#'
#' @keywords internal
#' @useDynLib corvane, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats confint
"_PACKAGE"
