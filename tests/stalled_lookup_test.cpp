// A name lookup that silent name servers hold for minutes ends with its
// request, at the request's deadline or the budget's end, and holds neither
// the call nor the process's exit. The helper runs the request in namespaces
// of its own, where the name servers never answer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "process.hpp"

namespace {

using namespace std::chrono_literals;

struct Ending {
  const char* by;
  std::string text;
};

TEST(StalledLookup, RequestEndsWithItsTimeAndWasNotSent) {
  const Ending endings[] = {
      {"deadline", "Veltrun API could not be reached for GET board/projects."},
      {"budget",
       "Veltrun API request GET board/projects was not sent: the requests of one tool call may take 50 seconds in "
       "all. The call may simply be tried again."},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.by);
    const auto start = std::chrono::steady_clock::now();
    // Each request is given 1 s; a lookup waited for would take 150 s, and
    // the child is killed long before.
    process::Child child(SILENT_NAME_SERVERS_HELPER, {{"STALLED_LOOKUP_ENDS_BY", ending.by}});
    const process::Exit exit = child.finish(process::scaled(10s));
    const auto took = std::chrono::steady_clock::now() - start;
    if (exit.status == 77) GTEST_SKIP() << "no namespaces of our own here: " << exit.out;
    ASSERT_EQ(exit.status, 0) << "the process did not end with its request: " << exit.out << exit.err;
    EXPECT_EQ(exit.out, ending.text + "\n");
    EXPECT_EQ(exit.err, "");
    EXPECT_LT(took, process::scaled(10s));
  }
}

}  // namespace
