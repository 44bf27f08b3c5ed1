// The number that a value of a tree holds as a double, for the code that compares trees: the
// reader's tests and fuzz targets. The daemon reads numbers only through `Ucl::toint_safe`.
#pragma once

#include "ucl/ucl.hpp"

namespace ucl {

// Any number as a double (a time value in seconds); 0 for every other value.
double number_value(const Ucl& value);

} // namespace ucl
