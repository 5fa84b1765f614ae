#pragma once

#include <cstdint>

// The kind of mount. One byte, as stored: the ordinal is what the settings keep,
// and a loaded ordinal outside the two named kinds is kept as it is.
enum TMountType : std::uint8_t {
    mtDrift = 0, // drift scan
    mtAllSky = 1, // all-sky
};
