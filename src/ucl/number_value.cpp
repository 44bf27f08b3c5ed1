// The number of a value as a double, read through the wrapper's private access.
#include "ucl/number_value.hpp"

namespace ucl {

double number_value(const Ucl& value) {
    return value.number();
}

} // namespace ucl
