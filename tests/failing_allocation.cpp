#include "failing_allocation.hpp"

#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>
#include <type_traits>

namespace {

constexpr std::size_t never = std::numeric_limits<std::size_t>::max();

// The smallest block this thread is refused.
thread_local std::size_t failing_from = never;

// The bytes this thread holds since a HeapPeak opened, and their most.
thread_local bool counting = false;
thread_local std::ptrdiff_t held = 0;
thread_local std::ptrdiff_t highest = 0;

void note_allocated(void* block) {
  if (!counting) return;
  held += static_cast<std::ptrdiff_t>(malloc_usable_size(block));
  highest = std::max(highest, held);
}

void note_freed(void* block) {
  if (counting && block) held -= static_cast<std::ptrdiff_t>(malloc_usable_size(block));
}

using OperatorNew = void* (*)(std::size_t);
using OperatorDelete = void (*)(void*);
using SizedDelete = void (*)(void*, std::size_t);
static_assert(std::is_same_v<std::size_t, unsigned long>, "operator new(std::size_t) is _Znwm");

// The operator new this one stands in front of: the C++ library's, or a
// sanitizer's, which so still sees every block it will free.
OperatorNew next_operator_new() {
  static const auto next = reinterpret_cast<OperatorNew>(::dlsym(RTLD_NEXT, "_Znwm"));
  return next;
}

OperatorDelete next_operator_delete() {
  static const auto next = reinterpret_cast<OperatorDelete>(::dlsym(RTLD_NEXT, "_ZdlPv"));
  return next;
}

SizedDelete next_sized_delete() {
  static const auto next = reinterpret_cast<SizedDelete>(::dlsym(RTLD_NEXT, "_ZdlPvm"));
  return next;
}

}  // namespace

namespace failing_allocation {

AtLeast::AtLeast(std::size_t bytes) { failing_from = bytes; }
AtLeast::~AtLeast() { failing_from = never; }

HeapPeak::HeapPeak() {
  held = 0;
  highest = 0;
  counting = true;
}
HeapPeak::~HeapPeak() { counting = false; }
std::size_t HeapPeak::peak() const { return static_cast<std::size_t>(highest); }

}  // namespace failing_allocation

// Replaced for the whole test binary, since a block cannot be refused
// anywhere else; only an AtLeast changes what it does. A refused block goes
// to the new-handler as the standard operator new's would; one that returns
// has made room, by the handler's contract, so the block is then given.
void* operator new(std::size_t size) {
  if (size >= failing_from) {
    const std::new_handler make_room = std::get_new_handler();
    if (!make_room) throw std::bad_alloc();
    make_room();
  }
  void* block = next_operator_new()(size);
  note_allocated(block);
  return block;
}

// Both forms, since a sanitizer's sized one does not forward to the other.
void operator delete(void* block) noexcept {
  note_freed(block);
  next_operator_delete()(block);
}

void operator delete(void* block, std::size_t size) noexcept {
  note_freed(block);
  next_sized_delete()(block, size);
}
