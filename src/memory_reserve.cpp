#include "memory_reserve.hpp"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>

namespace memory_reserve {
namespace {

// The one piece of mutable process state: a new-handler takes no argument.
std::atomic<void*> reserve{nullptr};

void spend_while_unwinding() {
  // Only a destructor allocates while an exception is in flight.
  if (std::uncaught_exceptions() > 0) {
    if (void* spare = reserve.exchange(nullptr)) {
      std::free(spare);
      return;
    }
  }
  throw std::bad_alloc();
}

}  // namespace

bool held() {
  std::set_new_handler(spend_while_unwinding);
  if (reserve.load()) return true;
  // malloc rather than new: a failure here is an answer, not an exception.
  void* taken = std::malloc(reserve_bytes);
  void* none = nullptr;
  if (taken && !reserve.compare_exchange_strong(none, taken)) std::free(taken);
  return reserve.load() != nullptr;
}

}  // namespace memory_reserve
