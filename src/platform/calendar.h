#pragma once
// Broken-down calendar time, thread-safe on every system.
#include <ctime>

namespace lq::calendar {

std::tm utc(std::time_t t);
std::tm local(std::time_t t);

}  // namespace lq::calendar
