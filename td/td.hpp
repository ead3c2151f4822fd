#pragma once
// td, the time-domain solver: its entry header and table of contents. Callers
// outside td/ include only this file.
//
//   waveform   the Gaussian drive pulse, evaluated natively
#include "td/waveform.hpp"
