// A check of a whisper.cpp model file before whisper.cpp reads it.
//
// whisper.cpp 1.9.1 takes a file that ends before its weights for an empty
// test model (and one cut inside its header leaves garbage sizes that abort
// the process later), aborts on an unknown file type, aborts in the encoder
// on an all-f32 model and throws during decoding when the vocabulary lacks
// the " " token. This walks the file's layout (header, mel filters,
// vocabulary, tensor records) without reading the weights, so that such a
// file is refused as not loadable instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>

#include "core/result.h"

namespace murenta {

// `in` is seekable and holds `size` bytes from its start. The failure text
// says what is wrong with the file.
Result<void> check_model_stream(std::istream& in, uint64_t size);

Result<void> check_model_file(const std::filesystem::path& path);

}  // namespace murenta
