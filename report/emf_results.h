// The emf part of a fit's results: per titration the electrode and E0
// (given, or fitted with its standard deviation), per point the reading, the
// model, the residual, the weight and the free concentration as pX, and the
// species at the emf points. Built once after the fit from the engine's emf
// record; the results file and the report read it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/emf_block.h"

namespace kvorn {

// The emf data of a task, resolved against its model: what Run hands to the
// engine (EmfProblem) besides the task object's arrays.
struct EmfTask {
  bool alone = false;                      // the emf are the task's property (no spectra)
  std::vector<double> TC, dTdv;            // n x m
  std::vector<double> E, volume;           // n
  std::vector<std::int32_t> titration;     // n: electrode of each point
  std::vector<EmfElectrode> electrodes;    // one per potentiometric titration
  std::vector<std::string> names;          // titration names, one per electrode
  std::vector<std::string> components;     // the electrode's component name, one per electrode
  std::vector<int> task_titration;         // index in "titrations", one per electrode
  std::string unit = "mV";
  double sigmaE = 1.0, sigmaV = 0.0;
  std::int32_t n() const { return static_cast<std::int32_t>(E.size()); }
  bool present() const { return !E.empty(); }
};

struct EmfTitrationResult {
  std::string name;       // the titration's name (may be empty)
  std::string component;  // the component the electrode reads
  std::int32_t task_titration = 0;  // index in the task's "titrations"
  double E0 = 0.0;        // emf unit: the standard potential, fitted or given
  double E0_sd = 0.0;     // its standard deviation (readings and constants); 0 when given
  bool refined = false;   // E0 fitted from the readings
  double slope = 0.0;     // emf unit per decade
  double jH = 0.0, jOH = 0.0;  // junction coefficients, emf unit per mol/l
};

struct EmfResults {
  bool alone = false;     // the emf were the task's property
  std::string unit;       // "mV" or "V"
  double sigma_E = 0.0, sigma_v = 0.0;  // the standard deviations of a reading and of a volume
  double scale = 0.0;     // robust scale of the emf residuals (weighted units)
  std::int32_t dof = 0;   // points - fitted E0 (- refined constants when alone)
  double ssr = 0.0;       // sum of the squared weighted residuals
  double sigma = 0.0;     // sqrt(ssr / dof): 1 when sigma_E and sigma_v describe the data
  std::vector<EmfTitrationResult> titrations;
  // Per point (n), in titration order.
  std::vector<std::int32_t> titration;  // index into titrations
  std::vector<double> volume;           // delivered volume; NaN without a protocol
  std::vector<double> measured, calculated, residuals, weights, weighted_residuals, dEdv;
  std::vector<double> pX;               // -log10 of the electrode component's free concentration (pH)
  std::int32_t s = 0;                   // species
  std::vector<double> concentrations;   // n x s, mol/l
};

// What the builder reads besides the engine's record.
struct EmfResultInput {
  const EmfProblem* emf = nullptr;
  std::vector<std::string> names, components;  // one per electrode
  std::vector<int> task_titration;             // one per electrode
  std::string unit;
  std::span<const double> volume;              // n
  std::int32_t s = 0, sv = 0;
  std::span<const double> covariance;          // sv x sv, decimal logs: the constants' covariance
};

EmfResults BuildEmfResults(const EmfResultInput& in);

}  // namespace kvorn
