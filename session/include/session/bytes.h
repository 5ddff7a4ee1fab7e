#pragma once
#include <vector>

// The byte buffer every frame, payload and envelope travels in.
using bytes = std::vector<unsigned char>;
