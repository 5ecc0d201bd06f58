#pragma once
// The record of internal-error assertions that the test programs keep.
//
// Every assertion handler a test installs records what it sees (a throwing handler before it throws), and
// each test program starts with a handler that only records.  A test fails at its end when an assertion
// was recorded that it did not declare, or when one it declared was not recorded: a throw that a
// destructor swallowed, or an assertion on a thread of the library, cannot pass unseen.  An assertion
// that comes between two tests (from a thread that outlived its test) fails the next test, or the
// program at its exit when no test follows.

#include <string>
#include <vector>

namespace gentl_test {

// Adds an assertion to the running test's record (safe from any thread).  The asserting function is
// taken from the framework while its handler runs.
void RecordAssertion(const char* condition, const char* source, int line);

// Declares that the running test shows the assertion with this condition text (once or more often) at
// this place: the function that asserts ("OnWritePort"), or the source file's name and the line
// ("GenTLRegisterMap.cpp:412").  Another assertion with the same text elsewhere stays undeclared.
void ExpectAssertion(const std::string& condition, const std::string& place);

// The conditions recorded so far in the running test, in order.
std::vector<std::string> RecordedAssertions();

// How many tests have been judged so far (for checks of the record itself).
int JudgedTests();

// The handler every test program starts with: records and returns, so the code after the assertion goes
// on as it does in a released build with a returning handler.
void RecordingHandler(const char* condition, const char* source, int line);

} // namespace gentl_test
