# Prices a deep out-of-the-money Black-Scholes digital by adaptive multilevel
# splitting and sets it beside its closed form and beside what plain Monte
# Carlo sees with a million paths.
.libPaths(c(normalizePath(".lib"), .libPaths()))
library(corvane)

option <- digital_option("terminal", "above", strike = 250, maturity = 1, steps = 252)
model <- black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
print(option)
print(model)

set.seed(2026)
splitting <- price_ams(option, model, n = 5000)
print(splitting)

exact <- closed_form(option, model)
cat(sprintf("closed form:        %.4e\n", exact$price))
cat(sprintf("splitting estimate: %.4e  (%+.1f%% from the closed form, %.1f standard errors)\n",
            splitting$price, 100 * (splitting$price / exact$price - 1),
            (splitting$price - exact$price) / splitting$std_error))

set.seed(2026)
plain <- price_mc(option, model, n = 1e6)
cat(sprintf("plain Monte Carlo:  %s from 1e6 paths (%d paying), %.2f s\n",
            format(plain), as.integer(plain$details$hits), plain$elapsed))
