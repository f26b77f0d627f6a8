// A loopback port that nobody listens on: a connection to it is refused, and
// a server of the test's own may listen on it. The port is bound once and
// given up at once; the system may hand it out again later, which is rare
// enough for a test or a benchmark. Any thread may call it.
#ifndef LIRABEL_TESTS_SUPPORT_UNUSED_PORT_H_
#define LIRABEL_TESTS_SUPPORT_UNUSED_PORT_H_

namespace lirabel::testing {

// 0 when no port could be had.
int unusedLoopbackPort();

}  // namespace lirabel::testing

#endif  // LIRABEL_TESTS_SUPPORT_UNUSED_PORT_H_
