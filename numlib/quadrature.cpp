// Composite Simpson and trapezoid rules with a fixed number of steps.
//
// The integrand is called in a fixed order, which callers whose integrand has
// side effects may rely on: the interior abscissae in increasing order, formed
// by repeated addition of the step, then a, then b itself.
#include "matvek.h"

extern "C" {

double Simpson(double a, double b, int m, double (*f)(double)) {
  const long long intervals = 2LL * m;  // 2*m in int could overflow
  const double h = (b - a) / static_cast<double>(intervals);
  double x = a;
  double odd = 0.0;   // S1: the abscissae of odd index
  double even = 0.0;  // S2: the interior abscissae of even index
  for (long long i = 1; i <= intervals - 1; ++i) {
    x = x + h;
    if (i % 2 != 0)
      odd = odd + f(x);
    else
      even = even + f(x);
  }
  const double fa = f(a);
  const double fb = f(b);
  const double third = 1.0 / 3.0;
  return h * ((fa + fb) - (-4.0 * odd - 2.0 * even)) * third;
}

double Trapezoid(double a, double b, int n, double (*f)(double)) {
  const double h = (b - a) / n;
  double x = a;
  double sum = 0.0;
  for (int i = 1; i < n; ++i) {
    x = x + h;
    sum = sum + f(x);
  }
  const double fa = f(a);
  const double fb = f(b);
  return ((fa + fb) - (-2.0 * sum)) * h * 0.5;
}

}  // extern "C"
