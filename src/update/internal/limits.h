// Test-only access to the checker's package cap, so that the refusal of an
// over-long package is exercised without moving a gigabyte.
#pragma once

#include <cstdint>

namespace hv::update {
class Checker;
}  // namespace hv::update

namespace hv::update::internal {

void SetPackageCap(Checker& checker, uint64_t cap);

}  // namespace hv::update::internal
