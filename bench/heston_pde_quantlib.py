# QuantLib's finite-difference Heston engines on the contracts of
# bench/heston_pde.R, for comparison only (Debian's quantlib-python; not a
# dependency of the package). Reads a CSV of contracts and grid sizes on
# standard input, one line per solve:
#   id,kind,lower,upper,maturity,spot,rate,dividend,v0,kappa,theta,xi,rho,t,x,v
# kind: "touch_hit_up", "touch_hit_down" (one-touch paid at hit, as a
# knock-out's rebate), "no_touch_up", "no_touch_down" (knock-out
# cash-or-nothing), "range" (double knock-out cash-or-nothing). Writes
# id,t,x,v,price,seconds to standard output.
import csv
import sys
import time

import QuantLib as ql


def price(row):
    today = ql.Date(2, 1, 2024)
    ql.Settings.instance().evaluationDate = today
    dc = ql.Actual365Fixed()
    maturity = float(row["maturity"])
    expiry = today + ql.Period(int(round(maturity * 365)), ql.Days)
    rate = ql.YieldTermStructureHandle(ql.FlatForward(today, float(row["rate"]), dc))
    dividend = ql.YieldTermStructureHandle(ql.FlatForward(today, float(row["dividend"]), dc))
    spot = ql.QuoteHandle(ql.SimpleQuote(float(row["spot"])))
    process = ql.HestonProcess(rate, dividend, spot, float(row["v0"]), float(row["kappa"]),
                               float(row["theta"]), float(row["xi"]), float(row["rho"]))
    model = ql.HestonModel(process)
    exercise = ql.EuropeanExercise(expiry)
    t, x, v = int(row["t"]), int(row["x"]), int(row["v"])
    scheme = ql.FdmSchemeDesc.ModifiedCraigSneyd()
    kind = row["kind"]
    lower, upper = float(row["lower"]), float(row["upper"])
    if kind == "range":
        option = ql.DoubleBarrierOption(ql.DoubleBarrier.KnockOut, lower, upper, 0.0,
                                        ql.CashOrNothingPayoff(ql.Option.Call, 1e-8, 1.0), exercise)
        option.setPricingEngine(ql.FdHestonDoubleBarrierEngine(model, t, x, v, 2, scheme))
    else:
        up = kind.endswith("_up")
        barrier_type = ql.Barrier.UpOut if up else ql.Barrier.DownOut
        barrier = upper if up else lower
        if kind.startswith("touch_hit"):
            # a knock-out that pays nothing at expiry and a rebate of 1 at the hit
            payoff, rebate = ql.CashOrNothingPayoff(ql.Option.Call, 1e-8, 0.0), 1.0
        else:
            payoff, rebate = ql.CashOrNothingPayoff(ql.Option.Call, 1e-8, 1.0), 0.0
        option = ql.BarrierOption(barrier_type, barrier, rebate, payoff, exercise)
        option.setPricingEngine(ql.FdHestonBarrierEngine(model, t, x, v, 2, scheme))
    started = time.process_time()
    value = option.NPV()
    return value, time.process_time() - started


def main():
    out = csv.writer(sys.stdout)
    out.writerow(["id", "t", "x", "v", "price", "seconds"])
    for row in csv.DictReader(sys.stdin):
        value, seconds = price(row)
        out.writerow([row["id"], row["t"], row["x"], row["v"], repr(value), repr(seconds)])
        sys.stdout.flush()


if __name__ == "__main__":
    main()
