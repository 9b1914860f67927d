#pragma once
// Memory that runs out on purpose, in one thread, for the paths that must
// meet std::bad_alloc where no test can exhaust the real memory; and the
// heap's high-water mark over a stretch of one thread's code.
#include <cstddef>

namespace failing_allocation {

// While it lives, every operator new of this thread for bytes or more fails:
// the new-handler is called, or std::bad_alloc thrown when there is none;
// smaller blocks and other threads allocate as usual.
class AtLeast {
 public:
  explicit AtLeast(std::size_t bytes);
  ~AtLeast();
  AtLeast(const AtLeast&) = delete;
  AtLeast& operator=(const AtLeast&) = delete;
};

// While it lives, counts every block this thread allocates and frees by
// its usable size; peak is the most bytes held above the level at its start.
class HeapPeak {
 public:
  HeapPeak();
  ~HeapPeak();
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;
  std::size_t peak() const;
};

}  // namespace failing_allocation
