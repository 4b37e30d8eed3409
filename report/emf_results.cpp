/*
 * Turns the engine's emf record into a results object with its own vectors: one pass over the
 * titrations for the electrodes, then one over the points. It adds what the record does not hold
 * ready-made, namely the standard deviation of E0, plain residuals, pX and sigma. The sum of
 * squares grows during the pass over the points, so sigma can be formed only after it.
 */
#include "report/emf_results.h"

#include <cmath>

namespace kvorn {

EmfResults BuildEmfResults(const EmfResultInput& in) {
  const EmfProblem& e = *in.emf;
  EmfResults r;
  r.alone = e.alone == 1;
  r.unit = in.unit;
  r.sigma_E = e.sigmaE;
  r.sigma_v = e.sigmaV;
  r.scale = e.Scale;
  r.dof = e.dof;
  r.s = in.s;
  const std::size_t sv = static_cast<std::size_t>(in.sv);
  for (std::int32_t t = 0; t < e.titrations; ++t) {
    const EmfElectrode& el = e.electrode[t];
    EmfTitrationResult out;
    out.name = in.names[static_cast<std::size_t>(t)];
    out.component = in.components[static_cast<std::size_t>(t)];
    out.task_titration = in.task_titration[static_cast<std::size_t>(t)];
    out.E0 = el.E0;
    out.refined = el.refineE0 == 1;
    out.slope = el.slope;
    out.jH = el.jH;
    out.jOH = el.jOH;
    // Var E0 = its variance from the readings + g^T C g, g = dE0/dlog beta.
    double var = el.E0Var;
    // A covariance shorter than sv x sv leaves the variance at the readings' share. With sv = 1, a
    // gradient of 2 and a covariance of 0.01 the loops add 2 * 0.01 * 2 = 0.04.
    if (out.refined && in.covariance.size() >= sv * sv)
      for (std::size_t a = 0; a < sv; ++a)
        for (std::size_t b = 0; b < sv; ++b)
          var += e.E0Grad[static_cast<std::size_t>(t) * sv + a] * in.covariance[a * sv + b] *
                 e.E0Grad[static_cast<std::size_t>(t) * sv + b];
    out.E0_sd = out.refined ? std::sqrt(var) : 0.0;
    r.titrations.push_back(out);
  }
  for (std::int32_t i = 0; i < e.n; ++i) {
    const std::int32_t t = e.titration[i];
    r.titration.push_back(t);
    r.volume.push_back(static_cast<std::size_t>(i) < in.volume.size() ? in.volume[static_cast<std::size_t>(i)] : std::nan(""));
    r.measured.push_back(e.E[i]);
    r.calculated.push_back(e.Ecalc[i]);
    // Measured minus calculated, the opposite sign to the fitted minus measured residuals of the
    // figures.
    r.residuals.push_back(e.E[i] - e.Ecalc[i]);
    r.weights.push_back(e.Weight[i]);
    r.weighted_residuals.push_back(e.Resid[i]);
    r.dEdv.push_back(e.dEdv[i]);
    r.ssr += e.Resid[i] * e.Resid[i];
    // Conc has one row of s species per point; the electrode's species picks the column, and 1e-7
    // mol/l gives a pX of 7.
    const double x = e.Conc[static_cast<std::size_t>(i) * static_cast<std::size_t>(in.s) +
                            static_cast<std::size_t>(e.electrode[t].species)];
    r.pX.push_back(-std::log10(x));
    for (std::int32_t j = 0; j < in.s; ++j)
      r.concentrations.push_back(e.Conc[static_cast<std::size_t>(i) * static_cast<std::size_t>(in.s) + static_cast<std::size_t>(j)]);
  }
  // Without degrees of freedom sigma is undefined, so NaN stands in for a division by zero.
  r.sigma = r.dof > 0 ? std::sqrt(r.ssr / r.dof) : std::nan("");
  return r;
}

}  // namespace kvorn
