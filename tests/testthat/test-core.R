# Pieces of the estimator's core that its identity with the straightforward
# estimator relies on, checked directly against the draws they stand for.

test_that("normals drawn into two places are one fill of both, polar pairs kept", {
  h <- harness()
  for (sizes in list(c(4L, 4L), c(5L, 5L), c(5L, 0L), c(1L, 2L), c(7L, 3L), c(0L, 3L))) {
    state <- seed_after(3, got <- h$h_draw_normals(sizes[1], sizes[2]))
    expected_state <- seed_after(3, want <- polar_normals(sum(sizes)))
    expect_identical(got, want, info = toString(sizes))
    expect_identical(state, expected_state, info = toString(sizes))
  }
})

test_that("the leading positions of the candidates' order are those of the full order", {
  h <- harness()
  # 2000 candidates on 32767 values: many tied draws among the leading ones
  for (case in list(c(1L, 1L), c(10L, 3L), c(10L, 10L), c(2000L, 1L), c(2000L, 60L),
                    c(2000L, 2000L))) {
    state <- seed_after(case[1], got <- h$h_leading_candidate_order(case[1], case[2]))
    expected_state <- seed_after(case[1], full <- h$h_candidate_order(case[1]))
    expect_identical(got, as.numeric(full[seq_len(case[2])]), info = toString(case))
    expect_identical(state, expected_state, info = toString(case))
  }
})

test_that("the estimator reports its iterations and the families of its final population", {
  h <- harness()
  set.seed(4)
  est <- h$h_splitting(1L, 1L, 2L, 50L, 1, 20L, 0.01, 0.2, 100, NULL, 0L, 0.04, 140, 140, 5L)
  set.seed(4)
  ref <- reference_ams(n = 50L, K = 5L, target = 140, strike = 140)
  expect_identical(est$iterations, as.numeric(length(ref$factors)))
  expect_identical(est$families, as.numeric(length(unique(ref$ancestor))))
  expect_identical(est$order_uniforms, round(sum(50 * ref$factors)))
})
