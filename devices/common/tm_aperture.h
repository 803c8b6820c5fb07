// The dead-band record of a device register or protocol object: a state record (identifier,
// current and published records, the signal it follows) with the dead band that decides whether
// a new value is worth reporting, and the small per-object codes the owning component keeps
// beside it. Plain data, used by the one thread of its component; the helpers keep no state.
#pragma once

#include <cstdint>

#include "signals/tm_sig.h"

struct tm_aperture : tm_dig {
  // 0 none; positive: absolute threshold; negative: a relative one, −percent / 100.
  double aperture = 0.0;
  int32_t kind = 0;   // chosen by the owner (an object's type, a number format code)
  uint8_t flags = 0;  // owner's bits
  uint8_t mode = 0;   // owner's value mode
};

// Identifier empty, signal and kind stored; a negative aperture is a percentage of the value and
// is stored divided by 100 (it stays negative). The owner's other fields are left alone.
void aperture_init(tm_aperture& record, int32_t kind, tm_sig* sig, double aperture);
// −|aperture| / 100: a percentage as a relative dead band.
double aperture_to_relative(double aperture);
// Whether the change from the reference (the value reported last) to new_value lies within the
// dead band, so that it is not reported. A dead band of 0: false (every change is reported). The
// threshold is the aperture when it is positive; a relative aperture gives −aperture ×
// reference, which is negative for a negative reference, so such a change is always reported.
// True when the threshold exceeds |new − reference|. Every caller passes the value it reported
// last (a protocol object's last transmitted value, a register holder's last value).
bool aperture_within(const tm_aperture& record, double reference, double new_value);
