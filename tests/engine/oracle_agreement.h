// Agreement of an evaluation with its oracle: every element of an array
// within tol times the largest magnitude of the oracle's array.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "engine/shared_row_weights.h"
#include "engine/working_problem.h"

namespace kvorn::oracle {

inline double MaxAbs(const std::vector<double>& v) {
  double x = 0.0;
  for (double e : v) x = std::max(x, std::fabs(e));
  return x;
}

inline void ExpectClose(const std::vector<double>& got, const std::vector<double>& want, double tol,
                        const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  const double scale = MaxAbs(want);
  for (std::size_t e = 0; e < want.size(); ++e)
    EXPECT_LE(std::fabs(got[e] - want[e]), tol * scale) << what << "[" << e << "]: " << got[e] << " vs " << want[e];
}

// The evaluation just made on pr took the arrangement the case expects: the
// one for rows weighed alike in every channel (shared) or channel by channel.
// The residuals it weighed are back in pr, its scale is sigma and its
// factor-fit weights omega.
inline void ExpectArrangement(const WorkingProblem& pr, double sigma, double k, const double* omega, bool shared) {
  ASSERT_EQ(RowWeightsShared(pr, sigma, k, omega), shared)
      << "the case should take the " << (shared ? "shared-weights" : "channel-by-channel") << " arrangement";
}

}  // namespace kvorn::oracle
