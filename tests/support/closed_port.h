// A loopback port that nobody listens on, for tests that need a connection
// to be refused. The port is bound once and given up at once, so nothing
// else in the test run holds it; the system may still hand it out again
// later, which is rare enough for a test.
#ifndef LIRABEL_TESTS_SUPPORT_CLOSED_PORT_H_
#define LIRABEL_TESTS_SUPPORT_CLOSED_PORT_H_

namespace lirabel::testing {

// 0 when no port could be had.
int closedLoopbackPort();

}  // namespace lirabel::testing

#endif  // LIRABEL_TESTS_SUPPORT_CLOSED_PORT_H_
