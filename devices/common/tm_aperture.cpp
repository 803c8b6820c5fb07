#include "devices/common/tm_aperture.h"

#include <cmath>

void aperture_init(tm_aperture& record, int32_t kind, tm_sig* sig, double aperture) {
  record.ident.clear();
  record.sig = sig;
  record.kind = kind;
  record.aperture = aperture < 0 ? aperture / 100.0 : aperture;
}

double aperture_to_relative(double aperture) { return -std::fabs(aperture) / 100.0; }

bool aperture_within(const tm_aperture& record, double reference, double new_value) {
  if (record.aperture == 0.0) return false;
  // A relative band is a share of the value reported last, sign included: for a negative value
  // the threshold is negative, so every change of it is reported.
  const double threshold = record.aperture > 0 ? record.aperture : -record.aperture * reference;
  return threshold > std::fabs(new_value - reference);
}
