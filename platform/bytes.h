// Bytes: a byte array with an explicit length, for response bodies and file
// contents. It may hold zero bytes. Every layer uses it, so it lives at the
// bottom.
#ifndef LIRABEL_PLATFORM_BYTES_H_
#define LIRABEL_PLATFORM_BYTES_H_

#include <cstdint>
#include <vector>

namespace lirabel {

using Bytes = std::vector<std::uint8_t>;

}  // namespace lirabel

#endif  // LIRABEL_PLATFORM_BYTES_H_
